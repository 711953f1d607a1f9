#include "platform/linux/sphinx_model_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace halvora {
namespace {

// A binary trie language model as the checks see it: the header's magic,
// order and unigram count, a body they never read, then the vocabulary's
// byte length and its NUL-terminated words.
std::string trieModel(const std::vector<std::string>& words, std::optional<uint32_t> length = {}) {
  std::string vocabulary;
  for (const std::string& word : words) vocabulary += word + '\0';
  auto word32 = [](uint32_t value) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  };
  return std::string("Trie Language Model") + '\1' + word32(static_cast<uint32_t>(words.size())) +
         std::string(5000, 'x') + word32(length.value_or(vocabulary.size())) + vocabulary;
}

// The installed model with files of the test's own in place of some of its
// own: the checks see them as they would a damaged installation.
class ModelCheckTest : public ::testing::Test {
 protected:
  std::optional<SphinxModel> installed() {
    std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
    EXPECT_TRUE(model.has_value());
    return model;
  }
  // Writes the contents to a file of the test's folder and returns its path.
  std::string write(const std::string& name, const std::string& contents) {
    const std::string path = folder_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  test::TemporaryFolder folder_;
};

// A language model of the test's own.
class TrieModelCheckTest : public ModelCheckTest {
 protected:
  bool plausibleWith(const std::string& languageModel) {
    std::optional<SphinxModel> model = installed();
    if (!model) return false;
    model->languageModel = write("test.lm.bin", languageModel);
    return sphinxModelPlausible(*model);
  }
};

// PocketSphinx reads past its buffer on a vocabulary cut short, so any cut
// makes the model implausible; a whole one, with words of any length up to
// the check's 64 bytes, does not. The vocabulary here is larger than the
// blocks the check reads backwards (64 kB), so the first word's terminator
// lies blocks away from the end.
TEST_F(TrieModelCheckTest, AVocabularyCutShortIsFound) {
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) words.push_back("word" + std::to_string(i));
  words[0] = std::string(60, 'a');
  const std::string whole = trieModel(words);
  std::vector<std::string> lastWordGone = words;
  lastWordGone.pop_back();

  struct Case {
    const char* name;
    std::string file;
    bool plausible;
  };
  const std::vector<Case> cases = {
      {"Whole", whole, true},
      {"OneWord", trieModel({"a"}), true},
      {"LastByteCut", whole.substr(0, whole.size() - 1), false},
      {"CutInsideAWord", whole.substr(0, whole.size() - 3), false},
      // Ends with a NUL, but the header promises one word more.
      {"LastWordCut", whole.substr(0, whole.size() - words.back().size() - 1), false},
      {"LengthDisagrees", trieModel(words, static_cast<uint32_t>(whole.size())), false},
      {"FewerWordsThanTheHeaderSays", trieModel(lastWordGone).replace(20, 4, whole.substr(20, 4)),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plausibleWith(c.file), c.plausible) << c.name;
  }
}

// The installed model itself passes.
// A dictionary, and optionally a text model definition, of the test's own;
// the acoustic model's other files are the installed ones.
class DictionaryCheckTest : public ModelCheckTest {
 protected:
  bool plausibleWith(const std::string& dictionary, const std::string& textMdef = "") {
    std::optional<SphinxModel> model = installed();
    if (!model) return false;
    model->dictionary = write("test.dict", dictionary);
    if (!textMdef.empty()) {
      namespace fs = std::filesystem;
      const fs::path acoustic = fs::path(folder_.path()) / "acoustic";
      if (fs::create_directory(acoustic)) {
        for (const fs::directory_entry& file : fs::directory_iterator(model->acousticModel)) {
          if (file.path().filename() != "mdef") {
            fs::create_symlink(file.path(), acoustic / file.path().filename());
          }
        }
      }
      std::ofstream(acoustic / "mdef", std::ios::binary) << textMdef;
      model->acousticModel = acoustic.string();
    }
    return sphinxModelPlausible(*model);
  }
};

// The recogniser drops each word with a phone its acoustic model lacks; a
// dictionary left with none hears nothing, so the model is not available.
TEST_F(DictionaryCheckTest, SomeWordMustBeMadeOfTheModelsPhones) {
  struct Case {
    const char* name;
    std::string dictionary;
    bool plausible;
  };
  std::string manyUnknown;
  for (int i = 0; i < 20000; ++i) manyUnknown += "wort" + std::to_string(i) + " Q UE\n";
  const std::vector<Case> cases = {
      {"KnownPhones", "go G OW\nforward F AO R W ER D\n", true},
      {"AlternativePronunciation", "go(2) G OW\n", true},
      {"NoFinalLineFeed", "go G OW", true},
      {"AllPhonesUnknown", "gehen G EE H EN\nvor F OO R\n", false},
      {"OneUnknownPhoneSpoilsAWord", "go G OWW\n", false},
      {"AKnownWordAfterManyUnknownOnes", manyUnknown + "go G OW\n", true},
      {"OnlyUnknownWordsBeyondTheFirstBlock", manyUnknown, false},
      {"WordsWithoutPhones", "go\nforward\n", false},
      {"Empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plausibleWith(c.dictionary), c.plausible) << c.name;
  }
}

TEST_F(DictionaryCheckTest, TextModelDefinitionsListTheirPhonesToo) {
  const std::string mdef =
      "0.3\n3 n_base\n1 n_tri\n16 n_state_map\n12 n_tied_state\n9 n_tied_ci_state\n"
      "3 n_tied_tmat\n#\n# Columns definitions\n"
      "#base lft  rt p attrib tmat      ... state id's ...\n"
      "SIL - - - filler 0 0 1 2 N\n"
      "G - - - n/a 1 3 4 5 N\n"
      "OW - - - n/a 2 6 7 8 N\n"
      "AA G OW i n/a 2 9 10 11 N\n";
  EXPECT_TRUE(plausibleWith("go G OW\n", mdef));
  // AA appears only as a triphone's base, which is no base phone of its own.
  EXPECT_FALSE(plausibleWith("ah AA\n", mdef));
}

TEST(InstalledModelCheckTest, TheInstalledEnglishModelIsPlausible) {
  std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE(sphinxModelPlausible(*model));
}

}  // namespace
}  // namespace halvora
