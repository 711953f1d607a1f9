/*
 * Relays bytes between clients and a real sound server, holding back the server's frames. The
 * constructor sets up the folder, the client configuration, the listening socket and a wake pipe,
 * then starts one thread in run(), which alone owns the connections. Client bytes are forwarded as
 * they come, while server bytes are gathered into whole frames, stamped with a due time and
 * queued. The test thread shares only the atomic frame count with the running loop, and ends it
 * through the wake pipe.
 */
#include "tests/support/late_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <vector>

#include "tests/support/server_processes.h"

namespace halvora::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDescriptorSize = 20;
constexpr uint32_t kPacketChannel = 0xFFFFFFFF;

// False when the path and its terminating null do not fit in sun_path, so a long temporary folder
// name is refused rather than cut short.
bool addressOf(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes everything, waiting while the peer's buffer is full. False when the
// peer has gone.
bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

struct Frame {
  Clock::time_point due;
  std::string bytes;
};

// One client and its connection to the real server.
struct Pair {
  int client = -1;
  int server = -1;
  std::string fromServer;     // bytes of a frame not yet whole
  std::deque<Frame> pending;  // whole frames, in order, each with its time

  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

}  // namespace

// The socket functions need a bare path, so "unix:/run/native" is kept as "/run/native". Each
// early return leaves listener_ at -1, which makes ok() false, and starts no thread.
LateServer::LateServer(const std::string& target, Options options)
    : target_(target.starts_with("unix:") ? target.substr(5) : target), options_(options) {
  folder_ = server::makeFolder("halvora-late");
  if (folder_.empty()) return;
  clientConfig_ = folder_ + "/client.conf";
  if (!server::writeFile(clientConfig_, "enable-shm = no\nautospawn = no\n", 0644)) return;
  const std::string path = folder_ + "/native";
  sockaddr_un address;
  if (!addressOf(path, address)) return;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 64) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  listener_ = fd;
  pulseServer_ = "unix:" + path;
  // Started last, because run() reads listener_ and wake_ without a lock.
  thread_ = std::thread([this] { run(); });
}

LateServer::~LateServer() {
  // The thread is joined before the descriptors are closed, since run() polls them until it
  // returns. Its list of pairs goes with it, which closes the connections.
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

EnvironmentSettings LateServer::environment() const {
  return {{"PULSE_SERVER", pulseServer_}, {"PULSE_CLIENTCONFIG", clientConfig_}};
}

void LateServer::run() {
  // A list keeps each pair at a fixed address while others come and go, which the pointers in
  // owners and closed depend on.
  std::list<Pair> pairs;
  int passed = 0;
  // With answers at 3, the third frame sent brings passed to 3 and nothing more goes out on any
  // connection, though client bytes still reach the server.
  auto mayPass = [&] { return !options_.answers || passed < *options_.answers; };
  for (;;) {
    std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<Pair*> owners{nullptr, nullptr};
    std::optional<Clock::time_point> next;
    for (Pair& pair : pairs) {
      polled.push_back({pair.client, POLLIN, 0});
      owners.push_back(&pair);
      polled.push_back({pair.server, POLLIN, 0});
      owners.push_back(&pair);
      // The delay is the same for every frame, so the front of each queue is its earliest. Once
      // the limit is reached next stays empty and poll waits without a timeout; an overdue frame
      // that may not pass would otherwise make the loop spin.
      if (!pair.pending.empty() && mayPass() && (!next || pair.pending.front().due < *next)) {
        next = pair.pending.front().due;
      }
    }
    const int timeout = next ? remainingMilliseconds(*next) : -1;
    const int ready = poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && polled[0].revents != 0) return;

    std::vector<Pair*> closed;
    if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        Pair& pair = pairs.emplace_back();
        pair.client = client;
        pair.server = connectTo(target_);
        if (pair.server < 0) closed.push_back(&pair);
      }
    }
    char buffer[65536];
    // Entries 0 and 1 are the wake pipe and the listener. A pair accepted just above has no entry
    // yet and is first read in the next round.
    for (size_t i = 2; ready > 0 && i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Pair* pair = owners[i];
      const ssize_t got = recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        closed.push_back(pair);
        continue;
      }
      if (polled[i].fd == pair->client) {
        if (!sendAll(pair->server, buffer, static_cast<size_t>(got))) closed.push_back(pair);
        continue;
      }
      pair->fromServer.append(buffer, static_cast<size_t>(got));
      // One read may end inside a frame or span several. With a length word of 16 a frame is 36
      // bytes, so 50 buffered bytes give one frame and leave 14 for the next read.
      while (pair->fromServer.size() >= kDescriptorSize) {
        uint32_t length = 0;
        uint32_t channel = 0;
        std::memcpy(&length, pair->fromServer.data(), sizeof length);
        std::memcpy(&channel, pair->fromServer.data() + sizeof length, sizeof channel);
        const size_t whole = kDescriptorSize + ntohl(length);
        if (pair->fromServer.size() < whole) break;
        // A packet travels on channel -1; audio on its stream's channel.
        if (ntohl(channel) != kPacketChannel) audioSeen_.store(true);
        // Counted on arrival, before any delay or limit. The first audio frame on any connection
        // ends the count for all of them, and is not counted itself.
        if (!audioSeen_.load()) beforeAudio_.fetch_add(1);
        pair->pending.push_back({Clock::now() + options_.delay, pair->fromServer.substr(0, whole)});
        pair->fromServer.erase(0, whole);
      }
    }
    // Due frames go out in order, each connection's after its earlier ones.
    const auto now = Clock::now();
    for (Pair& pair : pairs) {
      while (!pair.pending.empty() && pair.pending.front().due <= now && mayPass()) {
        const std::string& bytes = pair.pending.front().bytes;
        if (!sendAll(pair.client, bytes.data(), bytes.size())) {
          closed.push_back(&pair);
          break;
        }
        pair.pending.pop_front();
        ++passed;
      }
    }
    // Removal waits until no loop is using the pairs. A pair may be listed twice, which is
    // harmless as only membership is tested; its unsent frames are dropped with it.
    pairs.remove_if([&closed](const Pair& pair) {
      for (const Pair* gone : closed) {
        if (gone == &pair) return true;
      }
      return false;
    });
  }
}

ScopedLateServer::ScopedLateServer(const LateServer& server) {
  for (const auto& [name, value] : server.environment()) {
    // The old value is copied before setenv replaces it. A variable that was not set is remembered
    // apart, so that the destructor unsets it rather than leaving it empty.
    if (const char* previous = std::getenv(name.c_str())) {
      previous_.emplace_back(name, previous);
    } else {
      unset_.push_back(name);
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedLateServer::~ScopedLateServer() {
  for (const auto& [name, value] : previous_) setenv(name.c_str(), value.c_str(), 1);
  for (const std::string& name : unset_) unsetenv(name.c_str());
}

}  // namespace halvora::test
