// The comparison of a guide sample with a run: it must let through what
// varies from run to run and catch everything else.

#include "tests/guide/guide_sample.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora::test {
namespace {

// All three have the form isTaskId() accepts. sample() uses the first two and the varied run the
// last two, so ids differ while their order of appearance matches.
const std::string kA = "5C0F6B42-1D7E-4A8B-9C3D-2E4F6A8B0C1D";
const std::string kB = "A1B2C3D4-E5F6-4789-8ABC-DEF012345678";
const std::string kC = "0F1E2D3C-4B5A-4968-8776-655443322110";

// The text is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
std::string utterance(const std::string& id, int sequence, const std::string& phase,
                      const std::string& text) {
  return R"(< {"type":"utterance","utteranceId":")" + id + R"(","sequence":)" +
         std::to_string(sequence) + R"(,"phase":")" + phase + R"(","text":")" + text + R"("})";
}

const std::string kStart = R"(> {"type":"start","language":"en_US"})";
const std::string kStarting = R"(< {"type":"status","phase":"starting"})";
const std::string kListening = R"(< {"type":"status","phase":"listening","onDevice":true})";
const std::string kLevel = R"(< {"type":"level","level":0.25})";
const std::string kStop = R"(> {"type":"stop"})";
const std::string kTranscribing = R"(< {"type":"status","phase":"transcribing"})";
const std::string kEnd = R"(< {"type":"end"})";

// What a sample shows of a short dictation.
Transcript sample() {
  // Tests below replace or erase these lines by index: 4 is the level, 6 the first final, 10 the
  // second final and 11 the end. Adding a line here shifts them.
  return {
      {},
      {kStart, kStarting, utterance(kA, 1, "partial", ""), kListening, kLevel,
       utterance(kA, 2, "partial", "go forward"), utterance(kA, 3, "final", "go forward"),
       utterance(kB, 4, "partial", ""), kStop, kTranscribing, utterance(kB, 5, "final", ""), kEnd}};
}

TEST(GuideSample, RunThatVariesOnlyWhereRunsVaryAgrees) {
  // Other ids, more partials with other words, levels elsewhere.
  const Transcript real = {
      {},
      {kStart, kStarting, utterance(kB, 1, "partial", ""), kLevel, kListening, kLevel, kLevel,
       utterance(kB, 2, "partial", "go"), kLevel, utterance(kB, 3, "partial", "go forward"),
       utterance(kB, 4, "final", "go forward"), utterance(kC, 5, "partial", ""), kStop,
       kTranscribing, utterance(kC, 6, "final", ""), kEnd}};
  // In the run kB gets label 0 and kC label 1, as kA and kB do in the sample. Partials 2 and 3
  // merge into one token even with a level between them, because levels never enter the order.
  EXPECT_EQ(sampleDifferences(sample(), real), std::vector<std::string>{});
}

TEST(GuideSample, EachRealDifferenceIsFound) {
  struct Case {
    const char* name;
    size_t index;  // of the line in sample() that the run has instead
    std::string line;
  };
  // Each line breaks one rule, though some trip more than one check. SequenceGap puts 4 where 3 is
  // due, and the next line's 4 is then wrong as well. SameIdForTheNextUtterance keeps the
  // numbering right, so only its label, 0 instead of 1, gives it away. LevelAboveOne still counts
  // as a level, so only the range check finds it.
  const std::vector<Case> cases = {
      {"OtherFinalText", 6, utterance(kA, 3, "final", "go backward")},
      {"OtherErrorInsteadOfEnd", 11, R"(< {"type":"error","code":"no-speech","message":"x"})"},
      {"ExtraMemberOnAStatus", 3, R"(< {"type":"status","phase":"listening","onDevice":false})"},
      {"OtherHostLine", 0, R"(> {"type":"start","language":"de_DE"})"},
      {"SequenceGap", 6, utterance(kA, 4, "final", "go forward")},
      {"SameIdForTheNextUtterance", 7, utterance(kA, 4, "partial", "")},
      {"PartialInsteadOfFinal", 10, utterance(kB, 5, "partial", "")},
      {"IdThatIsNotATaskId", 2, utterance("a", 1, "partial", "")},
      {"LineThatIsNoObject", 4, "< [0.25]"},
      {"LevelAboveOne", 4, R"(< {"type":"level","level":1.5})"},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace tells which of them failed.
    SCOPED_TRACE(c.name);
    Transcript real = sample();
    real.lines[c.index] = c.line;
    EXPECT_FALSE(sampleDifferences(sample(), real).empty());
  }
}

TEST(GuideSample, MissingOrExtraEventsAreFound) {
  Transcript withoutFinal = sample();
  // The erased final is the last utterance event, so the numbers still run 1 to 4 and only the
  // order of events shows the loss.
  withoutFinal.lines.erase(withoutFinal.lines.begin() + 10);
  EXPECT_FALSE(sampleDifferences(sample(), withoutFinal).empty());

  Transcript withoutLevels = sample();
  // This is the sample's only level line; without it the run has none, while the sample asks for
  // at least one.
  withoutLevels.lines.erase(withoutLevels.lines.begin() + 4);
  EXPECT_FALSE(sampleDifferences(sample(), withoutLevels).empty());

  Transcript twiceEnded = sample();
  // LineWriter would drop a second last line, so a run that shows one must not pass.
  twiceEnded.lines.push_back(kEnd);
  EXPECT_FALSE(sampleDifferences(sample(), twiceEnded).empty());

  Transcript otherArguments = sample();
  otherArguments.arguments = {"--probe"};
  EXPECT_FALSE(sampleDifferences(sample(), otherArguments).empty());
}

TEST(GuideSample, ReadsMarkedBlocksOnly) {
  const std::string markdown =
      "Text.\n"
      "```\n> {\"type\":\"stop\"}\n```\n"
      "<!-- sample: stop-first -->\n"
      "```\n"
      "# a note\n"
      "> {\"type\":\"stop\"}\n"
      "< {\"type\":\"status\",\"phase\":\"transcribing\"}\n"
      "< {\"type\":\"end\"}\n"
      "```\n"
      "<!-- sample: probe -->\n"
      "```\n"
      "$ halvora-speech --probe en_US\n"
      "stray\n"
      "```\n";
  const std::vector<GuideSample> samples = readGuideSamples(markdown);
  // ASSERT stops the test here, since the lines below index both samples. The first block has no
  // marker and must not be counted.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].name, "stop-first");
  // The fence after the first marker is the sixth line of the text, counted from 1.
  EXPECT_EQ(samples[0].line, 6);
  EXPECT_EQ(samples[0].transcript.sent(), std::vector<std::string>{R"({"type":"stop"})"});
  EXPECT_EQ(samples[0].transcript.received().size(), 2u);
  EXPECT_TRUE(samples[0].errors.empty());
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(samples[1].transcript.arguments, (std::vector<std::string>{"--probe", "en_US"}));
  // The line "stray" is recorded as an error without costing the sample its arguments.
  EXPECT_EQ(samples[1].errors.size(), 1u);
}

}  // namespace
}  // namespace halvora::test
