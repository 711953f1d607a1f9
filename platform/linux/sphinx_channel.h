#pragma once

// The decoder's channel: its live cepstral means, which describe the
// microphone and the room. A new decoder starts from the model's built-in
// means and PocketSphinx moves them seldom (only once it has folded in 8 s of
// speech), so a dictation's first sentence, often its only one, would be
// decoded against the wrong channel. So the means a dictation ended with are
// remembered per microphone and model (channel_store.h), a dictation on the
// same microphone starts from them, and until an utterance with enough speech
// to trust has ended the means are brought up to date at a short cadence;
// after it they are PocketSphinx's to move (forced updates went on making a
// later utterance worse: 26.8 % of its words wrong against 25.4 %).
//
// Worker thread only: it drives the engine's decoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/channel_store.h"
#include "platform/linux/sphinx_library.h"

namespace halvora {

struct RecognizerState;

class SphinxChannel {
 public:
  // `model` is the acoustic model's identity (acousticModelIdentity()).
  SphinxChannel(const SphinxLibrary& library, ps_decoder_t* ps, ChannelStore store,
                std::string model);

  // Before each decoder call. A dictation the decoder has not served yet
  // starts from the model's means, and from the remembered ones as soon as
  // its microphone is known and has any.
  void follow(RecognizerState& recognizer);
  // After each decoder call, with the voice detector's state. The means
  // move by the speech heard, so only calls in speech count towards an
  // update: counted from the first call, a capture's leading silence made
  // the first update come after a few frames of speech, whose means were
  // worse than the model's (40.8 % of the words wrong against 31.0 %).
  void decoded(bool inSpeech);
  // After each ps_end_utt: brings the means up to date, unless settled, and
  // remembers them when the utterance held enough speech to trust.
  void utteranceEnded();

 private:
  // The decoder's live normalisation; null when it has none we can use.
  cmn_t* means();
  bool readMeans(CepstralMeans& values);
  // A new dictation or microphone: the cadence starts again.
  void restartUpdates();
  void setMeans(const CepstralMeans& values);

  const SphinxLibrary& library_;
  ps_decoder_t* const ps_;
  const ChannelStore store_;
  const std::string model_;
  bool haveModelMeans_ = false;
  CepstralMeans modelMeans_{};
  uint64_t dictation_ = 0;  // RecognizerState::serial of the dictation served
  std::string microphone_;
  size_t speechCalls_ = 0;
  // An utterance with enough speech ended since the last restartUpdates().
  bool settled_ = false;
};

}  // namespace halvora
