#pragma once

// A scripted stand-in for PocketSphinx behind the recogniser's table of
// library calls, so that the recogniser's rules (endpoints, false starts,
// finish, carry, backlog) can be tested in milliseconds instead of through the
// real model in real time.
//
// The script is played in call order: the n-th ps_process_raw call (one
// decoder piece of audio) plays the n-th step. A step sets what the voice
// detector and the hypothesis say after the call, may fail the call, may make
// it take time (a decoder that falls behind), and may run any action on the
// decoder's thread before the call returns: cancel or finish a task at an
// exact point, wait for the test, or end the process as PocketSphinx does on
// a fatal error. One scripted library is active at a time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/sphinx_library.h"

namespace halvora {

struct ScriptStep {
  bool inSpeech = false;
  // The hypothesis from this call on; unchanged when empty. Cleared at each
  // utterance start. ps_seg_iter segments it as a decoder would: the last
  // word ends where decoding is, words kept from the previous hypothesis keep
  // their frames, and new words share the frames they came in.
  std::optional<std::string> hyp;
  bool fails = false;
  std::chrono::microseconds cost{0};
  std::function<void()> action;
};

struct SphinxScript {
  // ps_init returns null (a model that cannot load).
  bool loadFails = false;
  // Runs inside ps_init, on the decoder's thread.
  std::function<void()> atLoad;
  std::vector<ScriptStep> steps;
  // 1-based numbers of ps_start_utt and ps_end_utt calls that fail.
  std::set<int> failingStarts;
  std::set<int> failingEnds;
  // The hypothesis after the n-th ps_end_utt (1-based), where the decoder's
  // last word differs from its partial one; otherwise the partial stays.
  std::map<int, std::string> finals;
  // The live cepstral means: the model's, and where cmn_live_update moves
  // them (the channel of the scripted audio).
  std::array<float, 13> modelMeans{41, -5, 0, 5, 2, -4, -1, -2, -5, -2, -6, -1, 1};
  std::array<float, 13> heardMeans{30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

// A cmn_live_set call: the means set, and how many decoder calls came before.
struct MeansSet {
  std::array<float, 13> means;
  size_t afterCalls;
};

// Steps for `calls` pieces of silence, and of speech with these words as the
// hypothesis from the first piece on.
std::vector<ScriptStep> silenceSteps(size_t calls);
std::vector<ScriptStep> speechSteps(size_t calls, const std::string& words);
// Speech whose hypothesis grows a word at a time, as a decoder's does while
// the words are said, each word heard for `callsPerWord` pieces.
std::vector<ScriptStep> spokenSteps(size_t callsPerWord, const std::string& words);
// a, then b.
std::vector<ScriptStep> operator+(std::vector<ScriptStep> a, const std::vector<ScriptStep>& b);

class ScriptedSphinx {
 public:
  // Becomes the active script until destroyed.
  explicit ScriptedSphinx(SphinxScript script);
  ~ScriptedSphinx();
  ScriptedSphinx(const ScriptedSphinx&) = delete;
  ScriptedSphinx& operator=(const ScriptedSphinx&) = delete;

  const SphinxLibrary* library() const { return &library_; }

  // What the decoder was given, in order, across all calls.
  std::vector<int16_t> samples() const;
  size_t processCalls() const;
  int utteranceStarts() const;
  int utteranceEnds() const;
  bool loaded() const;
  std::vector<MeansSet> meansSet() const;
  int meansUpdates() const;

 private:
  struct Calls;
  friend struct Calls;

  const SphinxScript script_;
  SphinxLibrary library_{};
  mutable std::mutex mu_;
  std::vector<int16_t> samples_;  // GUARDED_BY(mu_)
  size_t processCalls_ = 0;       // GUARDED_BY(mu_)
  int starts_ = 0;                // GUARDED_BY(mu_)
  int ends_ = 0;                  // GUARDED_BY(mu_)
  bool loaded_ = false;           // GUARDED_BY(mu_)
  bool inSpeech_ = false;         // GUARDED_BY(mu_)
  std::string hyp_;               // GUARDED_BY(mu_)
  // The decoder's frames in the utterance: 10 ms each, speech only, as the
  // voice detector lets through.
  int frames_ = 0;                  // GUARDED_BY(mu_)
  std::array<float, 13> means_;     // GUARDED_BY(mu_)
  std::vector<MeansSet> meansSet_;  // GUARDED_BY(mu_)
  int meansUpdates_ = 0;            // GUARDED_BY(mu_)
  cmn_t cmn_{};                     // only its address and veclen are used
  feat_t feat_{};
  std::string returnedHyp_;  // decoder thread only: what ps_get_hyp points into
  // Decoder thread only: the segments of the last ps_seg_iter, which it
  // walks and the next builds on, and where the walk is.
  struct Segment {
    std::string word;
    int start;
    int end;
  };
  std::vector<Segment> segments_;
  size_t segmentAt_ = 0;
};

}  // namespace halvora
