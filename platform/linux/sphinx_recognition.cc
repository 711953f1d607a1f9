#include "platform/linux/sphinx_recognition.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/linux/sphinx_settings.h"

namespace halvora {

Recognition::Recognition(const SphinxLibrary& library, ps_decoder_t* ps, SphinxChannel& channel,
                         TaskState& task)
    : library_(library),
      ps_(ps),
      channel_(channel),
      task_(task),
      request_(*task.request),
      recognizer_(*task.recognizer),
      stabilizer_(recognizer_.unsettledTail, recognizer_.format) {
  samples_.reserve(96000);
  runs_.reserve(4);
  pcm_.reserve(32000);
}

Recognition::~Recognition() {
  if (inUtterance_) library_.ps_end_utt(ps_);
}

std::unique_ptr<Carry> Recognition::run(std::unique_ptr<Carry> carry) {
  if (carry && !takeOver(*carry)) {
    overrun();
    return nullptr;
  }
  if (!startUtterance()) {
    fail();
    return nullptr;
  }
  if (!feedPcm(false)) return leftover();
  for (;;) {
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(request_.mu);
      request_.heldSeconds = static_cast<double>(pcm_.size() - pcmAt_) / kDecoderRate;
      request_.cv.wait(lock, [this] {
        return request_.decodingCancelled ||
               request_.heldSeconds + request_.queue.seconds() >= kPieceSeconds ||
               request_.queue.overflowed() || request_.finishing();
      });
      if (request_.decodingCancelled) return nullptr;
      last = request_.finishing();
    }
    if (!feedPcm(false)) return leftover();
    if (last) {
      finish();
      return nullptr;
    }
  }
}

// The previous task's request gets no more audio once this task has begun:
// the capture swaps in the new request before it begins the new task. So
// take what it holds now and close it. False when it lost audio.
bool Recognition::takeOver(Carry& carry) {
  std::vector<float> samples;
  std::vector<AudioQueue::Run> runs;
  bool cancelled = false;
  bool overflowed = false;
  {
    std::lock_guard<std::mutex> lock(carry.request->mu);
    cancelled = carry.request->decodingCancelled;
    overflowed = carry.request->queue.overflowed();
    carry.request->queue.takeAll(samples, runs);
    carry.request->closed = true;
  }
  if (cancelled) return true;  // abandoned with its task
  resampler_ = std::move(carry.resampler);
  pcm_ = std::move(carry.pcm);
  pcmAt_ = 0;
  resample(samples, runs);
  return !overflowed && !overBound();
}

// Moves what the request queued into the backlog. False when audio was lost
// or the backlog is past its bound.
bool Recognition::takeQueued() {
  {
    std::lock_guard<std::mutex> lock(request_.mu);
    if (request_.queue.overflowed()) return false;
    if (request_.queue.empty()) return true;
    request_.queue.takeAll(samples_, runs_);
  }
  resample(samples_, runs_);
  return !overBound();
}

void Recognition::resample(const std::vector<float>& samples,
                           const std::vector<AudioQueue::Run>& runs) {
  // Decoded audio leaves the front of the backlog in one move once it is
  // half of it, so each sample moves about once.
  if (pcmAt_ > 0 && pcmAt_ * 2 >= pcm_.size()) {
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(pcmAt_));
    pcmAt_ = 0;
  }
  size_t at = 0;
  for (const AudioQueue::Run& run : runs) {
    if (resampler_ && resampler_->inputRate() != run.rate) {
      resampler_->flush(pcm_);
      resampler_.reset();
    }
    if (!resampler_) resampler_ = std::make_unique<Resampler>(run.rate);
    resampler_->process(samples.data() + at, run.count, pcm_);
    at += run.count;
  }
}

bool Recognition::overBound() const {
  return pcm_.size() - pcmAt_ > static_cast<size_t>(kMaxBacklogSeconds * kDecoderRate);
}

// Decodes the backlog in whole pieces, taking what the request queued before
// each; a shorter rest waits for more audio unless `all`. False when the task
// is over; what it did not decode is still in the backlog. Decoding each 20 ms
// buffer of a sound server as it came cost about a tenth more CPU in real time
// than whole pieces (at full speed the size made no difference: many short
// runs decode colder).
bool Recognition::feedPcm(bool all) {
  for (;;) {
    if (request_.decodingCancelled) return false;
    if (!takeQueued()) return overrun(), false;
    const size_t pending = pcm_.size() - pcmAt_;
    if (pending == 0 || (!all && pending < kPieceSamples)) return true;
    const size_t count = std::min(kPieceSamples, pending);
    const int16_t* piece = pcm_.data() + pcmAt_;
    pcmAt_ += count;
    channel_.follow(recognizer_);
    if (library_.ps_process_raw(ps_, piece, count, FALSE, FALSE) < 0) return fail(), false;
    bool inSpeech = library_.ps_get_in_speech(ps_) != 0;
    channel_.decoded(inSpeech);
    if (inSpeech) heardSpeech_ = true;
    if (heardSpeech_) speechSamples_ += count;
    reportPartial();
    if (heardSpeech_ && (!inSpeech || speechSamples_ >= kMaxUtteranceSamples)) {
      std::string text;
      if (!endUtterance(text)) return fail(), false;
      if (!text.empty() && finishing()) {
        // The task was asked to finish while the decoder lagged behind: the
        // speaker's last words may follow this pause. Decode to the end and
        // deliver everything in the one final result.
        spoken_ = withSpoken(text);
      } else if (!text.empty()) {
        endedAtPause_ = true;
        deliverFinal(std::move(text));
        return false;
      }
      if (!startUtterance()) return fail(), false;
    }
  }
}

// What the decoder has not seen of the audio after the pause that ended the
// task, and the request that may still receive more.
std::unique_ptr<Carry> Recognition::leftover() {
  if (!endedAtPause_ || request_.decodingCancelled) return nullptr;
  auto carry = std::make_unique<Carry>();
  carry->request = task_.request;
  carry->resampler = std::move(resampler_);
  carry->pcm.assign(pcm_.begin() + static_cast<std::ptrdiff_t>(pcmAt_), pcm_.end());
  return carry;
}

// The host sees what the stabiliser holds still (text/partial_stabilizer.h),
// looked at after every decoder call, since a word's age counts in frames.
void Recognition::reportPartial() {
  const char* hyp = library_.ps_get_hyp(ps_, nullptr);
  if (hyp == nullptr || *hyp == '\0') return;
  if (partial_ != hyp) {
    partial_ = hyp;
    recognizer_.heardWords = true;
  }
  if (!request_.reportPartials) return;
  const std::vector<DecodedWord>& guess = segmentation();
  const std::vector<std::string>& shown = stabilizer_.hear(guess, library_.ps_get_n_frames(ps_));
  std::string words;
  for (const std::string& word : shown) words += (words.empty() ? "" : " ") + word;
  // The guess beyond the shown words: where the stabiliser still shows
  // words the decoder has changed, the guess goes on after them.
  std::string beyond;
  if (request_.reportTentative) {
    for (size_t i = shown.size(); i < guess.size(); ++i) {
      beyond += (beyond.empty() ? "" : " ") + guess[i].word;
    }
  }
  if (words.empty() && beyond.empty() && spoken_.empty()) return;
  // Other words may read the same once formatted ("twenty-five", "twenty
  // five"): the host gets a partial only when what it shows changed.
  std::string text = recognizer_.format(withSpoken(words));
  std::string tentative = tentativeAfter(text, withSpoken(words), beyond);
  if (text == delivered_ && tentative == deliveredTentative_) return;
  delivered_ = text;
  deliveredTentative_ = tentative;
  task_.deliver(RecognitionResult{std::move(text), false, std::move(tentative)}, false);
}

// The tentative words as the formatter writes them after `text`, the shown
// words formatted: the whole guess is formatted, so that capitals and
// figures read as they would in text. Text is a prefix of it whenever the
// shown words' figures are settled (the stabiliser's contract); should it
// not be, the words beyond are formatted on their own.
std::string Recognition::tentativeAfter(const std::string& text, const std::string& words,
                                        const std::string& beyond) const {
  if (beyond.empty()) return "";
  if (words.empty()) return recognizer_.format(beyond);
  const std::string whole = recognizer_.format(words + " " + beyond);
  if (whole.size() > text.size() && whole.compare(0, text.size(), text) == 0 &&
      whole[text.size()] == ' ') {
    return whole.substr(text.size() + 1);
  }
  return recognizer_.format(beyond);
}

// The hypothesis's words with their frames, fillers (silence, noise,
// <s>) left out and the dictionary's pronunciation marks ("and(2)") removed,
// as ps_get_hyp writes them. The segments count frames from their own
// origin (it includes the silence the voice detector held back, and moves
// after a false start), so each frame is taken relative to the last
// segment's end, where the search is, and set on the utterance's frame count.
std::vector<DecodedWord>& Recognition::segmentation() {
  words_.clear();
  int searched = 0;
  for (ps_seg_t* seg = library_.ps_seg_iter(ps_); seg != nullptr; seg = library_.ps_seg_next(seg)) {
    int start = 0;
    int end = 0;
    library_.ps_seg_frames(seg, &start, &end);
    searched = std::max(searched, end);
    std::string word = library_.ps_seg_word(seg);
    if (word.empty() || word[0] == '<' || word[0] == '[' || word.starts_with("++")) continue;
    const size_t mark = word.find('(');
    if (mark != std::string::npos && mark > 0 && word.back() == ')') word.resize(mark);
    words_.push_back(DecodedWord{std::move(word), start, end});
  }
  const int frames = library_.ps_get_n_frames(ps_);
  for (DecodedWord& word : words_) {
    word.startFrame = frames - (searched - word.startFrame);
    word.endFrame = frames - (searched - word.endFrame);
  }
  return words_;
}

// All audio has been received: decode what is left and end the task with
// the words heard. Words a partial result already showed are not taken back
// if the decoder drops them at the end.
//
// Finding no words is an error only if the recogniser never heard any. This
// recogniser closes an utterance at every pause, so someone who spoke,
// paused and then stopped finishes a task that heard only silence: that
// dictation worked, and its last task ends with an empty final result.
void Recognition::finish() {
  // The request is closed: this takes the last of its audio.
  if (!takeQueued()) return overrun();
  if (resampler_) resampler_->flush(pcm_);
  if (!feedPcm(true)) return;
  std::string text;
  if (!endUtterance(text)) return fail();
  if (text.empty()) text = partial_;
  text = withSpoken(text);
  if (text.empty() && !recognizer_.heardWords) return fail();
  deliverFinal(std::move(text));
}

bool Recognition::finishing() {
  std::lock_guard<std::mutex> lock(request_.mu);
  return request_.finishing();
}

// text after the words of utterances already closed while finishing.
std::string Recognition::withSpoken(const std::string& text) const {
  if (spoken_.empty()) return text;
  if (text.empty()) return spoken_;
  return spoken_ + " " + text;
}

bool Recognition::startUtterance() {
  if (library_.ps_start_utt(ps_) < 0) return false;
  inUtterance_ = true;
  heardSpeech_ = false;
  speechSamples_ = 0;
  partial_.clear();
  stabilizer_.restart();
  return true;
}

bool Recognition::endUtterance(std::string& text) {
  inUtterance_ = false;
  if (library_.ps_end_utt(ps_) < 0) return false;
  channel_.utteranceEnded();
  const char* hyp = library_.ps_get_hyp(ps_, nullptr);
  text = hyp != nullptr ? hyp : "";
  return true;
}

void Recognition::deliverFinal(std::string text) {
  if (!text.empty()) recognizer_.heardWords = true;
  task_.deliver(RecognitionResult{recognizer_.format(text), true}, false);
}

void Recognition::fail() { task_.deliver(std::nullopt, true); }

// Audio would have to be dropped: end the task rather than skip it. The
// recogniser says it is unavailable before the error goes out, so the capture
// reports a recogniser that cannot keep up, not the user's silence.
void Recognition::overrun() {
  recognizer_.unavailable = true;
  fail();
}

}  // namespace halvora
