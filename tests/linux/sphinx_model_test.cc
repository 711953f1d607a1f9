#include "platform/linux/sphinx_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvora {
namespace {

namespace fs = std::filesystem;

// A model root of empty files laid out like Debian's: enough for the lookup,
// which never loads a model.
class ModelRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvora-models-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void addModel(const std::string& name) {
    fs::path folder = fs::path(root_) / name;
    fs::create_directories(folder / name);
    touch(folder / name / "mdef");
    touch(folder / (name + ".lm.bin"));
    touch(folder / ("cmudict-" + name + ".dict"));
  }

  static void touch(const fs::path& path) { std::ofstream(path).put('x'); }

  std::string found(const std::string& identifier) {
    std::optional<SphinxModel> model = findSphinxModel(root_, identifier);
    if (!model) return "-";
    return fs::path(model->folder).filename().string();
  }

  std::string root_;
};

TEST_F(ModelRootTest, MapsIdentifiersOntoInstalledFolders) {
  for (const char* name : {"en-us", "zh-cn", "fr-fr", "fr-ca", "de", "pt-br"}) addModel(name);
  struct Case {
    const char* identifier;
    const char* folder;
  };
  const Case cases[] = {
      {"en_US", "en-us"},
      {"en-US", "en-us"},
      {"EN-us", "en-us"},
      {"en", "en-us"},
      {"en_US_POSIX", "en-us"},
      {"zh_CN", "zh-cn"},
      {"zh_Hans_CN", "zh-cn"},
      // A language alone takes the first of its folders in sorted order.
      {"fr", "fr-ca"},
      {"fr_FR", "fr-fr"},
      {"FR_ca", "fr-ca"},
      // A language-wide folder serves every region of the language.
      {"de", "de"},
      {"de_AT", "de"},
      // No folder for the region, and none for the whole language.
      {"en_GB", "-"},
      {"pt_PT", "-"},
      {"pt", "pt-br"},
      {"xx_YY", "-"},
      {"e", "-"},
      // Attempts to leave the model root.
      {"..", "-"},
      {"../en-us", "-"},
      {"en_US/../../etc", "-"},
      {"en us", "-"},
      {"", "-"},
      {"en_US_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.identifier), c.folder) << c.identifier;
}

TEST_F(ModelRootTest, NewlyInstalledFolderMakesItsLanguageSupported) {
  EXPECT_EQ(found("xx_YY"), "-");
  addModel("xx-yy");
  EXPECT_EQ(found("xx_YY"), "xx-yy");
  std::optional<SphinxModel> model = findSphinxModel(root_, "xx_YY");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->acousticModel, root_ + "/xx-yy/xx-yy");
  EXPECT_EQ(model->languageModel, root_ + "/xx-yy/xx-yy.lm.bin");
  EXPECT_EQ(model->dictionary, root_ + "/xx-yy/cmudict-xx-yy.dict");
  EXPECT_TRUE(sphinxModelReadable(*model));
}

TEST_F(ModelRootTest, IncompleteFoldersDoNotCount) {
  const char* parts[] = {"xx-yy/mdef", "xx-yy.lm.bin", "cmudict-xx-yy.dict"};
  for (const char* part : parts) {
    addModel("xx-yy");
    fs::remove(fs::path(root_) / "xx-yy" / part);
    EXPECT_EQ(found("xx_YY"), "-") << "without " << part;
    fs::remove_all(fs::path(root_) / "xx-yy");
  }
  // A language alone skips an incomplete folder for the next complete one.
  addModel("fr-be");
  addModel("fr-ca");
  fs::remove(fs::path(root_) / "fr-be" / "fr-be.lm.bin");
  EXPECT_EQ(found("fr"), "fr-ca");
}

TEST_F(ModelRootTest, FolderNamesThatAreNotPlainAreIgnored) {
  addModel("en-us.old");
  addModel("en-us~");
  EXPECT_EQ(found("en"), "-");
  EXPECT_EQ(found("en_US"), "-");
}

TEST_F(ModelRootTest, ReadabilityFollowsTheFiles) {
  addModel("xx-yy");
  std::optional<SphinxModel> model = findSphinxModel(root_, "xx_YY");
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE(sphinxModelReadable(*model));
  fs::rename(model->dictionary, model->dictionary + ".away");
  EXPECT_FALSE(sphinxModelReadable(*model));
  fs::rename(model->dictionary + ".away", model->dictionary);
  EXPECT_TRUE(sphinxModelReadable(*model));
  fs::remove(model->acousticModel + "/mdef");
  EXPECT_FALSE(sphinxModelReadable(*model));
}

TEST(ModelRootMissingTest, NothingIsSupported) {
  EXPECT_FALSE(findSphinxModel("/nonexistent/halvora-models", "en_US").has_value());
}

TEST(InstalledModelTest, DebianEnglishModelIsFound) {
  for (const char* identifier : {"en_US", "en-US", "en", "en_US_POSIX", "EN-us"}) {
    std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, identifier);
    ASSERT_TRUE(model.has_value()) << identifier;
    EXPECT_EQ(model->folder, std::string(kSphinxModelRoot) + "/en-us");
    EXPECT_TRUE(sphinxModelReadable(*model));
  }
}

}  // namespace
}  // namespace halvora
