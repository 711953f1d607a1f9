/*
 * Counts how many words of a transcript differ from what was said in a recording, as a word-level
 * edit distance. The reference is a fixed sentence or comes from the pocketsphinx transcription
 * file, which is opened afresh on each lookup, so the calls share no state. Transcripts, and
 * references given as one string, go through spokenWords() before they are compared; references
 * already split are compared as they stand.
 */
#include "tests/support/word_errors.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "text/transcript_format.h"

namespace halvora::test {
namespace {

const char kTranscription[] = "/usr/share/pocketsphinx/test/data/librivox/transcription";
// One line per clip of loadClips(), in its order.
constexpr size_t kLibrivoxClips = 5;

// Substitutions, insertions and deletions that turn a into b.
size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // After round i, row[j] is the distance from the first i words of a to the first j words of b.
  // For {go, forward} against {go, four, ward} the row goes 0 1 2 3, then 1 0 1 2, then 2 1 1 2:
  // two errors.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous round's value
      // as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "<s> words </s> (sense_and_sensibility_01_austen_64kb-0870)": the words.
std::string wordsOfLine(const std::string& line) {
  const size_t from = line.find("<s>");
  const size_t to = line.find("</s>");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return line.substr(from + 3, to - from - 3);
}

}  // namespace

std::string referenceText(const std::string& clipName) {
  if (clipName == "goforward") return "go forward ten meters";
  const std::string prefix = "librivox-";
  if (clipName.compare(0, prefix.size(), prefix) != 0) return "";
  // The hyphen stays in the id, so "-0870)" cannot match a longer number that merely ends in 0870.
  std::string id = clipName.substr(prefix.size() - 1);  // "-0870"
  id += ")";
  std::ifstream file(kTranscription);
  for (std::string line; std::getline(file, line);) {
    if (line.size() >= id.size() && line.compare(line.size() - id.size(), id.size(), id) == 0) {
      return wordsOfLine(line);
    }
  }
  return "";
}

std::vector<std::vector<std::string>> librivoxReferences() {
  std::ifstream file(kTranscription);
  std::vector<std::vector<std::string>> result;
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(wordsOfLine(line));
    result.emplace_back(std::istream_iterator<std::string>(words),
                        std::istream_iterator<std::string>());
  }
  // Callers pair references with clips by position, so any other number of lines, blank ones
  // included, gives nothing rather than a shifted list.
  if (result.size() != kLibrivoxClips) return {};
  return result;
}

WordErrors wordErrors(const std::string& reference, const std::string& transcript) {
  const std::vector<std::string> said = spokenWords(reference);
  return {editDistance(said, spokenWords(transcript)), said.size()};
}

size_t wordsWrong(const std::vector<std::string>& reference, const std::string& transcript) {
  return editDistance(reference, spokenWords(transcript));
}

}  // namespace halvora::test
