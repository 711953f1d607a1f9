#pragma once

// What the recogniser remembers of a microphone between dictations: the
// decoder's cepstral means (13 numbers that describe the microphone and the
// room, never the words), one small file per microphone and model. Every
// dictation is a new process whose decoder starts from the model's built-in
// means, so without them the first sentence, often the only one, is decoded
// against the wrong channel.
//
// Remembering is a help, never a condition: anything wrong with the folder or
// a file (missing, damaged, another version or model, implausible values, a
// read-only or full disk) makes load() find nothing and save() do nothing,
// silently. Files are replaced whole (a temporary file, then rename), so a
// crash or two processes at once leave either file whole. A file's name is a
// hash of the microphone and the model: the microphone's id comes from the
// sound server and never becomes part of a path. The microphone and model are
// kept inside and checked, so a hash collision only forgets.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace halvora {

using CepstralMeans = std::array<float, 13>;

class ChannelStore {
 public:
  // Remembers nothing.
  ChannelStore() = default;
  // Files go in `folder`, which is made (with its parents, private to the
  // user) on the first save.
  explicit ChannelStore(std::string folder, size_t maxFiles = kDefaultMaxFiles);

  // A microphone that moves between rooms or hubs gets a file each time its
  // id changes; past this many files the oldest go.
  static constexpr size_t kDefaultMaxFiles = 32;

  // $XDG_STATE_HOME/halvora-speech, or ~/.local/state/halvora-speech; empty
  // when neither variable gives an absolute path.
  static std::string defaultFolder();

  // Whether this store remembers anything at all.
  bool enabled() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }

  std::optional<CepstralMeans> load(const std::string& microphone, const std::string& model) const;
  // False when nothing was written.
  bool save(const std::string& microphone, const std::string& model,
            const CepstralMeans& means) const;

  // The file that holds the means of this microphone and model.
  std::string pathFor(const std::string& microphone, const std::string& model) const;

 private:
  void removeOldest() const;

  std::string folder_;
  size_t maxFiles_ = kDefaultMaxFiles;
};

// Whether the means could have come from a decoder on real audio: finite and
// of the size cepstra of 16-bit audio have.
bool plausibleMeans(const CepstralMeans& means);

// The identity of an acoustic model: its folder and the names, sizes and
// modification times of its files. A model updated in place is a new model.
std::string acousticModelIdentity(const std::string& folder);

}  // namespace halvora
