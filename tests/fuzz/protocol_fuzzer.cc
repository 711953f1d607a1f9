// Arbitrary bytes as the host's standard input, through the command reader and
// the capture object over the test doubles, with the platform answering in
// between. Whatever the bytes, the output must keep the protocol's shape:
// every line is one JSON object, exactly one "error" or "end" is written, it
// is the last line, and the process exits once, right after it.
//
// Input layout: the first two bytes steer the platform (which answers come,
// and when); the rest is standard input.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_reader.h"
#include "capture/capture.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_devices.h"
#include "platform/fake/fake_speech.h"
#include "platform/main_queue.h"
#include "protocol/emit.h"
#include "protocol/utf8.h"

namespace halvora {
namespace {

// Stops the fuzzer with a report when an invariant fails.
void require(bool condition) {
  if (!condition) std::abort();
}

// How many commands the reader must hand on for this input: every line up to
// the first invalid one. Worked out apart from the reader's framing, and a
// line with a raw NUL byte counts as invalid here whatever the JSON reader
// makes of it; numbers out of a double's range count as the reader takes them.
size_t expectedCommands(std::string_view input) {
  size_t commands = 0;
  while (!input.empty()) {
    const size_t lineFeed = input.find('\n');
    std::string_view line = input.substr(0, lineFeed);
    if (lineFeed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.find('\0') != std::string_view::npos) return commands;
    const std::string repaired = repairUtf8(line);
    if (repaired.size() > kMaxCommandLineBytes) return commands;
    if (!Json::parse(withoutHugeNumbers(repaired), nullptr, /*allow_exceptions=*/false)
             .is_object()) {
      return commands;
    }
    ++commands;
    if (lineFeed == std::string_view::npos) break;
    input.remove_prefix(lineFeed + 1);
  }
  return commands;
}

// Standard input as a file descriptor holding the bytes.
int bytesAsFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("stdin", MFD_CLOEXEC);
  require(fd >= 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    require(n > 0);
    done += static_cast<size_t>(n);
  }
  require(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

class Run {
 public:
  explicit Run(uint16_t steering) : steering_(steering) {
    recognizer_ = speech_.supportLanguage("en_US");
    speech_.supportLanguage("de_DE", /*available=*/(steering & 1) != 0);
    devices_.setDevices({{7, "mic", "Microphone"}});
    FakeEngineSettings engine;
    engine.startSucceeds = (steering & 2) == 0;
    engine.format = AudioFormat{(steering & 4) ? 16000.0 : 48000.0, 1};
    audio_.setEngineSettings(engine);
    Capture::Hooks hooks;
    hooks.emit = [this](const Json& event) { emitted(event); };
    hooks.exit = [this] { ++exits_; };
    capture_ = std::make_unique<Capture>(Platform{&speech_, &audio_, &devices_, "en_US"}, queue_,
                                         std::move(hooks));
  }

  // Returns how many commands the reader handed on.
  size_t feed(int fd) {
    std::deque<std::function<void()>> work;
    size_t commands = 0;
    CommandSink sink{
        .handle =
            [&](Json command) {
              ++commands;
              work.push_back([this, command] { capture_->handle(command); });
            },
        .terminal =
            [&](std::optional<std::string> code, std::optional<std::string> message) {
              work.push_back([this, code, message] { capture_->terminal(code, message); });
            },
    };
    readCommands(fd, sink);

    // Each posted item runs on the "main thread", and the platform gets a
    // chance to answer in between, as steered.
    int step = 0;
    for (std::function<void()>& item : work) {
      item();
      queue_.runUntilIdle();
      platformActs(step++);
    }
    platformActs(step);
    return commands;
  }

  void check() const {
    require(exits_ == 1);
    require(!lines_.empty());
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::string& line = lines_[i];
      require(!line.empty() && line.back() == '\n');
      require(line.find('\n') == line.size() - 1);
      require(line.find('\r') == std::string::npos);
      Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      require(value.is_object());
      std::string type = value.value("type", "");
      bool last = i + 1 == lines_.size();
      require((type == "error" || type == "end") == last);
    }
    require(linesAtExit_ == lines_.size());
  }

 private:
  void emitted(const Json& event) {
    std::optional<std::string> line = serializeLine(event);
    require(line.has_value());
    require(exits_ == 0);  // nothing after the end
    lines_.push_back(*line);
    linesAtExit_ = lines_.size();
  }

  // The platform's side: permission answers, audio, results.
  void platformActs(int step) {
    bool act = ((steering_ >> 8) >> (step % 8)) & 1;
    if (!act) return;
    speech_.answerAuthorization((steering_ & 8) ? kAuthorizationDenied : kAuthorizationAuthorized);
    queue_.runUntilIdle();
    audio_.answerMicrophone((steering_ & 16) == 0);
    queue_.runUntilIdle();
    for (const std::shared_ptr<FakeAudioEngine>& engine : audio_.engines()) {
      if (!engine->released()) engine->pushBuffers(4, 1024, (steering_ & 32) ? 0.5f : 0.0f);
    }
    queue_.runUntilIdle();
    if (!recognizer_->tasks().empty()) {
      const std::shared_ptr<FakeRecognitionTask>& task = recognizer_->tasks().back();
      switch ((steering_ >> 6) & 3) {
        case 0:
          task->deliverPartial("go forward");
          break;
        case 1:
          task->deliverFinal("go forward ten meters");
          break;
        case 2:
          task->deliverError();
          break;
        default:
          task->deliver(RecognitionResult{"ten", true}, true);
          break;
      }
      queue_.runUntilIdle();
    }
  }

  const uint16_t steering_;
  FakeSpeechService speech_;
  FakeAudioSystem audio_;
  FakeDeviceList devices_;
  std::shared_ptr<FakeSpeechRecognizer> recognizer_;
  MainQueue queue_;
  std::unique_ptr<Capture> capture_;
  std::vector<std::string> lines_;
  size_t linesAtExit_ = 0;
  int exits_ = 0;
};

}  // namespace
}  // namespace halvora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t steering = static_cast<uint16_t>(data[0] | (data[1] << 8));
  int fd = halvora::bytesAsFile(data + 2, size - 2);
  {
    halvora::Run run(steering);
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    halvora::require(run.feed(fd) == halvora::expectedCommands(input));
    run.check();
  }
  close(fd);
  return 0;
}
