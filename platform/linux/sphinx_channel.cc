/*
 * Keeps the decoder's cepstral means matched to the microphone in use. follow() resets or loads
 * them when the dictation or microphone changes, decoded() refreshes them during speech, and
 * utteranceEnded() refreshes and stores them. The settled flag and the call count decide when
 * refreshes happen, and both start again with each new dictation or microphone.
 */
#include "platform/linux/sphinx_channel.h"

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/linux/sphinx_settings.h"
#include "platform/linux/sphinx_task_state.h"

namespace halvora {

static_assert(std::is_same_v<mfcc_t, float>, "the means are kept as the decoder's own floats");

SphinxChannel::SphinxChannel(const SphinxLibrary& library, ps_decoder_t* ps, ChannelStore store,
                             std::string model)
    : library_(library), ps_(ps), store_(std::move(store)), model_(std::move(model)) {
  // Read before anything here sets the means, so these are the decoder's initial ones, which
  // follow() can later restore.
  haveModelMeans_ = readMeans(modelMeans_);
}

void SphinxChannel::follow(RecognizerState& recognizer) {
  // Cleared before the name is read: cleared afterwards, a change signalled in between would be
  // lost.
  const bool changed = recognizer.microphoneChanged.exchange(false);
  const bool newDictation = recognizer.serial != dictation_;
  if (!newDictation && !changed) return;
  if (newDictation) {
    // Another dictation's channel may be another microphone's.
    if (dictation_ != 0 && haveModelMeans_) setMeans(modelMeans_);
    dictation_ = recognizer.serial;
    // Forgetting the name makes the comparison below fail for the same microphone too, so its
    // stored means are loaded again.
    microphone_.clear();
    restartUpdates();
  }
  std::string microphone;
  {
    std::lock_guard<std::mutex> lock(recognizer.microphoneMu);
    microphone = recognizer.microphone;
  }
  if (microphone == microphone_) return;
  microphone_ = std::move(microphone);
  restartUpdates();
  if (std::optional<CepstralMeans> means = store_.load(microphone_, model_)) setMeans(*means);
}

void SphinxChannel::restartUpdates() {
  speechCalls_ = 0;
  settled_ = false;
}

void SphinxChannel::decoded(bool inSpeech) {
  // The order matters: the counter moves only for calls in speech while unsettled.
  if (settled_ || !inSpeech || ++speechCalls_ % kMeansUpdateCalls != 0) return;
  if (cmn_t* cmn = means()) library_.cmn_live_update(cmn);
}

void SphinxChannel::utteranceEnded() {
  const bool enoughSpeech = library_.ps_get_n_frames(ps_) >= kMinRememberedFrames;
  if (!settled_) {
    if (cmn_t* cmn = means()) library_.cmn_live_update(cmn);
    settled_ = enoughSpeech;
  }
  // Storing does not depend on settled_, so later long utterances still replace the remembered
  // means.
  if (microphone_.empty() || !enoughSpeech) return;
  CepstralMeans means{};
  if (readMeans(means)) store_.save(microphone_, model_, means);
}

cmn_t* SphinxChannel::means() {
  feat_t* feat = library_.ps_get_feat(ps_);
  if (feat == nullptr || feat->cmn_struct == nullptr) return nullptr;
  // A front end with another number of cepstra is not one the store knows.
  if (feat->cmn_struct->veclen != static_cast<int32>(CepstralMeans{}.size())) return nullptr;
  return feat->cmn_struct;
}

bool SphinxChannel::readMeans(CepstralMeans& values) {
  cmn_t* cmn = means();
  if (cmn == nullptr) return false;
  library_.cmn_live_get(cmn, values.data());
  return true;
}

void SphinxChannel::setMeans(const CepstralMeans& values) {
  if (cmn_t* cmn = means()) library_.cmn_live_set(cmn, values.data());
}

}  // namespace halvora
