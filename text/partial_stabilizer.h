#pragma once

// Live text that holds still.
//
// The decoder's best hypothesis is rewritten as it hears more: on the
// librivox clips and goforward.raw the raw partials took back 3.4 words for
// every word of the final text, mostly the last one or two, which flip
// between candidates while they are still being spoken ("amiable" and "in
// real boy" ten times over). The person dictating sees the text jump.
//
// Contract:
//  - What is shown: the longest prefix of the hypothesis whose every word
//    (a) the search has moved past, its end at least kPassedFrames behind the
//    frames decoded, and (b) has stood, with every word before it, in every
//    hypothesis of the last kAgreeFrames. Words whose written form may still
//    change with what follows ("twenty" before "five", see UnsettledTail)
//    are held until that is known.
//  - What may still change: a shown word stays even when the decoder later
//    drops or changes it, unless the decoder holds the change for
//    kReplaceFrames: then the changed words replace the shown ones (a take-
//    back, rare). A shown text may shrink only that way.
//  - Not here: the final result is the decoder's own final hypothesis, never
//    this class's, and is not delayed by it; an utterance starts afresh.
//
// Why these rules: replayed on the decoder's own hypotheses of those clips
// (fresh decoders, 32 ms pieces, the cepstral means brought up to date as
// the recogniser does), waiting alone (b) needed 250 ms to bring take-backs
// under 0.2 per word. A word the search has left behind seldom changes, so
// (a) lets (b) be short: these constants took back 0.14 words per final word
// (3.3 unstabilised), a word's median first showing 192 ms later and the
// 90th percentile 173 ms later. kPassedFrames 10 took back 0.22;
// kReplaceFrames 20 took back 0.22, and 60 delayed the 90th percentile
// 700 ms more. The figures in real time: bench/partials_bench.cc.

#include <cstddef>
#include <string>
#include <vector>

#include "text/transcript_format.h"

namespace halvora {

// A word of a hypothesis and the decoder frame (10 ms) where it ends, on the
// count of the frames given with it.
struct DecodedWord {
  std::string word;
  int endFrame = 0;
};

class PartialStabilizer {
 public:
  static constexpr int kPassedFrames = 15;
  static constexpr int kAgreeFrames = 6;
  static constexpr int kReplaceFrames = 30;

  explicit PartialStabilizer(UnsettledTail unsettled);

  // The hypothesis after `frames` frames of the utterance (filler words left
  // out); returns the words to show. An empty hypothesis changes nothing.
  const std::vector<std::string>& hear(const std::vector<DecodedWord>& words, int frames);
  const std::vector<std::string>& shown() const { return shown_; }
  // A new utterance of the decoder: nothing heard, nothing shown.
  void restart();

 private:
  struct Held {
    std::string word;
    int since;  // frame from which this word, and all before it, stood
  };

  const UnsettledTail unsettled_;
  std::vector<Held> held_;
  std::vector<std::string> shown_;
};

}  // namespace halvora
