#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

// Where PocketSphinx models are installed on Debian.
inline constexpr const char* kSphinxModelRoot = "/usr/share/pocketsphinx/model";

// The model roots, in the order they are searched: the one under the
// installation prefix the executable sits in (<prefix>/share/pocketsphinx/model
// for <prefix>/libexec/halvora/halvora-speech, as installed), so that an
// application folder carrying its own model works wherever it is unpacked;
// then Debian's. One root when they are the same folder.
std::vector<std::string> sphinxModelRoots();

// The same, for an executable at this absolute path.
std::vector<std::string> sphinxModelRootsFor(const std::string& executable);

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
// language and region; a codeset or modifier does not matter. The folders
// that serve it, best first: "<language>-<region>", "<language>", then every
// other "<language>-*" in sorted order, so that any English identifier
// reaches Debian's en-us when it is the only English model. Roots are tried
// in the order given. The first folder whose files all exist wins; when none
// has them all, the first folder that serves the identifier is still the
// language's model (supported, but not available). Reads the roots'
// listings; loads nothing.
std::optional<SphinxModel> findSphinxModel(const std::vector<std::string>& roots,
                                           std::string_view identifier);
std::optional<SphinxModel> findSphinxModel(const std::string& root, std::string_view identifier);

// Whether the model's files can be read now.
bool sphinxModelReadable(const SphinxModel& model);

// Opens a model file for reading (a folder with O_DIRECTORY in flags): the
// descriptor, or -1 when it is not there or not of that kind. A FIFO or a
// device node where a file belongs is refused without waiting for a writer:
// an open that blocked would keep the probe and the start from ever ending.
int openModelFile(const std::string& path, int flags = 0);

}  // namespace halvora
