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

// The language and region of a locale identifier, lower case; region is
// empty when the identifier names none.
struct LocaleKey {
  std::string language;
  std::string region;
};

// Parses "en", "en_US", "en-US", "en_US_POSIX", "zh_Hans_CN" and the like:
// a script is skipped, variants after the region are ignored. Anything with
// characters other than letters, digits, '_' and '-', empty parts, or more
// than 32 characters is refused: identifiers come from the host and parts of
// them become file names.
std::optional<LocaleKey> parseLocaleIdentifier(std::string_view identifier);

// The installed model for the identifier, matched case-insensitively by
// language and region. With a region: the "<language>-<region>" folder, else
// a "<language>" folder. Without one: the first folder in sorted order named
// "<language>" or "<language>-*". Only folders whose files all exist count.
// Reads the model root's listing; loads nothing.
std::optional<SphinxModel> findSphinxModel(const std::string& root, std::string_view identifier);

// Whether the model's files can be read now.
bool sphinxModelReadable(const SphinxModel& model);

// Whether the model's files can be read now and look whole, by what costs
// little: the acoustic model's parameter files (their headers, and the size
// their headers promise), the model definition's and the language model's
// headers, and a dictionary that is not empty. Reads a few hundred bytes of
// each; a file that passes may still fail to load.
bool sphinxModelPlausible(const SphinxModel& model);

}  // namespace halvora
