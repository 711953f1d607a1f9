#include "protocol/emit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;

struct LineCase {
  const char* name;
  Json event;
  std::string expected;
};

TEST(SerializeLine, CompactRawUtf8WithOneLineFeed) {
  const std::vector<LineCase> cases = {
      {"End", endEvent(), "{\"type\":\"end\"}\n"},
      {"ChineseMessageIsRawUtf8", errorEvent(code::kUnknown, message::kInvalidRequest),
       "{\"code\":\"unknown\",\"message\":\"无效的语音请求\",\"type\":\"error\"}\n"},
      {"Utterance", utteranceEvent("0F3A", 12, "partial", "go forward"),
       "{\"phase\":\"partial\",\"sequence\":12,\"text\":\"go forward\",\"type\":\"utterance\","
       "\"utteranceId\":\"0F3A\"}\n"},
      {"Listening", listeningEvent(true),
       "{\"onDevice\":true,\"phase\":\"listening\",\"type\":\"status\"}\n"},
      {"NestedValues", Json{{"a", Json::array({1, false, nullptr, "x"})}, {"b", {{"c", -5}}}},
       "{\"a\":[1,false,null,\"x\"],\"b\":{\"c\":-5}}\n"},
      {"LineBreaksInsideStringsAreEscaped", Json{{"text", "a\r\nb"}}, "{\"text\":\"a\\r\\nb\"}\n"},
      {"SelfCheckLine", Json{{"verifiedTaskLifecycle", true}},
       "{\"verifiedTaskLifecycle\":true}\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> line = serializeLine(c.event);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.expected);
  }
}

TEST(SerializeLine, InvalidUtf8GivesNoLine) {
  EXPECT_FALSE(serializeLine(utteranceEvent("id", 1, "partial", "ab\xFF")).has_value());
  EXPECT_FALSE(serializeLine(Json{{"k\xC0", 1}}).has_value());
}

struct LevelCase {
  float level;
  std::string expected;
};

TEST(SerializeLine, SinglePrecisionLevelsInTheirShortestForm) {
  const std::vector<LevelCase> cases = {
      {0.5f, "0.5"},         {0.1f, "0.1"},     {1.0f, "1.0"},
      {0.01207f, "0.01207"}, {0.0f, "0.0"},     {0.3f, "0.3"},
      {0.123f, "0.123"},     {1e-7f, "1e-07"},  {0.33333334f, "0.33333334"},
      {0.0625f, "0.0625"},   {1e-45f, "1e-45"},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(serializeLine(levelEvent(c.level)),
              "{\"level\":" + c.expected + ",\"type\":\"level\"}\n");
  }
}

TEST(SerializeLine, EveryLevelReadsBackAsTheSameFloatInTheFewestDigits) {
  const std::string prefix = "{\"level\":";
  for (int i = 0; i <= 100000; ++i) {
    const float level = static_cast<float>(i) / 100000.0f;
    const std::string line = serializeLine(levelEvent(level)).value();
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string text = line.substr(prefix.size(), line.find(',') - prefix.size());
    float back = -1;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(back, level) << text;
    // No more significant digits than the float's own shortest form.
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof(shortest), level);
    std::string expected(shortest, written.ptr);
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    ASSERT_EQ(text, expected);
  }
}

// Points descriptor 1 at a packet socket for the length of one test, so each
// write() shows up as one packet.
class StandardOutputPackets {
 public:
  StandardOutputPackets() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends_[0], STDOUT_FILENO);
  }
  ~StandardOutputPackets() {
    restore();
    ::close(ends_[1]);
  }

  // Puts descriptor 1 back and returns what was written meanwhile.
  std::vector<std::string> packets() {
    restore();
    std::vector<std::string> packets;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t size = ::recv(ends_[1], buffer.data(), buffer.size(), 0);
      if (size <= 0) break;
      packets.emplace_back(buffer.data(), static_cast<size_t>(size));
    }
    return packets;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(ends_[0]);  // the far end now sees the end after the packets
  }

  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Emit, WritesEachLineInOneWrite) {
  const std::string longText(100000, 'a');
  StandardOutputPackets output;
  emit(endEvent());
  emit(utteranceEvent("id", 1, "final", longText));
  EXPECT_THAT(output.packets(),
              ElementsAre("{\"type\":\"end\"}\n",
                          *serializeLine(utteranceEvent("id", 1, "final", longText))));
}

TEST(Emit, WritesNothingForAValueTheWriterRejects) {
  StandardOutputPackets output;
  emit(errorEvent(code::kUnknown, "\xFF"));
  emit(endEvent());
  EXPECT_THAT(output.packets(), ElementsAre("{\"type\":\"end\"}\n"));
}

}  // namespace
}  // namespace halvora
