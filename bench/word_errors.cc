/*
 * Finds the reference sentence for a clip by its name and counts word errors between two texts.
 * Both sides pass through spokenWords before comparison, and the result pairs the error count with
 * the reference length, which may be zero.
 */
#include "bench/word_errors.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/transcript_format.h"

namespace halvora::bench {

std::string referenceText(const std::string& clipName) {
  if (clipName == "goforward") return "go forward ten meters";
  const std::string prefix = "librivox-";
  if (clipName.compare(0, prefix.size(), prefix) != 0) return "";
  // "<s> words </s> (sense_and_sensibility_01_austen_64kb-0870)"
  std::string id = clipName.substr(prefix.size() - 1);  // "-0870"
  id += ")";
  std::ifstream file("/usr/share/pocketsphinx/test/data/librivox/transcription");
  for (std::string line; std::getline(file, line);) {
    if (line.size() < id.size() || line.compare(line.size() - id.size(), id.size(), id) != 0) {
      continue;
    }
    const size_t from = line.find("<s>");
    const size_t to = line.find("</s>");
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    return line.substr(from + 3, to - from - 3);
  }
  return "";
}

WordErrors wordErrors(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string> a = spokenWords(reference);
  const std::vector<std::string> b = spokenWords(hypothesis);
  // One row of the edit distance table, reused per reference word; an empty hypothesis costs one
  // error per reference word.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return {row[b.size()], a.size()};
}

}  // namespace halvora::bench
