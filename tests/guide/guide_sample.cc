/*
 * Parses marked blocks out of guide markdown and compares a parsed transcript with one recorded
 * from a process. The reader cuts the text into lines and sorts a block's lines into arguments and
 * prefixed transcript lines. For the comparison, the received lines of both sides go through the
 * same reduction to a Shape, so details that vary between runs are gone before the two are tested
 * for equality. Problems are gathered as strings rather than thrown, so one pass can report
 * several.
 */
#include "tests/guide/guide_sample.h"

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace halvora::test {

namespace {

const std::string kMarker = "<!-- sample: ";
const std::string kProgram = "halvora-speech";

// Adjacent separators give empty parts, while a separator at the very end adds none: "a  b" split
// at spaces gives "a", "", "b", and empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Hexadecimal letters must be upper case; an id with "a" to "f" is refused.
bool isTaskId(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The events in the form that is compared, and what else each side owes.
struct Shape {
  std::vector<Json> order;
  int levels = 0;
  std::vector<std::string> errors;
};

// The side name goes into the error texts, so a reader can tell which transcript a bad line came
// from.
Shape shapeOf(const std::vector<std::string>& lines, const std::string& side) {
  Shape shape;
  std::map<std::string, int> labels;
  int64_t sequence = 0;
  // After "transcribing" the recogniser may still show words of the open
  // utterance before its final, as it decodes what it had not yet: how many
  // depends on how far behind it was, so either side may have them or not.
  bool transcribing = false;
  for (const std::string& line : lines) {
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object and so is reported below.
    Json event = Json::parse(line, nullptr, false);
    if (!event.is_object()) {
      shape.errors.push_back(side + " line is not a JSON object: " + line);
      continue;
    }
    const std::string type = event.value("type", "");
    if (type == "level") {
      ++shape.levels;
      // On a missing member this lookup inserts null, which then fails the number test.
      const Json& level = event["level"];
      if (event.size() != 2 || !level.is_number() || level.get<double>() < 0.0 ||
          level.get<double>() > 1.0) {
        shape.errors.push_back(side + " level event is not a level from 0 to 1: " + line);
      }
      continue;
    }
    if (type != "utterance") {
      // Once set, this holds for the remaining lines.
      transcribing =
          transcribing || (type == "status" && event.value("phase", "") == "transcribing");
      shape.order.push_back(std::move(event));
      continue;
    }
    const std::set<std::string> members = {"type", "utteranceId", "sequence", "phase", "text"};
    // Partials of a start that asked for them carry the tentative words.
    const bool tentative = event.contains("tentative");
    // The size together with the presence of the named members rules out extra ones: five members,
    // or six with "tentative". The short-circuit below keeps lookups and conversions away from
    // members that are absent.
    bool wellFormed = event.size() == members.size() + (tentative ? 1 : 0);
    for (const std::string& member : members) wellFormed = wellFormed && event.contains(member);
    wellFormed = wellFormed && event["utteranceId"].is_string() &&
                 event["sequence"].is_number_integer() && event["text"].is_string() &&
                 (event["phase"] == "partial" || event["phase"] == "final") &&
                 (!tentative || (event["phase"] == "partial" && event["tentative"].is_string()));
    if (!wellFormed) {
      shape.errors.push_back(side + " utterance event has the wrong members: " + line);
      continue;
    }
    const std::string id = event["utteranceId"];
    if (!isTaskId(id)) shape.errors.push_back(side + " utterance id is not a task id: " + id);
    if (event["sequence"].get<int64_t>() != ++sequence) {
      shape.errors.push_back(side + " sequence should be " + std::to_string(sequence) + ": " +
                             line);
      // Taking over the number found keeps one gap from being reported again on later lines: 1, 2,
      // 4, 5 gives a single error, at 4.
      sequence = event["sequence"].get<int64_t>();
    }
    // A known id keeps its first label; a new one gets the count so far, 0, then 1. Two runs with
    // different ids thus get equal labels when utterances appear in the same order.
    const int label = labels.emplace(id, static_cast<int>(labels.size())).first->second;
    const std::string phase = event["phase"];
    const std::string text = event["text"];
    Json token = {{"utterance", label}, {"phase", phase}, {"text", text}};
    if (tentative) token["tentative"] = true;
    const std::string guess = tentative ? event["tentative"].get<std::string>() : "";
    // A partial with no words at all skips this branch and is compared as it stands, as is a
    // final.
    if (phase == "partial" && (!text.empty() || !guess.empty())) {
      if (transcribing) continue;
      token["text"] = "(words)";
      // "Go" followed by "Go forward" leaves one "(words)" token. Level events never enter the
      // order, so they don't split such a run, but a status event between two partials does.
      if (!shape.order.empty() && shape.order.back() == token) continue;
    }
    shape.order.push_back(std::move(token));
  }
  return shape;
}

std::string joined(const std::vector<Json>& order) {
  std::string text;
  for (const Json& item : order) text += "\n    " + item.dump();
  return text;
}

}  // namespace

std::vector<std::string> Transcript::linesFrom(char direction) const {
  std::vector<std::string> from;
  for (const std::string& line : lines) {
    if (line.size() >= 2 && line[0] == direction) from.push_back(line.substr(2));
  }
  return from;
}

void PrintTo(const GuideSample& sample, std::ostream* out) { *out << sample.name; }

std::vector<GuideSample> readGuideSamples(const std::string& markdown) {
  std::vector<GuideSample> samples;
  const std::vector<std::string> lines = split(markdown, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!startsWith(lines[i], kMarker)) continue;
    GuideSample sample;
    const size_t end = lines[i].find(" -->", kMarker.size());
    sample.name = lines[i].substr(
        kMarker.size(), end == std::string::npos ? std::string::npos : end - kMarker.size());
    sample.line = static_cast<int>(i) + 2;
    if (i + 1 >= lines.size() || !startsWith(lines[i + 1], "```")) {
      sample.errors.push_back("no fenced block follows the marker");
      samples.push_back(std::move(sample));
      continue;
    }
    // Advancing the outer index consumes the block, so a marker shown inside it is not read as
    // another sample.
    for (i += 2; i < lines.size() && !startsWith(lines[i], "```"); ++i) {
      const std::string& line = lines[i];
      if (startsWith(line, "$ " + kProgram)) {
        // The space after the program name yields an empty first part, which is dropped.
        for (const std::string& word : split(line.substr(2 + kProgram.size()), ' ')) {
          if (!word.empty()) sample.transcript.arguments.push_back(word);
        }
      } else if (startsWith(line, "> ") || startsWith(line, "< ")) {
        sample.transcript.lines.push_back(line);
      } else if (!startsWith(line, "#")) {
        sample.errors.push_back("a line of no known form: " + line);
      }
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

// The marker line must match exactly. A block whose closing fence never comes gives none, not the
// code read so far.
std::optional<std::string> readGuideExample(const std::string& markdown, const std::string& name) {
  const std::vector<std::string> lines = split(markdown, '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != "<!-- example: " + name + " -->" || !startsWith(lines[i + 1], "```")) continue;
    std::string code;
    for (i += 2; i < lines.size(); ++i) {
      if (startsWith(lines[i], "```")) return code;
      code += lines[i] + "\n";
    }
  }
  return std::nullopt;
}

std::vector<std::string> sampleDifferences(const Transcript& sample, const Transcript& real) {
  std::vector<std::string> differences;
  if (sample.arguments != real.arguments) differences.push_back("the command lines differ");
  // Sent and received lines are compared separately, so how the two directions interleave is not
  // checked.
  if (sample.sent() != real.sent()) differences.push_back("the host's lines differ");
  const Shape expected = shapeOf(sample.received(), "sample");
  const Shape actual = shapeOf(real.received(), "process");
  differences.insert(differences.end(), expected.errors.begin(), expected.errors.end());
  differences.insert(differences.end(), actual.errors.begin(), actual.errors.end());
  if (expected.order != actual.order) {
    differences.push_back("the events differ; the sample's:" + joined(expected.order) +
                          "\n  the process's:" + joined(actual.order));
  }
  // One-way: levels from the process are accepted when the sample shows none.
  if (expected.levels > 0 && actual.levels == 0) {
    differences.push_back("the sample shows level events and the process wrote none");
  }
  return differences;
}

std::string asSample(const Transcript& transcript) {
  std::string text = "$ " + kProgram;
  for (const std::string& argument : transcript.arguments) text += " " + argument;
  text += "\n";
  // The lines still carry their direction prefix, so they go out unchanged.
  for (const std::string& line : transcript.lines) text += line + "\n";
  return text;
}

}  // namespace halvora::test
