/*
 * Turns a stream of decoder hypotheses into text that rarely takes a word back. Each hear() call
 * first updates held_, the ages of the current hypothesis's words and ends, then takes the leading
 * words that finished() accepts, trims the unsettled tail and merges the rest into shown_. Ages
 * are differences of frame counts, so restart() has to come between utterances.
 */
#include "text/partial_stabilizer.h"

#include <algorithm>
#include <string_view>

namespace halvora {

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The text up to and including its last word that holds a digit; empty
// when none does.
std::string_view throughLastFigure(std::string_view text) {
  const size_t digit = text.find_last_of("0123456789");
  if (digit == std::string_view::npos) return {};
  // In "Go 10 meters" the last digit is followed by a space at 5, giving "Go 10"; with no space
  // after it, the whole text is kept.
  return text.substr(0, std::min(text.find(' ', digit), text.size()));
}

}  // namespace

PartialStabilizer::PartialStabilizer(UnsettledTail unsettled, TranscriptFormatter format)
    : unsettled_(unsettled), format_(format) {}

void PartialStabilizer::restart() {
  held_.clear();
  shown_.clear();
}

const std::vector<std::string>& PartialStabilizer::hear(const std::vector<DecodedWord>& words,
                                                        int frames) {
  if (words.empty()) return shown_;
#ifdef HALVORA_UNSTABILISED_PARTIALS
  shown_.clear();
  for (const DecodedWord& word : words) shown_.push_back(word.word);
  return shown_;
#endif
  size_t same = 0;
  while (same < held_.size() && same < words.size() && held_[same].word == words[same].word) ++same;
  // Dropping everything from the first changed word on restarts the ages of the later words too,
  // so a word's `since` also covers all words before it. The loop below refills held_ to one entry
  // per word, which finished() relies on when it indexes it.
  held_.resize(same);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i >= same) {
      held_.push_back(Held{words[i].word, frames, words[i].endFrame, frames});
    } else if (held_[i].endFrame != words[i].endFrame) {
      held_[i].endFrame = words[i].endFrame;
      held_[i].endSince = frames;
    }
  }

  std::vector<std::string> settled;
  for (size_t i = 0; i < words.size() && finished(i, words, frames); ++i) {
    settled.push_back(words[i].word);
  }
  // The min keeps the unsigned subtraction from wrapping.
  settled.resize(settled.size() - std::min(settled.size(), unsettled_(settled)));

  const size_t common = static_cast<size_t>(
      std::mismatch(settled.begin(), settled.end(), shown_.begin(), shown_.end()).first -
      settled.begin());
  // A settled text that is merely shorter than the shown one fails both branches, so nothing is
  // withdrawn.
  if (common == shown_.size()) {
    if (settled.size() > shown_.size()) shown_ = std::move(settled);
  } else if (settled.size() > common && frames - held_[common].since >= kReplaceFrames &&
             keepsFigures(settled)) {
    shown_ = std::move(settled);
  }
  return shown_;
}

bool PartialStabilizer::keepsFigures(const std::vector<std::string>& replacement) const {
  const std::string shown = format_(joined(shown_));
  const std::string_view kept = throughLastFigure(shown);
  if (kept.empty()) return true;
  const std::string next = format_(joined(replacement));
  // The next character must be a space: "Go 100 miles" starts with "Go 10" but changes the figure.
  return next.starts_with(kept) && (next.size() == kept.size() || next[kept.size()] == ' ');
}

bool PartialStabilizer::finished(size_t i, const std::vector<DecodedWord>& words,
                                 int frames) const {
  const DecodedWord& word = words[i];
  const bool isShort = word.endFrame - word.startFrame < kShortWordFrames;
  // A word over frames 10 to 30 lasts 20, so it is short and waits until frame 53; one over 10 to
  // 40 waits only until 43.
  if (frames - word.endFrame < (isShort ? kShortWordPassedFrames : kPassedFrames)) return false;
  // Ages count from an earlier call: the first hypothesis to hold a word or
  // an end makes it 0 frames old.
  if (held_[i].endSince == frames) return false;
  return i + 1 == words.size() || frames - held_[i + 1].since >= kNextWordFrames;
}

}  // namespace halvora
