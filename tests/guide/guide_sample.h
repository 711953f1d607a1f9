#pragma once

// The samples of the host guide (docs/host-guide.md) and their comparison
// with what the real process did.
//
// A sample is a fenced block right after a line `<!-- sample: NAME -->`.
// Its lines: `$ halvora-speech ARGS` (the command line; capture mode when
// absent), `> LINE` (a line the host writes; a NUL byte in it shown as
// \0), `< LINE` (a line the process writes), `# ...` (a note for the
// reader). Nothing else.
//
// What must agree, so that the guide shows no more and no less than the
// process does, while leaving out what varies from run to run:
//   - the command line and the host's lines, exactly;
//   - "status", "error" and "end" events and the one-shot lines, exactly;
//   - utterance events by their order, their utterance (ids are matched by
//     order of first appearance), phase and text, except that a run of
//     partial results with words stands for any number of them with any
//     words; the sequence numbers must each run 1, 2, 3 on both sides;
//   - "level" events are left out of the order; a sample that shows one
//     asks for at least one, with a level from 0 to 1.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/emit.h"

namespace halvora::test {

struct Transcript {
  std::vector<std::string> arguments;  // after the program name
  // In the order they were written: "> " and the host's line, "< " and the
  // process's line.
  std::vector<std::string> lines;

  std::vector<std::string> sent() const { return linesFrom('>'); }
  std::vector<std::string> received() const { return linesFrom('<'); }

 private:
  std::vector<std::string> linesFrom(char direction) const;
};

struct GuideSample {
  std::string name;
  int line = 0;  // of the fence's first line in the guide, 1-based
  Transcript transcript;
  std::vector<std::string> errors;  // lines of the block that are none of the forms
};

std::vector<GuideSample> readGuideSamples(const std::string& markdown);
// The sample's name rather than its bytes in test messages.
void PrintTo(const GuideSample& sample, std::ostream* out);

// The code of the fenced block right after `<!-- example: NAME -->`; none
// when there is no such block.
std::optional<std::string> readGuideExample(const std::string& markdown, const std::string& name);

// Every way the sample and the real run disagree; empty when they agree.
std::vector<std::string> sampleDifferences(const Transcript& sample, const Transcript& real);

// A run written the way a sample is, for a failure message or the guide.
std::string asSample(const Transcript& transcript);

}  // namespace halvora::test
