#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora {

// Where PocketSphinx models are installed on Debian.
inline constexpr const char* kSphinxModelRoot = "/usr/share/pocketsphinx/model";

// A language's model files. Each language has a folder under the model root,
// laid out like Debian's en-us one:
//   <root>/<name>/<name>/              acoustic model (holds mdef)
//   <root>/<name>/<name>.lm.bin        language model
//   <root>/<name>/cmudict-<name>.dict  pronunciation dictionary
// where <name> is "<language>-<region>" (or "<language>" alone).
struct SphinxModel {
  std::string folder;
  std::string acousticModel;
  std::string languageModel;
  std::string dictionary;
};

// The installed model for the identifier, matched case-insensitively by
// language and region. With a region: the "<language>-<region>" folder, else
// a "<language>" folder. Without one: the first folder in sorted order named
// "<language>" or "<language>-*". Only folders whose files all exist count.
// Reads the model root's listing; loads nothing.
std::optional<SphinxModel> findSphinxModel(const std::string& root, std::string_view identifier);

// Whether the model's files can be read now.
bool sphinxModelReadable(const SphinxModel& model);

}  // namespace halvora
