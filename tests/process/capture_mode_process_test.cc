// Capture mode of the real executable, driven as the host drives it. These
// cases never start a capture, so they need neither a sound server nor the
// speech model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/host_session.h"

namespace halvora {
namespace {

using test::ChildProcess;
using test::ExitStatus;
using test::kEnd;
using test::kTranscribing;

// Generous: sanitizer builds start slowly on a loaded machine.
constexpr std::chrono::seconds kCaptureModeBound(30);

const Json kInvalidRequest = {
    {"type", "error"}, {"code", "unknown"}, {"message", "无效的语音请求"}};
const Json kInvalidOperation = {
    {"type", "error"}, {"code", "unknown"}, {"message", "无效的语音操作"}};

// The lines of a whole output: each one JSON object, LF-terminated, no CR.
std::vector<Json> parseLines(const std::string& output) {
  std::vector<Json> lines;
  EXPECT_EQ(output.find('\r'), std::string::npos) << output;
  if (!output.empty()) {
    EXPECT_EQ(output.back(), '\n') << output;
  }
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(value.is_object()) << line;
    // Compact: a dump of the parsed value gives the same byte count (key
    // order aside), so there is no stray space.
    EXPECT_EQ(value.dump().size(), line.size()) << line;
    lines.push_back(std::move(value));
    start = end + 1;
  }
  return lines;
}

struct Outcome {
  std::string output;
  ExitStatus status;
  std::string standardError;
  std::string sanitizerReports;
};

// Starts the executable, writes input, optionally ends its input, and
// collects everything it writes until it exits.
Outcome runCapture(const std::string& input, bool closeInput,
                   std::vector<std::string> arguments = {}) {
  std::unique_ptr<ChildProcess> child =
      ChildProcess::start(HALVORA_SPEECH_PATH, std::move(arguments));
  if (!child) return {};
  // The process may exit before it has read everything; that is not a fault.
  child->write(input);
  if (closeInput) child->closeStdin();
  Outcome run;
  std::optional<std::string> output = child->readToEnd(kCaptureModeBound);
  EXPECT_TRUE(output.has_value()) << "standard output did not end";
  run.output = output.value_or("");
  std::optional<ExitStatus> status = child->wait(kCaptureModeBound);
  EXPECT_TRUE(status.has_value()) << "the process did not exit";
  run.status = status.value_or(ExitStatus{});
  run.standardError = child->standardError();
  run.sanitizerReports = child->sanitizerReports();
  return run;
}

void expectOrderlyEnd(const Outcome& run) {
  EXPECT_TRUE(run.status.success()) << test::describe(run.status);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.sanitizerReports, "");
}

TEST(CaptureMode, InputClosedAtOnceWritesOnlyEnd) {
  Outcome run = runCapture("", /*closeInput=*/true);
  EXPECT_EQ(run.output, "{\"type\":\"end\"}\n");
  expectOrderlyEnd(run);
}

// {"type":"cancel"} padded with spaces inside the object to exactly `size`
// bytes.
std::string paddedCancel(size_t size) {
  const std::string head = R"({"type":"cancel")";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

struct Scenario {
  const char* name;
  std::string input;
  // Whether the host ends the input after writing; otherwise the process must
  // end on its own.
  bool closeInput;
  std::vector<Json> expected;
};

std::vector<Scenario> scenarios() {
  return {
      {"InvalidLine", "not json\n", false, {kInvalidRequest}},
      {"EmptyLine", "\n", false, {kInvalidRequest}},
      {"Array", "[{\"type\":\"cancel\"}]\n", false, {kInvalidRequest}},
      {"InvalidUtf8Line", "\xFF\xFE\n", false, {kInvalidRequest}},
      {"EmptyObject", "{}\n", false, {kInvalidOperation}},
      {"TypeInOtherLetterCase", "{\"type\":\"Start\"}\n", false, {kInvalidOperation}},
      {"TypeNotAString", "{\"type\":null}\n", false, {kInvalidOperation}},
      {"Cancel", "{\"type\":\"cancel\"}\n", false, {kEnd}},
      {"CancelWithCarriageReturnLineFeed", "{\"type\":\"cancel\"}\r\n", false, {kEnd}},
      {"CancelOnALastLineWithoutTerminator", "{\"type\":\"cancel\"}", true, {kEnd}},
      {"StopFirst", "{\"type\":\"stop\"}\n", false, {kTranscribing, kEnd}},
      // Work runs in the order of the lines: the stop ends the capture before
      // the later lines can act, the invalid one included.
      {"CommandsBeforeAnInvalidLineActFirst",
       "{\"type\":\"stop\",\"x\":1}\n{\"type\":\"cancel\"}\nnot json\n",
       false,
       {kTranscribing, kEnd}},
      {"InvalidLineBeforeACommand", "{\"type\"\n{\"type\":\"cancel\"}\n", false, {kInvalidRequest}},
      {"LineOfExactlyTheLimit", paddedCancel(65536) + "\n", false, {kEnd}},
      {"LineOneByteOverTheLimit", paddedCancel(65537) + "\n", false, {kInvalidRequest}},
      {"HugeLine", std::string(10 * 1024 * 1024, '{') + "\n", false, {kInvalidRequest}},
      {"DeeplyNestedCommandWithinTheLimit",
       "{\"type\":\"cancel\",\"x\":" + std::string(32000, '[') + std::string(32000, ']') + "}\n",
       false,
       {kEnd}},
  };
}

TEST(CaptureMode, AnswersEachKindOfLine) {
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    Outcome run = runCapture(scenario.input, scenario.closeInput);
    EXPECT_THAT(parseLines(run.output), ::testing::ElementsAreArray(scenario.expected))
        << run.output;
    expectOrderlyEnd(run);
  }
}

TEST(CaptureMode, ErrorMessagesAreRawUtf8) {
  Outcome run = runCapture("{}\n", /*closeInput=*/false);
  EXPECT_THAT(run.output, ::testing::HasSubstr("\"message\":\"无效的语音操作\""));
  expectOrderlyEnd(run);
}

TEST(CaptureMode, FlagsThatOnlyLookAlikeSelectCaptureMode) {
  for (const char* argument : {"--verify-lifecycle=1", "--Probe", "-probe", "probe", "--probe "}) {
    SCOPED_TRACE(argument);
    Outcome run = runCapture("", /*closeInput=*/true, {argument});
    EXPECT_EQ(run.output, "{\"type\":\"end\"}\n");
    expectOrderlyEnd(run);
  }
}

TEST(CaptureMode, HostThatStoppedReadingDoesNotKillTheProcess) {
  std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH);
  ASSERT_TRUE(child);
  child->closeStdout();
  child->write("{\"type\":\"stop\"}\n");
  test::expectCleanExit(*child, kCaptureModeBound);
}

TEST(CaptureMode, WritesNothingBeforeTheFirstCommandIsHandled) {
  std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH);
  ASSERT_TRUE(child);
  // The first line written is the answer to the first command, nothing
  // earlier.
  child->write("{\"type\":\"cancel\"}\n");
  EXPECT_EQ(child->readLine(kCaptureModeBound), "{\"type\":\"end\"}");
  std::optional<ExitStatus> status = child->wait(kCaptureModeBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << test::describe(*status);
  EXPECT_EQ(child->readToEnd(kCaptureModeBound), "");
  EXPECT_EQ(child->standardError(), "");
}

}  // namespace
}  // namespace halvora
