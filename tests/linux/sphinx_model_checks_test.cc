#include "platform/linux/sphinx_model_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// The installed model with a language model of the test's own in its place.
class TrieModelCheckTest : public ::testing::Test {
 protected:
  bool plausibleWith(const std::string& languageModel) {
    std::optional<SphinxModel> installed = findSphinxModel(kSphinxModelRoot, "en_US");
    EXPECT_TRUE(installed.has_value());
    if (!installed) return false;
    SphinxModel model = *installed;
    model.languageModel = folder_.path() + "/test.lm.bin";
    std::ofstream(model.languageModel, std::ios::binary) << languageModel;
    return sphinxModelPlausible(model);
  }

  test::TemporaryFolder folder_;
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
TEST(InstalledModelCheckTest, TheInstalledEnglishModelIsPlausible) {
  std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE(sphinxModelPlausible(*model));
}

}  // namespace
}  // namespace halvora
