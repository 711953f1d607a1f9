#pragma once

// One task's recognition on the engine's worker: feeds the decoder, reports
// partial results and ends with one final result or one error.
//
// Endpointing: the task's final result comes when the voice detector, having
// heard speech, hears the silence after it. If the decoder then finds no
// words (a cough, a door), that was a false start: the utterance restarts
// silently and the task keeps listening, because a task ends with its first
// final result and an empty one would only make the capture rotate for
// nothing.
//
// Backlog: whenever the decoder is between calls, the worker moves what the
// request queued (float samples at the device's rate, as the audio thread
// left them) through the resampler into its own backlog of 16-bit samples at
// the decoder's rate: a sixth of the float samples of a 48 kHz microphone.
// So a decoder that falls behind (a busy machine) costs 32 kB per
// second it lags, and nothing is dropped: past kMaxBacklogSeconds the task
// ends with an error and the recogniser reports itself unavailable.
//
// Carry: a task ends at the speaker's pause, but the audio after the pause is
// the start of the next utterance: it may still be in the backlog, and the
// audio thread goes on filling the old request until the capture swaps in the
// next one (the contract in platform/speech.h). So the worker keeps it (a
// carry on the recogniser), and the same recogniser's next task drains and
// closes the old request and decodes all of it before its own audio. Nothing
// crosses to another recogniser: each start makes its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/audio_queue.h"
#include "platform/linux/resampler.h"
#include "platform/linux/sphinx_carry.h"
#include "platform/linux/sphinx_channel.h"
#include "platform/linux/sphinx_library.h"
#include "platform/linux/sphinx_task_state.h"
#include "text/partial_stabilizer.h"

namespace halvora {

class Recognition {
 public:
  Recognition(const SphinxLibrary& library, ps_decoder_t* ps, SphinxChannel& channel,
              TaskState& task);
  ~Recognition();
  Recognition(const Recognition&) = delete;
  Recognition& operator=(const Recognition&) = delete;

  // Decodes the carry of the recogniser's previous task, if any, then this
  // task's audio. Returns the carry for the next task when this one ends at a
  // pause.
  std::unique_ptr<Carry> run(std::unique_ptr<Carry> carry);

 private:
  bool takeOver(Carry& carry);
  bool takeQueued();
  void resample(const std::vector<float>& samples, const std::vector<AudioQueue::Run>& runs);
  bool overBound() const;
  bool feedPcm(bool all);
  std::unique_ptr<Carry> leftover();
  void reportPartial();
  std::vector<DecodedWord>& segmentation();
  std::string tentativeAfter(const std::string& text, const std::string& words,
                             const std::string& beyond) const;
  void finish();
  bool finishing();
  std::string withSpoken(const std::string& text) const;
  bool startUtterance();
  bool endUtterance(std::string& text);
  void deliverFinal(std::string text);
  void fail();
  void overrun();

  const SphinxLibrary& library_;
  ps_decoder_t* const ps_;
  SphinxChannel& channel_;
  TaskState& task_;
  RequestState& request_;
  RecognizerState& recognizer_;
  // Audio not yet decoded: pcm_ from pcmAt_, resampled.
  std::vector<int16_t> pcm_;
  size_t pcmAt_ = 0;
  // What takeQueued() last took from the request, kept for its storage.
  std::vector<float> samples_;
  std::vector<AudioQueue::Run> runs_;
  std::unique_ptr<Resampler> resampler_;
  bool inUtterance_ = false;
  bool heardSpeech_ = false;   // in this decoder utterance
  bool endedAtPause_ = false;  // the task's final came at a pause, not at its end
  size_t speechSamples_ = 0;
  std::string partial_;  // the decoder's words last seen
  PartialStabilizer stabilizer_;
  std::vector<DecodedWord> words_;  // segmentation()'s storage
  std::string delivered_;           // the text of the last partial result delivered
  std::string deliveredTentative_;  // and its tentative words
  std::string spoken_;              // words of utterances closed at pauses while finishing
};

}  // namespace halvora
