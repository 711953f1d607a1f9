/*
 * Fills a table of PocketSphinx entry points with functions that play a script instead of
 * decoding. Construction publishes the script in a global and wires the table; from then on
 * ps_process_raw calls take one step each and update the speech flag, frame count and hypothesis
 * that other calls read back. An utterance start clears that state, while the step position and
 * call counts run on across utterances. A mutex guards what the test's accessors share with the
 * decoder's thread; the segment walk is left to that one thread.
 */
#include "platform/fake/scripted_sphinx.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

namespace halvora {
namespace {

// The table holds plain function pointers with no room for an object, so they find their script
// here.
ScriptedSphinx* active = nullptr;

}  // namespace

std::vector<ScriptStep> silenceSteps(size_t calls) { return std::vector<ScriptStep>(calls); }

std::vector<ScriptStep> speechSteps(size_t calls, const std::string& words) {
  ScriptStep speech;
  speech.inSpeech = true;
  std::vector<ScriptStep> steps(calls, speech);
  // Only the first step names the hypothesis; the others leave it unset, which keeps it.
  if (!steps.empty()) steps.front().hyp = words;
  return steps;
}

std::vector<ScriptStep> spokenSteps(size_t callsPerWord, const std::string& words) {
  std::vector<ScriptStep> steps;
  std::string heard;
  for (size_t at = 0; at < words.size();) {
    // The last word has no space after it; min() turns npos into the size, which ends the loop.
    // With 2 calls per word, "go on" gives the hypotheses "go", unset, "go on", unset.
    const size_t space = std::min(words.find(' ', at), words.size());
    if (!heard.empty()) heard += ' ';
    heard.append(words, at, space - at);
    steps = steps + speechSteps(callsPerWord, heard);
    at = space + 1;
  }
  return steps;
}

std::vector<ScriptStep> operator+(std::vector<ScriptStep> a, const std::vector<ScriptStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The library's entry points, each a plain function over the active script.
struct ScriptedSphinx::Calls {
  static ScriptedSphinx& self() { return *active; }
  static ps_decoder_t* decoder() { return reinterpret_cast<ps_decoder_t*>(active); }

  static const arg_t* args() { return nullptr; }
  static cmd_ln_t* parse(cmd_ln_t*, const arg_t*, int32, char**, int) {
    return reinterpret_cast<cmd_ln_t*>(active);
  }
  static int freeConfig(cmd_ln_t*) { return 0; }

  static ps_decoder_t* init(cmd_ln_t*) {
    ScriptedSphinx& s = self();
    // Runs without the lock, so it may call the accessors, and runs even when the load is scripted
    // to fail.
    if (s.script_.atLoad) s.script_.atLoad();
    if (s.script_.loadFails) return nullptr;
    std::lock_guard<std::mutex> lock(s.mu_);
    s.loaded_ = true;
    return decoder();
  }

  static int startUtt(ps_decoder_t*) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    ++s.starts_;
    s.inSpeech_ = false;
    s.hyp_.clear();
    s.frames_ = 0;
    s.segments_.clear();
    // The count is already raised, so 1 names the first start. A failing start has still cleared
    // the state above.
    return s.script_.failingStarts.count(s.starts_) != 0 ? -1 : 0;
  }

  static int endUtt(ps_decoder_t*) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    ++s.ends_;
    s.inSpeech_ = false;
    auto final = s.script_.finals.find(s.ends_);
    if (final != s.script_.finals.end()) s.hyp_ = final->second;
    return s.script_.failingEnds.count(s.ends_) != 0 ? -1 : 0;
  }

  static int processRaw(ps_decoder_t*, const int16* data, size_t count, int, int) {
    ScriptedSphinx& s = self();
    const ScriptStep* step = nullptr;
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      s.samples_.insert(s.samples_.end(), data, data + count);
      // Indexed from 0, before the count goes up. script_ is const, so the pointer stays good
      // after the lock is released. Past the last step, calls succeed as silence and keep the
      // hypothesis.
      if (s.processCalls_ < s.script_.steps.size()) step = &s.script_.steps[s.processCalls_];
      ++s.processCalls_;
      s.inSpeech_ = step != nullptr && step->inSpeech;
      // Whole frames of 160 samples: a piece of 400 adds 2 and the remainder is dropped.
      if (s.inSpeech_) s.frames_ += static_cast<int>(count / 160);
      if (step != nullptr && step->hyp) s.hyp_ = *step->hyp;
    }
    if (step == nullptr) return static_cast<int>(count);
    // The lock is released by now, so a slow or blocking step doesn't hold up the test's
    // accessors, and an action can call them and see this piece counted.
    if (step->cost.count() > 0) std::this_thread::sleep_for(step->cost);
    if (step->action) step->action();
    return step->fails ? -1 : static_cast<int>(count);
  }

  static uint8 inSpeech(ps_decoder_t*) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    return s.inSpeech_ ? 1 : 0;
  }

  static const char* hyp(ps_decoder_t*, int32* score) {
    ScriptedSphinx& s = self();
    if (score != nullptr) *score = 0;
    std::lock_guard<std::mutex> lock(s.mu_);
    // A copy, so the returned pointer stays valid until the next ps_get_hyp even if a step changes
    // hyp_.
    s.returnedHyp_ = s.hyp_;
    return s.returnedHyp_.c_str();
  }

  static int frames(ps_decoder_t*) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    return s.frames_;
  }

  // The iterator is the script itself: one walk at a time, as the
  // recogniser makes them. Segmented as a decoder would: words kept from the
  // last hypothesis keep their frames, the word being decoded ends where
  // decoding is, and words new to the hypothesis share the frames since the
  // last call.
  static ps_seg_t* segIter(ps_decoder_t*) {
    ScriptedSphinx& s = self();
    std::vector<std::string> words;
    int frames = 0;
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      frames = s.frames_;
      size_t i = 0;
      while (i < s.hyp_.size()) {
        while (i < s.hyp_.size() && s.hyp_[i] == ' ') ++i;
        size_t j = i;
        while (j < s.hyp_.size() && s.hyp_[j] != ' ') ++j;
        if (j > i) words.push_back(s.hyp_.substr(i, j - i));
        i = j;
      }
    }
    std::vector<Segment>& segments = s.segments_;
    size_t same = 0;
    // Only the unbroken run of equal leading words is kept; from the first difference on, segments
    // are rebuilt.
    while (same < segments.size() && same < words.size() && segments[same].word == words[same]) {
      ++same;
    }
    const int begin = same > 0 ? std::min(segments[same - 1].end + 1, frames) : 0;
    segments.resize(same);
    const int count = static_cast<int>(words.size() - same);
    // Say "one" ended at frame 10 and the hypothesis is now "one two three" at frame 31. Then
    // begin is 11, the 20 frames left split in two, and the new words get 11 to 20 and 21 to 30,
    // the last then stretched to 31.
    for (int k = 0; k < count; ++k) {
      segments.push_back(Segment{words[same + static_cast<size_t>(k)],
                                 begin + (frames - begin) * k / count,
                                 begin + (frames - begin) * (k + 1) / count - 1});
    }
    if (!segments.empty()) segments.back().end = frames;
    s.segmentAt_ = 0;
    return segments.empty() ? nullptr : reinterpret_cast<ps_seg_t*>(&s);
  }

  static ps_seg_t* segNext(ps_seg_t* seg) {
    ScriptedSphinx& s = self();
    // Once this gives null the position is past the end, so ps_seg_word and ps_seg_frames may be
    // called only before that.
    return ++s.segmentAt_ < s.segments_.size() ? seg : nullptr;
  }

  static const char* segWord(ps_seg_t*) {
    ScriptedSphinx& s = self();
    return s.segments_[s.segmentAt_].word.c_str();
  }

  static void segFrames(ps_seg_t*, int* start, int* end) {
    ScriptedSphinx& s = self();
    *start = s.segments_[s.segmentAt_].start;
    *end = s.segments_[s.segmentAt_].end;
  }

  static feat_t* feat(ps_decoder_t*) { return &self().feat_; }

  static void meansSet(cmn_t*, const mfcc_t* values) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    std::copy(values, values + s.means_.size(), s.means_.begin());
    s.meansSet_.push_back(MeansSet{s.means_, s.processCalls_});
  }

  static void meansUpdate(cmn_t*) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    ++s.meansUpdates_;
    // Without any audio yet there is nothing to adapt to, so the means stay as they were.
    if (s.processCalls_ > 0) s.means_ = s.script_.heardMeans;
  }

  static void meansGet(cmn_t*, mfcc_t* values) {
    ScriptedSphinx& s = self();
    std::lock_guard<std::mutex> lock(s.mu_);
    std::copy(s.means_.begin(), s.means_.end(), values);
  }
};

ScriptedSphinx::ScriptedSphinx(SphinxScript script) : script_(std::move(script)) {
  if (active != nullptr) std::abort();  // one script at a time
  active = this;
  library_.ps_args = &Calls::args;
  library_.ps_init = &Calls::init;
  library_.cmd_ln_parse_r = &Calls::parse;
  library_.cmd_ln_free_r = &Calls::freeConfig;
  library_.ps_start_utt = &Calls::startUtt;
  library_.ps_end_utt = &Calls::endUtt;
  library_.ps_process_raw = &Calls::processRaw;
  library_.ps_get_in_speech = &Calls::inSpeech;
  library_.ps_get_hyp = &Calls::hyp;
  library_.ps_get_n_frames = &Calls::frames;
  library_.ps_seg_iter = &Calls::segIter;
  library_.ps_seg_next = &Calls::segNext;
  library_.ps_seg_word = &Calls::segWord;
  library_.ps_seg_frames = &Calls::segFrames;
  library_.ps_get_feat = &Calls::feat;
  library_.cmn_live_set = &Calls::meansSet;
  library_.cmn_live_update = &Calls::meansUpdate;
  library_.cmn_live_get = &Calls::meansGet;
  means_ = script_.modelMeans;
  cmn_.veclen = static_cast<int32>(means_.size());
  feat_.cmn_struct = &cmn_;
}

// Library calls reach the script through this pointer, so the decoder must have stopped making
// them by now.
ScriptedSphinx::~ScriptedSphinx() { active = nullptr; }

// Returns a copy made under the lock, so the test can look while the decoder is still adding
// audio.
std::vector<int16_t> ScriptedSphinx::samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

size_t ScriptedSphinx::processCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return processCalls_;
}

int ScriptedSphinx::utteranceStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return starts_;
}

int ScriptedSphinx::utteranceEnds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ends_;
}

std::vector<MeansSet> ScriptedSphinx::meansSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meansSet_;
}

int ScriptedSphinx::meansUpdates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meansUpdates_;
}

bool ScriptedSphinx::loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded_;
}

}  // namespace halvora
