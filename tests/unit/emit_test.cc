/*
 * Checks how events become output lines and how those lines reach a descriptor. serializeLine
 * turns an event into one line of JSON or into nothing, writeWhole pushes bytes through a
 * descriptor that may be full, and LineWriter writes events until the first end or error event,
 * after which it writes no more. Packets shows where one write stops and the next begins, while
 * Channel supplies small non-blocking pipes and sockets that fill up quickly. The tests open and
 * close the descriptors themselves, and read the output to its end only after the writing side is
 * closed.
 */
#include "protocol/emit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace halvora {

// Declared outside the unnamed namespace, since a friend declaration in LineWriter can only mean
// the class of this name in halvora itself.
class LineWriterTestPeer {
 public:
  static bool ended(const LineWriter& writer) { return writer.ended_.load(); }
};

namespace {

using ::testing::ElementsAre;

struct LineCase {
  const char* name;
  Json event;
  std::string expected;
};

TEST(SerializeLine, CompactRawUtf8WithOneLineFeed) {
  // Object keys come out in alphabetical order whatever order the event was built in. Line breaks
  // inside text are escaped, so the only raw line feed is the one at the end and a host can split
  // on it.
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
    // Must stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.expected);
  }
}

TEST(SerializeLine, InvalidUtf8GivesNoLine) {
  // Output is not repaired the way command input is: a bad byte in a value or, below, in a key
  // gives no line at all, and no exception.
  EXPECT_FALSE(serializeLine(utteranceEvent("id", 1, "partial", "ab\xFF")).has_value());
  EXPECT_FALSE(serializeLine(Json{{"k\xC0", 1}}).has_value());
}

struct LevelCase {
  float level;
  std::string expected;
};

TEST(SerializeLine, SinglePrecisionLevelsInTheirShortestForm) {
  // Levels are floats. Widened to double, 0.1f would print as 0.10000000149011612, while the
  // shortest text that reads back as the same float is 0.1. Whole numbers keep their ".0", and the
  // smallest positive float, 1e-45f, still gets its short form.
  const std::vector<LevelCase> cases = {
      {0.5f, "0.5"},         {0.1f, "0.1"},     {1.0f, "1.0"},
      {0.01207f, "0.01207"}, {0.0f, "0.0"},     {0.3f, "0.3"},
      {0.123f, "0.123"},     {1e-7f, "1e-07"},  {0.33333334f, "0.33333334"},
      {0.0625f, "0.0625"},   {1e-45f, "1e-45"},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // Compares the optional with the string directly, so a missing line fails the check and is not
    // dereferenced.
    EXPECT_EQ(serializeLine(levelEvent(c.level)),
              "{\"level\":" + c.expected + ",\"type\":\"level\"}\n");
  }
}

TEST(SerializeLine, EveryLevelReadsBackAsTheSameFloatInTheFewestDigits) {
  const std::string prefix = "{\"level\":";
  // Covers 0 to 1 in steps of one hundred-thousandth, both ends included: 100001 levels.
  for (int i = 0; i <= 100000; ++i) {
    const float level = static_cast<float>(i) / 100000.0f;
    const std::string line = serializeLine(levelEvent(level)).value();
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Cuts out the number between the prefix and the next comma: in {"level":0.5,"type":"level"}
    // that is 3 characters from offset 9.
    const std::string text = line.substr(prefix.size(), line.find(',') - prefix.size());
    float back = -1;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    // The parse must use up the whole text. Stopping early would mean that something other than
    // the number was written.
    ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(back, level) << text;
    // No more significant digits than the float's own shortest form.
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof(shortest), level);
    std::string expected(shortest, written.ptr);
    // to_chars writes 1.0f as "1", whereas the JSON text has "1.0". Forms with a point or an
    // exponent, such as 1e-05, already agree and are left alone.
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    ASSERT_EQ(text, expected);
  }
}

// A socket pair whose far end shows each write() as one packet.
class Packets {
 public:
  // SOCK_SEQPACKET keeps message boundaries, so a line sent in two writes would arrive as two
  // entries. A stream socket would hide that.
  Packets() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0); }
  ~Packets() {
    for (int fd : ends_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int writeEnd() const { return ends_[0]; }

  // Closes the write end and returns what was written.
  std::vector<std::string> take() {
    ::close(ends_[0]);
    // Keeps the destructor from closing the descriptor a second time.
    ends_[0] = -1;
    std::vector<std::string> packets;
    // A packet longer than the buffer would be cut by recv, so the buffer is 1 MiB, well above the
    // 100000-character line used below.
    std::vector<char> buffer(1 << 20);
    for (;;) {
      // With the write end closed, recv first delivers the queued packets and then returns 0,
      // which ends the loop.
      ssize_t size = ::recv(ends_[1], buffer.data(), buffer.size(), 0);
      if (size <= 0) break;
      packets.emplace_back(buffer.data(), static_cast<size_t>(size));
    }
    return packets;
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST(LineWriter, WritesEachLineInOneWrite) {
  // Nothing is read before take(), so this line and the short one have to fit into the socket's
  // buffer together.
  const std::string longText(100000, 'a');
  Packets output;
  LineWriter writer(output.writeEnd());
  writer.write(levelEvent(0.5f));
  writer.write(utteranceEvent("id", 1, "final", longText));
  EXPECT_THAT(output.take(),
              ElementsAre("{\"level\":0.5,\"type\":\"level\"}\n",
                          *serializeLine(utteranceEvent("id", 1, "final", longText))));
}

TEST(LineWriter, WritesNothingForAValueTheWriterRejects) {
  Packets output;
  LineWriter writer(output.writeEnd());
  writer.write(utteranceEvent("id", 1, "partial", "\xFF"));
  // The rejected event was a partial utterance, not a last line, so the writer must still accept
  // this one. The rejected one must leave no empty packet behind either.
  writer.write(endEvent());
  EXPECT_THAT(output.take(), ElementsAre("{\"type\":\"end\"}\n"));
}

struct LastLineCase {
  const char* name;
  std::vector<Json> events;
  std::vector<std::string> expected;
};

TEST(LineWriter, NothingFollowsTheFirstLastLine) {
  const std::string end = "{\"type\":\"end\"}\n";
  const std::string error = *serializeLine(errorEvent(code::kNetwork, "m"));
  // An end and an error both count as the last line, and whichever comes first wins. In
  // RejectedErrorThenEnd nothing is written: the error cannot be serialized, yet it still shuts
  // out the end that follows.
  const std::vector<LastLineCase> cases = {
      {"EndThenMore", {endEvent(), levelEvent(0.5f), endEvent()}, {end}},
      {"ErrorThenEnd", {errorEvent(code::kNetwork, "m"), endEvent()}, {error}},
      {"EndThenError", {endEvent(), errorEvent(code::kNetwork, "m")}, {end}},
      // A last line the JSON writer rejects still ends the output.
      {"RejectedErrorThenEnd", {errorEvent(code::kUnknown, "\xFF"), endEvent()}, {}},
      // Lines without a type, such as the probe report, are not last lines.
      {"ReportsAreNotLast", {Json{{"a", 1}}, endEvent()}, {"{\"a\":1}\n", end}},
  };
  for (const LastLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Packets output;
    LineWriter writer(output.writeEnd());
    for (const Json& event : c.events) writer.write(event);
    // Holds in all five cases because each list contains an end or an error event.
    EXPECT_TRUE(LineWriterTestPeer::ended(writer));
    EXPECT_EQ(output.take(), c.expected);
  }
}

TEST(LineWriter, RecordsWhetherWordsWereDelivered) {
  Packets output;
  LineWriter writer(output.writeEnd());
  writer.write(utteranceEvent("id", 1, "partial", ""));
  writer.write(levelEvent(0.5f));
  // Still false after an utterance with empty text and a level: only text counts as words.
  EXPECT_FALSE(writer.wordsDelivered());
  writer.write(utteranceEvent("id", 2, "partial", "go"));
  EXPECT_TRUE(writer.wordsDelivered());
}

// The host's end of the output: a pipe or a stream socket, non-blocking on
// the writer's side as a host may hand it over, with as little room as the
// kernel allows so that the writer soon meets EAGAIN.
struct Channel {
  int reader = -1;
  int writer = -1;
};

// Only the writing end is made non-blocking. The reading end still blocks, and readAll relies on
// that to wait for more.
Channel nonBlockingPipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  // pipe2 puts the reading end first, which matches the order of the fields in Channel.
  return {ends[0], ends[1]};
}

Channel nonBlockingSocket() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int small = 4096;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  return {ends[0], ends[1]};
}

// Returns only once the writing end is closed and drained, or on an error. A caller has to close
// the writer before joining the thread that runs this.
std::string readAll(int fd) {
  std::string text;
  char buffer[1024];  // small reads, so the writer keeps meeting a full channel
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  return text;
}

struct ChannelCase {
  const char* name;
  std::function<Channel()> make;
};

// Three threads write at once, as the main thread and an exit handler may,
// while the reader pauses for two seconds: every line arrives whole, each
// thread's lines in order, and the last line last.
TEST(LineWriter, LosesNoLineWhileANonBlockingReaderPauses) {
  const std::vector<ChannelCase> cases = {{"Pipe", nonBlockingPipe}, {"Socket", nonBlockingSocket}};
  // Must stay below 10, because the thread number is read back from the last character of the
  // utterance id.
  constexpr int kThreads = 3;
  // Three threads with 400 lines of more than 100 bytes produce over 120000 bytes, many times what
  // the pipe or the socket holds while the reader sleeps.
  constexpr int kLines = 400;
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel = c.make();
    std::string text;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      text = readAll(channel.reader);
    });
    {
      LineWriter writer(channel.writer);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
          for (int i = 0; i < kLines; ++i) {
            writer.write(utteranceEvent("thread" + std::to_string(t), i, "partial",
                                        std::string(100 + i % 50, 'w')));
          }
        });
      }
      // The end event may be written only after the joins, since lines that come after it are
      // dropped.
      for (std::thread& thread : threads) thread.join();
      writer.write(endEvent());
    }
    ::close(channel.writer);
    // The writing end was closed just before, which lets readAll finish. The join also makes text
    // safe to use here.
    reader.join();
    ::close(channel.reader);

    // The sequence number expected next from each thread. Lines of different threads may
    // interleave freely, but within one thread no number may be skipped, repeated or swapped.
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // 3 times 400 lines plus the end line: 1201.
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines + 1));
    EXPECT_EQ(all.back(), "{\"type\":\"end\"}");
    all.pop_back();
    for (const std::string& l : all) {
      const Json event = Json::parse(l);  // a torn line throws and fails the test
      const int t = event.at("utteranceId").get<std::string>().back() - '0';
      ASSERT_EQ(event.at("sequence"), next[t]);
      ASSERT_EQ(event.at("text").get<std::string>().size(), 100u + next[t] % 50u);
      ++next[t];
    }
  }
}

// SIGPIPE ignored for a scope, as the process ignores it.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    // Value-initialized so that the flags and the signal mask are empty.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  // Puts back the handler that was there before, so other tests in the same process are not
  // affected.
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// Once the reader has gone, the writer stops trying, without SIGPIPE ending
// the process (the process ignores it, as here) and without blocking.
TEST(LineWriter, GivesUpOnceTheReaderHasGone) {
  // Has to be in place before the first write: writing to a pipe without a reader raises SIGPIPE,
  // which ends the process by default.
  IgnoredSigpipe ignored;
  Channel channel = nonBlockingPipe();
  ::close(channel.reader);
  LineWriter writer(channel.writer);
  for (int i = 0; i < 1000; ++i) writer.write(levelEvent(0.5f));
  writer.write(endEvent());
  EXPECT_TRUE(LineWriterTestPeer::ended(writer));
  ::close(channel.writer);
}

TEST(WriteWhole, ContinuesAcrossAFullPipeAndReportsAGoneReader) {
  Channel channel = nonBlockingPipe();
  // 256 KiB is 64 times the 4096 bytes asked for as pipe size, and the reader sleeps half a second
  // first, so the write meets a full pipe and has to carry on from the middle.
  const std::string bytes(256 * 1024, 'x');
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    received = readAll(channel.reader);
  });
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which terminates the process.
  EXPECT_TRUE(writeWhole(channel.writer, bytes));
  ::close(channel.writer);
  reader.join();
  EXPECT_EQ(received, bytes);

  IgnoredSigpipe ignored;
  Channel gone = nonBlockingPipe();
  ::close(gone.reader);
  // Five bytes would fit into an empty pipe, so false can only come from the missing reader.
  EXPECT_FALSE(writeWhole(gone.writer, "line\n"));
  ::close(gone.writer);
}

}  // namespace
}  // namespace halvora
