#pragma once

// Live text that holds still.
//
// The decoder's best hypothesis is rewritten as it hears more: the raw
// partials take back several words for every word of the final text (see
// docs/figures.md). Nearly all of them are the word being spoken
// and the word just before it: a word that is the start of a longer one
// ("for" before "forward", "respect" before "respectable") or a short word
// the search tries on the start of the next ("in the" before "amiable").
//
// Contract:
//  - What is shown: the longest prefix of the hypothesis whose every word the
//    search has finished with, by its own segmentation: the word's end has
//    not moved since the previous decoder call (the word being spoken ends
//    where decoding is, so it moves on every call), kPassedFrames of audio
//    lie after it (kShortWordPassedFrames after a word shorter than
//    kShortWordFrames, since a short word is often the start of a longer
//    one), and the word after it, if any, stood in an earlier hypothesis
//    too. Words whose written form may still change with what follows
//    ("twenty" before "five", see UnsettledTail) are held until that is
//    known.
//  - What may still change: a shown word stays when the decoder drops or
//    changes it, unless the decoder keeps the change for kReplaceFrames: then
//    the changed words replace the shown ones (a take-back, rare), unless
//    that would rewrite a figure already shown or anything before it: the
//    text a host reads keeps every figure it was shown (the final may write
//    it differently). A shown text may shrink only by a replacement.
//  - Not here: the final result is the decoder's own final hypothesis, never
//    this class's, and is not delayed by it; an utterance starts afresh. A
//    host that wants words at once asks for the tentative words: the rest of
//    the hypothesis after what this class shows (sphinx_recognition.cc).
//
// Why these rules: a word is not known to be over until the next begins, so
// no rule of the decoder's text and segmentation shows words sooner without
// taking more of them back; showing the word still being spoken does not pay
// either. The rules' figures, offline and in real time (bench/partials_bench.cc):
// docs/figures.md.

#include <cstddef>
#include <string>
#include <vector>

#include "text/transcript_format.h"

namespace halvora {

// A word of a hypothesis and the decoder frames (10 ms) it spans, on the
// count of the frames given with it: the word being decoded ends there.
struct DecodedWord {
  std::string word;
  int startFrame = 0;
  int endFrame = 0;
};

class PartialStabilizer {
 public:
  static constexpr int kPassedFrames = 3;
  static constexpr int kShortWordFrames = 25;
  static constexpr int kShortWordPassedFrames = 23;
  static constexpr int kNextWordFrames = 3;
  static constexpr int kReplaceFrames = 30;

  // `format` writes the words as the host reads them: a replacement never
  // rewrites what it wrote as a figure.
  PartialStabilizer(UnsettledTail unsettled, TranscriptFormatter format);

  // The hypothesis after `frames` frames of the utterance (filler words left
  // out); returns the words to show. An empty hypothesis changes nothing.
  const std::vector<std::string>& hear(const std::vector<DecodedWord>& words, int frames);
  const std::vector<std::string>& shown() const { return shown_; }
  // A new utterance of the decoder: nothing heard, nothing shown.
  void restart();

 private:
  struct Held {
    std::string word;
    int since;     // frame from which this word, and all before it, stood
    int endFrame;  // where it ended in the last hypothesis
    int endSince;  // frame from which it has ended there
  };

  bool finished(size_t i, const std::vector<DecodedWord>& words, int frames) const;
  bool keepsFigures(const std::vector<std::string>& replacement) const;

  const UnsettledTail unsettled_;
  const TranscriptFormatter format_;
  std::vector<Held> held_;
  std::vector<std::string> shown_;
};

}  // namespace halvora
