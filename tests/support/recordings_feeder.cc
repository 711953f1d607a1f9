#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"

// The feeder: plays what the tests queue into virtual_mic in real time, and
// silence when nothing is queued.

namespace halvora::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kChunk{20};
static_assert(kFrameSamples * 1000 / kRecordingRate == 20);

}  // namespace

void SoundServer::play(const std::vector<int16_t>& samples) {
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  queued_ += samples.size();
}

bool SoundServer::waitUntilPlayed(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return written_ >= queued_ || stopping_; }) &&
         written_ >= queued_;
}

std::optional<size_t> SoundServer::takeChunk(Clock::time_point at,
                                             std::vector<unsigned char>& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_until(lock, at, [this] { return stopping_; })) return std::nullopt;
  const size_t taken = std::min(kFrameSamples, queue_.size() - queueRead_);
  for (size_t i = 0; i < kFrameSamples; ++i) {
    auto sample = static_cast<uint16_t>(i < taken ? queue_[queueRead_ + i] : 0);
    bytes[2 * i] = static_cast<unsigned char>(sample & 0xff);
    bytes[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
  }
  queueRead_ += taken;
  if (queueRead_ == queue_.size()) {
    queue_.clear();
    queueRead_ = 0;
  }
  return taken;
}

// Writes 20 ms to the FIFO every 20 ms of the clock: the pipe source takes
// whatever arrives as soon as it arrives and fills no gaps.
void SoundServer::feed() {
  // A reader that goes away (the source unloaded, the daemon killed) must
  // give EPIPE here, not a signal for the whole test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int fd = -1;
  std::vector<unsigned char> bytes(kFrameSamples * 2);
  auto next = Clock::now();
  while (std::optional<size_t> taken = takeChunk(next, bytes)) {
    if (fd < 0) {
      // PipeWire's player is started once: a lost one stays lost.
      fd = kind_ == Kind::pipeWire ? std::exchange(feedPipe_, -1)
                                   : open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0) {
      // At most PIPE_BUF bytes: written whole or not at all.
      ssize_t written = write(fd, bytes.data(), bytes.size());
      if (written < 0 && errno != EAGAIN) {
        close(fd);
        fd = -1;
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      written_ += *taken;
    }
    changed_.notify_all();
    next += kChunk;
    // After a stall, go on in real time rather than in a burst.
    if (Clock::now() - next > milliseconds(200)) next = Clock::now();
  }
  if (fd >= 0) close(fd);
  // Drop a SIGPIPE left pending on this thread.
  timespec zero{};
  while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace halvora::test
