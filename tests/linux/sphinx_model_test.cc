#include "platform/linux/sphinx_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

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
      // No folder for the region, none for the whole language: another
      // region's model serves it.
      {"en_GB", "en-us"},
      {"en-AU", "en-us"},
      {"en_IN.UTF-8", "en-us"},
      {"en_US@posix", "en-us"},
      {"en_nz.utf8@euro", "en-us"},
      {"pt_PT", "pt-br"},
      {"pt", "pt-br"},
      {"fr_BE", "fr-ca"},
      {"zh_TW", "zh-cn"},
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

// A model with a file missing is still its language's model: supported, not
// readable, so the capture and the probe report it unavailable instead of the
// language unsupported.
TEST_F(ModelRootTest, IncompleteFolderIsFoundButNotReadable) {
  const char* parts[] = {"xx-yy/mdef", "xx-yy.lm.bin", "cmudict-xx-yy.dict", "xx-yy"};
  for (const char* part : parts) {
    addModel("xx-yy");
    fs::remove_all(fs::path(root_) / "xx-yy" / part);
    std::optional<SphinxModel> model = findSphinxModel(root_, "xx_YY");
    ASSERT_TRUE(model.has_value()) << "without " << part;
    EXPECT_EQ(model->folder, root_ + "/xx-yy");
    EXPECT_FALSE(sphinxModelReadable(*model)) << "without " << part;
    fs::remove_all(fs::path(root_) / "xx-yy");
  }
  // An empty folder, as a purged package may leave, too.
  fs::create_directories(fs::path(root_) / "xx-yy");
  EXPECT_EQ(found("xx_YY"), "xx-yy");
  // A plain file of the name is no model.
  fs::remove_all(fs::path(root_) / "xx-yy");
  touch(fs::path(root_) / "xx-yy");
  EXPECT_EQ(found("xx_YY"), "-");
}

TEST_F(ModelRootTest, CompleteFolderWinsOverABetterNamedIncompleteOne) {
  addModel("fr-be");
  addModel("fr-ca");
  addModel("en-gb");
  addModel("en-us");
  fs::remove(fs::path(root_) / "fr-be" / "fr-be.lm.bin");
  fs::remove(fs::path(root_) / "en-gb" / "en-gb" / "mdef");
  EXPECT_EQ(found("fr"), "fr-ca");
  EXPECT_EQ(found("fr_BE"), "fr-ca");
  EXPECT_EQ(found("en_GB"), "en-us");
  EXPECT_EQ(found("en_US"), "en-us");
}

TEST_F(ModelRootTest, RootsAreTriedInOrder) {
  char pattern[] = "/tmp/halvora-models-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string second = pattern;
  auto modelIn = [](const std::string& root, const std::string& name) {
    fs::path folder = fs::path(root) / name;
    fs::create_directories(folder / name);
    touch(folder / name / "mdef");
    touch(folder / (name + ".lm.bin"));
    touch(folder / ("cmudict-" + name + ".dict"));
  };
  modelIn(second, "en-us");
  modelIn(second, "de-de");
  addModel("en-us");
  const std::vector<std::string> roots{root_, second};
  auto folder = [&](const char* identifier) {
    std::optional<SphinxModel> model = findSphinxModel(roots, identifier);
    return model ? model->folder : std::string("-");
  };
  // Both roots have English: the first root's.
  EXPECT_EQ(folder("en_GB"), root_ + "/en-us");
  // A language only the second root has.
  EXPECT_EQ(folder("de_DE"), second + "/de-de");
  // The first root's model broken: the second's whole one.
  fs::remove(fs::path(root_) / "en-us" / "en-us.lm.bin");
  EXPECT_EQ(folder("en_US"), second + "/en-us");
  // Both broken: the first root's, reported unavailable.
  fs::remove(fs::path(second) / "en-us" / "en-us.lm.bin");
  EXPECT_EQ(folder("en_US"), root_ + "/en-us");
  // A root that does not exist is passed over.
  EXPECT_EQ(findSphinxModel(std::vector<std::string>{"/nonexistent/halvora-models", second}, "de")
                ->folder,
            second + "/de-de");
  fs::remove_all(second);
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

// A FIFO with no writer where a model file belongs (or something else that
// blocks its reader's open) is refused at once, not waited on for ever.
TEST_F(ModelRootTest, FileThatWouldBlockIsNotReadable) {
  const char* parts[] = {"xx-yy/mdef", "xx-yy.lm.bin", "cmudict-xx-yy.dict", "xx-yy/feat.params",
                         "xx-yy/noisedict"};
  for (const char* part : parts) {
    addModel("xx-yy");
    const fs::path fifo = fs::path(root_) / "xx-yy" / part;
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << part;
    std::optional<SphinxModel> model = findSphinxModel(root_, "xx_YY");
    ASSERT_TRUE(model.has_value()) << part;
    auto readable = std::async(std::launch::async, [&] { return sphinxModelReadable(*model); });
    if (readable.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "waited in open() on " << part;
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));  // lets the check end
    }
    EXPECT_FALSE(readable.get()) << part;
    fs::remove_all(fs::path(root_) / "xx-yy");
  }
}

// As installed, <prefix>/libexec/halvora/halvora-speech looks in
// <prefix>/share/pocketsphinx/model first; under /usr that is Debian's root,
// searched once.
TEST(ModelRootsTest, BesideTheExecutableThenTheSystem) {
  struct Case {
    std::string executable;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"/opt/Halvora/libexec/halvora/halvora-speech",
       {"/opt/Halvora/share/pocketsphinx/model", kSphinxModelRoot}},
      {"/home/a b/App (1)/libexec/halvora/halvora-speech",
       {"/home/a b/App (1)/share/pocketsphinx/model", kSphinxModelRoot}},
      {"/usr/libexec/halvora/halvora-speech", {kSphinxModelRoot}},
      {"/usr/libexec/halvora/../halvora/halvora-speech", {kSphinxModelRoot}},
      // No path the kernel gave: the system's root alone.
      {"", {kSphinxModelRoot}},
      {"halvora-speech", {kSphinxModelRoot}},
  };
  for (const Case& c : cases) EXPECT_EQ(sphinxModelRootsFor(c.executable), c.roots) << c.executable;
  EXPECT_EQ(sphinxModelRoots().back(), kSphinxModelRoot);
}

TEST(ModelRootMissingTest, NothingIsSupported) {
  EXPECT_FALSE(findSphinxModel("/nonexistent/halvora-models", "en_US").has_value());
}

TEST(InstalledModelTest, DebianEnglishModelIsFound) {
  for (const char* identifier : {"en_US", "en-US", "en", "en_US_POSIX", "EN-us", "en_GB", "en-AU",
                                 "en_IN.UTF-8", "en_US@posix", "en_ZA"}) {
    std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, identifier);
    ASSERT_TRUE(model.has_value()) << identifier;
    EXPECT_EQ(model->folder, std::string(kSphinxModelRoot) + "/en-us");
    EXPECT_TRUE(sphinxModelReadable(*model));
  }
}

}  // namespace
}  // namespace halvora
