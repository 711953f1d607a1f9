/*
 * Adds and removes microphones by loading and unloading server modules, and finds them by parsing
 * pactl's short lists. A pipe source also owns a folder for its FIFO and, once play() is called, a
 * thread that writes to it every 20 ms. That thread uses the object's mutex and stop flag, so it
 * is joined before the module is unloaded and the folder deleted.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/server_processes.h"
#include "tests/support/sound_server.h"
#include "tests/support/spawn.h"

// The microphones a test adds to a server beyond virtual_mic: remaps of
// null_out's monitor, and pipe sources it writes to itself.

namespace halvora::test {

namespace fs = std::filesystem;
using namespace server;

std::optional<uint32_t> SoundServer::addMicrophone(const std::string& name,
                                                   const std::string& description) {
  return loadModule("module-remap-source", "master=null_out.monitor source_name=" + name + " " +
                                               server::microphoneProperties(description));
}

bool SoundServer::removeSource(const std::string& name) {
  // The separator after the name keeps "mic" from matching "mic2". The second search covers a name
  // at the end of the argument field, where a tab follows instead of a space.
  std::optional<uint32_t> module = findModule("source_name=" + name + " ");
  if (!module) module = findModule("source_name=" + name + "\t");
  return module && unloadModule(*module);
}

std::optional<uint32_t> SoundServer::findModule(const std::string& needle) {
  CommandResult result = pactl({"list", "short", "modules"});
  if (result.status != 0) return std::nullopt;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) != std::string::npos) return leadingNumber(line);
  }
  return std::nullopt;
}

std::optional<uint32_t> SoundServer::sourceIndex(const std::string& name) {
  CommandResult result = pactl({"list", "short", "sources"});
  if (result.status != 0) return std::nullopt;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string index, sourceName;
    // Compares the whole second field, so asking for "null_out" does not find "null_out.monitor".
    if (std::getline(fields, index, '\t') && std::getline(fields, sourceName, '\t') &&
        sourceName == name) {
      return leadingNumber(index);
    }
  }
  return std::nullopt;
}

PipeSource::PipeSource(SoundServer& server, const std::string& name, const std::string& description,
                       uint32_t rate)
    : server_(server), rate_(rate) {
  // The process id keeps test binaries running side by side apart; within one process the name has
  // to differ.
  folder_ =
      (fs::temp_directory_path() / ("halvora-" + name + "-" + std::to_string(::getpid()))).string();
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
  fifo_ = folder_ + "/mic.fifo";
  module_ = server_.loadModule("module-pipe-source",
                               "source_name=" + name + " file=" + fifo_ +
                                   " format=s16le rate=" + std::to_string(rate_) + " channels=1 " +
                                   server::microphoneProperties(description));
}

PipeSource::~PipeSource() {
  remove();
  stopPlaying();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool PipeSource::play(const std::vector<int16_t>& samples16k) {
  // A joinable player_ means play() has already started a thread; assigning over it would
  // terminate the process.
  if (!module_ || player_.joinable()) return false;
  // Read-write: opening never waits for a reader, and writeAll() waits, with
  // a bound, while the source has not taken what came before.
  int fd = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<int16_t> audio;
  // Source samples advanced per output sample. At 32000 Hz step is 0.5 and the count doubles;
  // output 3 then sits at 1.5, so samples 1 and 2 of 100 and 200 give 150. Past the last sample
  // the value runs towards 0.
  const double step = 16000.0 / rate_;
  const auto count = static_cast<size_t>(static_cast<double>(samples16k.size()) / step);
  audio.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const double at = static_cast<double>(i) * step;
    const auto left = static_cast<size_t>(at);
    const double right = left + 1 < samples16k.size() ? samples16k[left + 1] : 0.0;
    const double value =
        samples16k[left] + (at - static_cast<double>(left)) * (right - samples16k[left]);
    audio.push_back(static_cast<int16_t>(std::lround(value)));
  }
  player_ = std::thread([this, fd, audio = std::move(audio)] {
    const size_t chunk = rate_ / 50;  // 20 ms
    std::vector<int16_t> silence(chunk, 0);
    size_t at = 0;
    auto next = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for the next tick or for stopping_. A timeout gives false and enters the body; next
    // starts at the current time, so the first chunk goes out at once.
    while (!changed_.wait_until(lock, next, [this] { return stopping_; })) {
      const int16_t* data = silence.data();
      size_t taken = chunk;
      if (at < audio.size()) {
        data = audio.data() + at;
        // The last piece may be short: 700 samples in chunks of 320 go out as 320, 320 and 60.
        taken = std::min(chunk, audio.size() - at);
        at += taken;
      }
      // Released during the write, which may last up to a second, so that stopPlaying() can set
      // the flag meanwhile.
      lock.unlock();
      const auto* bytes = reinterpret_cast<const char*>(data);
      if (!writeAll(fd, std::string_view(bytes, taken * sizeof(int16_t)),
                    Clock::now() + std::chrono::seconds(1))) {
        lock.lock();
        break;
      }
      lock.lock();
      // Counted from the previous tick, not from now, so delays do not add up: after a late write
      // the following chunks go out sooner until the pace is regained.
      next += std::chrono::milliseconds(20);
    }
    close(fd);
  });
  return true;
}

void PipeSource::stopPlaying() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (player_.joinable()) player_.join();
}

bool PipeSource::remove() {
  // The writer ends first, so it is not left writing to a FIFO whose source has been unloaded.
  stopPlaying();
  if (!module_) return true;
  const bool removed = server_.unloadModule(*module_);
  // Makes ok() false and keeps the destructor from unloading the same index again.
  module_.reset();
  return removed;
}

}  // namespace halvora::test
