/*
 * Feeds raw bytes through a socket into readCommands and compares the ordered record of sink calls
 * with the expected one. Feed sends the bytes from its own thread, Recorder turns handle and
 * terminal calls into strings in one list, and the string overload of readCommands joins the two.
 * One table of framing cases is repeated with several piece sizes; separate tests cover the line
 * length limit, an open socket after an invalid line, a bad descriptor and a non-blocking one.
 * Recorder has no lock, so its entries may be looked at only after the reader has returned.
 */
#include "app/command_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The terminal call that carries neither code nor message: Recorder prints "-" for an absent
// optional. It closes the expected lists here, also after an invalid line.
const std::string kEnd = "terminal - -";
// The terminal call with code "unknown" and this message. It stands where the refused line's
// handle entry would be, and kEnd follows it directly.
const std::string kInvalidRequest = "terminal unknown 无效的语音请求";

// Parsing and dumping sends the expected text through the same serializer that Recorder uses, so
// spacing in a literal makes no difference to the comparison.
std::string handled(const std::string& json) { return "handle " + Json::parse(json).dump(); }

// The work the reader handed over, one readable entry per item, in order.
struct Recorder {
  // Both callbacks append here, which is what preserves the order between commands and terminal
  // calls.
  std::vector<std::string> entries;
  // The commands as values, for a test that must look into one without dumping it.
  std::vector<Json> commands;
  // Writing a command out is recursive: off for very deep ones.
  bool describeCommands = true;

  // The callbacks capture this, so the Recorder has to outlive the sink and stay at the same
  // address while it is in use.
  CommandSink sink() {
    return CommandSink{
        .handle =
            [this](Json command) {
              // The dump has to come before the move below, which gives the command's content
              // away.
              entries.push_back(describeCommands ? "handle " + command.dump() : "handle");
              commands.push_back(std::move(command));
            },
        .terminal =
            [this](std::optional<std::string> code, std::optional<std::string> message) {
              entries.push_back("terminal " + code.value_or("-") + " " + message.value_or("-"));
            },
    };
  }
};

// A stream socket whose far end a writer thread feeds in pieces of at most
// `piece` bytes and then closes, as a host would.
class Feed {
 public:
  // With piece left at SIZE_MAX one send is offered the whole input. With closeWhenDone false the
  // reader gets no end of input, so a reader that asks for more than was sent blocks.
  explicit Feed(std::string input, size_t piece = SIZE_MAX, bool closeWhenDone = true) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
    // The thread owns its copy of the input, because the caller's string may be gone before the
    // sending is done.
    writer_ = std::thread([this, input = std::move(input), piece, closeWhenDone] {
      size_t offset = 0;
      while (offset < input.size()) {
        // The last piece is whatever remains: 10 bytes in pieces of 7 go out as 7 and then 3.
        const size_t size = std::min(piece, input.size() - offset);
        // MSG_NOSIGNAL makes a send to a closed end return an error. Without it SIGPIPE would end
        // the test process when the reader stops early.
        const ssize_t sent = ::send(ends_[1], input.data() + offset, size, MSG_NOSIGNAL);
        if (sent <= 0) break;  // the reader stopped reading and closed its end
        // A stream socket may take fewer bytes than offered, so the offset moves by what was sent
        // and not by size.
        offset += static_cast<size_t>(sent);
      }
      // Shuts down only the sending direction. Bytes already queued can still be read, and the
      // reader sees the end of input after them.
      if (closeWhenDone) ::shutdown(ends_[1], SHUT_WR);
    });
  }
  // The order matters: closing the reading end first makes a send that is blocked on a full socket
  // fail, so the join cannot hang. The writing end is closed after the join because the thread
  // uses it until then.
  ~Feed() {
    closeReader();
    ::shutdown(ends_[1], SHUT_RDWR);
    writer_.join();
    ::close(ends_[1]);
  }

  int readerFd() const { return ends_[0]; }
  // Wakes a reader blocked on the socket with the end of input.
  void hangUp() { ::shutdown(ends_[0], SHUT_RDWR); }
  // May be called twice. The -1 keeps the second call from closing a descriptor number that has
  // meanwhile been given to something else.
  void closeReader() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
  std::thread writer_;
};

// Reads on the calling thread while Feed's thread writes, so an input larger than the socket's
// buffer does not deadlock. When the inner call returns, the sink is no longer in use and the
// entries are complete.
std::vector<std::string> readCommands(const std::string& input, size_t piece = SIZE_MAX) {
  Recorder recorder;
  Feed feed(input, piece);
  readCommands(feed.readerFd(), recorder.sink());
  return recorder.entries;
}

// {"type":"cancel"} padded with spaces inside the object to exactly `size`
// bytes.
std::string paddedCancel(size_t size) {
  // The head is 16 bytes and the closing brace 1, so size must be at least 17 or the unsigned
  // subtraction below wraps. For 65536 bytes it adds 65519 spaces, which parsing drops again.
  const std::string head = R"({"type":"cancel")";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

struct ReaderCase {
  const char* name;
  // A std::string and not a char pointer, because some inputs contain NUL bytes.
  std::string input;
  std::vector<std::string> expected;
};

std::vector<ReaderCase> framingCases() {
  // Inputs with a raw NUL give their length, since a plain literal would be cut at that byte: 15
  // bytes of object, 1 NUL, 7 of "garbage" and 1 line feed make 24. In the repair case the lone FF
  // becomes one U+FFFD, and E2 82, a three-byte character cut short, becomes a single one too.
  return {
      {"LineFeed",
       "{\"type\":\"start\"}\n{\"type\":\"stop\"}\n",
       {handled(R"({"type":"start"})"), handled(R"({"type":"stop"})"), kEnd}},
      {"CarriageReturnLineFeed",
       "{\"type\":\"start\"}\r\n{\"type\":\"stop\"}\r\n",
       {handled(R"({"type":"start"})"), handled(R"({"type":"stop"})"), kEnd}},
      {"LastLineWithoutTerminator",
       "{\"type\":\"start\"}\n{\"type\":\"cancel\",\"x\":[1,2]}",
       {handled(R"({"type":"start"})"), handled(R"({"type":"cancel","x":[1,2]})"), kEnd}},
      {"EmptyInput", "", {kEnd}},
      {"EmptyLine", "\n", {kInvalidRequest, kEnd}},
      {"EmptyLineCarriageReturnLineFeed", "\r\n", {kInvalidRequest, kEnd}},
      {"OnlySpaces", "    \n", {kInvalidRequest, kEnd}},
      {"OnlySpacesAtEnd", "   ", {kInvalidRequest, kEnd}},
      {"Number", "42\n", {kInvalidRequest, kEnd}},
      {"String", "\"stop\"\n", {kInvalidRequest, kEnd}},
      {"Null", "null\n", {kInvalidRequest, kEnd}},
      {"Array", "[{\"type\":\"stop\"}]\n", {kInvalidRequest, kEnd}},
      {"TruncatedObject", "{\"type\":\"st", {kInvalidRequest, kEnd}},
      {"TrailingGarbage", "{\"type\":\"stop\"} x\n", {kInvalidRequest, kEnd}},
      {"TwoObjectsOnOneLine", "{}{}\n", {kInvalidRequest, kEnd}},
      {"ObjectWithoutTypeIsPassedOn", "{}\n", {handled("{}"), kEnd}},
      {"MembersAreNotLookedAt",
       "{\"type\":7,\"language\":null}\n",
       {handled(R"({"type":7,"language":null})"), kEnd}},
      {"LoneCarriageReturnIsWhitespace",
       "{\"type\":\r\"stop\"}\r",
       {handled(R"({"type":"stop"})"), kEnd}},
      {"TwoValidThenInvalid",
       "{\"type\":\"start\"}\n{\"type\":\"stop\"}\n[\n",
       {handled(R"({"type":"start"})"), handled(R"({"type":"stop"})"), kInvalidRequest, kEnd}},
      {"NothingAfterInvalidLine",
       "{\"type\":\"start\"}\nnot json\n{\"type\":\"stop\"}\n\n",
       {handled(R"({"type":"start"})"), kInvalidRequest, kEnd}},
      {"InvalidUtf8IsRepairedInsideTheCommand",
       "{\"type\":\"start\",\"language\":\"e\xFFn\xE2\x82\"}\n",
       {handled("{\"type\":\"start\",\"language\":\"e\xEF\xBF\xBDn\xEF\xBF\xBD\"}"), kEnd}},
      {"InvalidUtf8OutsideStringsIsInvalidJson",
       "{\"type\":\"stop\"}\xFF\n",
       {kInvalidRequest, kEnd}},
      // The JSON reader alone would stop at a NUL byte and take what came before.
      {"NulThenGarbageAfterAStop",
       std::string("{\"type\":\"stop\"}\0garbage\n", 24),
       {kInvalidRequest, kEnd}},
      {"NulRightAfterAStart", std::string("{\"type\":\"start\"}\0\n", 18), {kInvalidRequest, kEnd}},
      {"NulInsideAString",
       std::string("{\"type\":\"start\",\"language\":\"en\0US\"}\n", 36),
       {kInvalidRequest, kEnd}},
      {"NulAlone", std::string("\0\n", 2), {kInvalidRequest, kEnd}},
      {"EscapedNulInsideAStringIsText",
       "{\"type\":\"start\",\"language\":\"en\\u0000US\"}\n",
       {handled(R"({"type":"start","language":"en\u0000US"})"), kEnd}},
      // Numbers beyond a double's range in members no command uses are ignored
      // like the members themselves; what the JSON reader would refuse
      // otherwise stays refused.
      {"HugeExponentInAnUnknownMember",
       "{\"type\":\"start\",\"x\":1e99999}\n",
       {handled(R"({"type":"start","x":null})"), kEnd}},
      {"TenThousandDigits",
       "{\"type\":\"start\",\"x\":" + std::string(10000, '9') + "}\n",
       {handled(R"({"type":"start","x":null})"), kEnd}},
      {"HugeNumbersNestedAndNegative",
       "{\"type\":\"stop\",\"x\":{\"y\":[-1E+99999,1e-99999,2.5]}}\n",
       {handled(R"({"type":"stop","x":{"y":[null,null,2.5]}})"), kEnd}},
      {"HugeLanguageCountsAsNotAString",
       "{\"type\":\"start\",\"language\":1e400}\n",
       {handled(R"({"type":"start","language":null})"), kEnd}},
      {"HugeNumberTextInsideAStringIsText",
       "{\"type\":\"start\",\"x\":\"1e99999\\\"1e99999\"}\n",
       {handled(R"({"type":"start","x":"1e99999\"1e99999"})"), kEnd}},
      {"HugeNumberAloneIsNoObject", "1e99999\n", {kInvalidRequest, kEnd}},
      {"MalformedNumberStaysInvalid", "{\"type\":\"stop\",\"x\":01}\n", {kInvalidRequest, kEnd}},
      {"MalformedHugeNumberStaysInvalid",
       "{\"type\":\"stop\",\"x\":1e99999e}\n",
       {kInvalidRequest, kEnd}},
      {"HugeNumberWhereAKeyBelongsStaysInvalid", "{1e99999:\"stop\"}\n", {kInvalidRequest, kEnd}},
      {"ValidLineThenNulLine",
       std::string("{\"type\":\"start\"}\n{\"type\":\"stop\"}\0\n", 34),
       {handled(R"({"type":"start"})"), kInvalidRequest, kEnd}},
  };
}

// The parameter is the piece size handed to Feed.
class CommandReaderFraming : public ::testing::TestWithParam<size_t> {};

TEST_P(CommandReaderFraming, PostsTheWorkOfEachLine) {
  // The expected entries are the same for every piece size: where the bytes are split between
  // reads must not show in the result. The trace names the case that failed.
  for (const ReaderCase& c : framingCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readCommands(c.input, GetParam()), ElementsAreArray(c.expected));
  }
}

// Whole input at once, and pieces that split terminators and multi-byte
// characters across reads.
INSTANTIATE_TEST_SUITE_P(Pieces, CommandReaderFraming, ::testing::Values(SIZE_MAX, 1, 3, 7),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // sizes become Whole, Of1, Of3 and Of7.
                           return info.param == SIZE_MAX ? std::string("Whole")
                                                         : "Of" + std::to_string(info.param);
                         });

TEST(CommandReaderLimit, LineOfExactlyTheLimitIsACommand) {
  const std::string line = paddedCancel(kMaxCommandLineBytes);
  // Pins the constant itself: a changed limit fails here, and the byte counts in the repair test
  // below would have to change with it.
  ASSERT_EQ(line.size(), 65536u);
  EXPECT_THAT(readCommands(line + "\n"), ElementsAre(handled(R"({"type":"cancel"})"), kEnd));
  // The CR of a CR LF terminator does not count.
  EXPECT_THAT(readCommands(line + "\r\n"), ElementsAre(handled(R"({"type":"cancel"})"), kEnd));
  // The limit is the same for a last line that the end of input closes.
  EXPECT_THAT(readCommands(line), ElementsAre(handled(R"({"type":"cancel"})"), kEnd));
}

TEST(CommandReaderLimit, OneByteOverTheLimitIsInvalid) {
  const std::string line = paddedCancel(kMaxCommandLineBytes + 1);
  // The valid stop line after the long one must not be handled, as after any other invalid line.
  EXPECT_THAT(readCommands(line + "\n{\"type\":\"stop\"}\n"), ElementsAre(kInvalidRequest, kEnd));
  // At 65537 bytes before the CR, leaving the CR out of the count does not bring the line back
  // under the limit.
  EXPECT_THAT(readCommands(line + "\r\n"), ElementsAre(kInvalidRequest, kEnd));
  EXPECT_THAT(readCommands(line), ElementsAre(kInvalidRequest, kEnd));
}

TEST(CommandReaderLimit, LengthIsMeasuredAfterRepair) {
  // One invalid byte inside a string grows by two bytes when repaired.
  auto withInvalidByte = [](size_t rawSize) {
    // The FF byte sits inside a JSON string, where it is replaced by the three bytes of U+FFFD.
    // Outside a string the line would be invalid whatever its length.
    const std::string head = "{\"type\":\"cancel\",\"x\":\"\xFF";
    const std::string tail = "\"}";
    return head + std::string(rawSize - head.size() - tail.size(), ' ') + tail;
  };
  ASSERT_EQ(withInvalidByte(65534).size(), 65534u);
  // 65534 raw bytes become 65536 after the repair, exactly the limit. The 65535 tried below become
  // 65537 and are refused, although the raw line is under the limit.
  std::vector<std::string> accepted = readCommands(withInvalidByte(65534) + "\n");
  ASSERT_EQ(accepted.size(), 2u);
  // Only the start is compared, as the whole entry would be some 64 KiB of padding.
  EXPECT_THAT(accepted[0], ::testing::StartsWith("handle "));
  EXPECT_THAT(readCommands(withInvalidByte(65535) + "\n"), ElementsAre(kInvalidRequest, kEnd));
}

TEST(CommandReaderLimit, HugeLinesAreReadToTheirEndAndRefused) {
  // 10 MiB is 160 times the limit, and far more than one read or one socket buffer is likely to
  // hold.
  const std::string huge(10 * 1024 * 1024, 'x');
  EXPECT_THAT(readCommands(huge + "\n{\"type\":\"stop\"}\n"), ElementsAre(kInvalidRequest, kEnd));
  EXPECT_THAT(readCommands("{\"type\":\"stop\"}\n" + huge),
              ElementsAre(handled(R"({"type":"stop"})"), kInvalidRequest, kEnd));
  // Apart from its length this line is a valid command, so only the limit can be the reason for
  // refusing it.
  EXPECT_THAT(readCommands("{\"type\":\"stop\",\"x\":\"" + huge + "\"}\n"),
              ElementsAre(kInvalidRequest, kEnd));
}

TEST(CommandReaderLimit, DeeplyNestedCommandWithinTheLimitIsHandled) {
  // 19 bytes up to the first bracket, 60000 brackets and the closing brace make 60020 bytes, under
  // the limit of 65536. The depth is therefore the only unusual thing about the line.
  const size_t depth = 30000;
  const std::string line =
      "{\"type\":\"stop\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Recorder recorder;
  // Dumping would recurse 30000 levels deep on the test's own stack, so the command is examined as
  // a value instead.
  recorder.describeCommands = false;
  Feed feed(line + "\n");
  readCommands(feed.readerFd(), recorder.sink());
  ASSERT_EQ(recorder.commands.size(), 1u);
  EXPECT_EQ(recorder.commands[0]["type"], "stop");
  EXPECT_EQ(recorder.entries.back(), kEnd);
}

TEST(CommandReader, StopsAfterAnInvalidLineWithoutWaitingForMoreInput) {
  Recorder recorder;
  // The second line is cut short and the socket stays open after the third. A reader that wanted
  // more input would block here for good.
  Feed feed("{\"type\":\"start\"}\n{\"type\"\n{\"type\":\"stop\"}\n", SIZE_MAX,
            /*closeWhenDone=*/false);
  auto reading =
      std::async(std::launch::async, [&] { readCommands(feed.readerFd(), recorder.sink()); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The hang-up must come before the wait: it gives a blocked reader its end of input. Otherwise
    // the wait, and also the destructor of the future, would never return.
    feed.hangUp();
    reading.wait();
    FAIL() << "the reader went on reading after an invalid line";
  }
  EXPECT_THAT(recorder.entries, ElementsAre(handled(R"({"type":"start"})"), kInvalidRequest, kEnd));
}

TEST(CommandReader, ReadErrorCountsAsEndOfInput) {
  Recorder recorder;
  // Reading from descriptor -1 fails at once. The sink must get the plain end, with no error code
  // or message.
  readCommands(-1, recorder.sink());
  EXPECT_THAT(recorder.entries, ElementsAre(kEnd));
}

TEST(CommandReader, NonBlockingInputIsWaitedFor) {
  int ends[2];
  // SOCK_NONBLOCK applies to both ends. The reader thread starts before anything is sent, so it
  // may find the socket empty and has to wait, not take that for the end of input.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  Recorder recorder;
  std::thread reader([&] { readCommands(ends[0], recorder.sink()); });
  const std::string input = "{\"type\":\"stop\"}\n";
  EXPECT_EQ(::send(ends[1], input.data(), input.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(input.size()));
  ::shutdown(ends[1], SHUT_WR);
  // Joining makes the entries safe to read from this thread, and the descriptors are closed only
  // once the reader is done with them.
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_THAT(recorder.entries, ElementsAre(handled(R"({"type":"stop"})"), kEnd));
}

}  // namespace
}  // namespace halvora
