#include "platform/linux/pulse_connection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

namespace halvora::pulse {
namespace {

constexpr const char* kClientName = "halvora-speech";

void signalLoop(pa_context* /*context*/, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

struct Timer {
  explicit Timer(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void onTimer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const timeval* /*tv*/,
             void* userdata) {
  auto* timer = static_cast<Timer*>(userdata);
  timer->expired = true;
  pa_threaded_mainloop_signal(timer->loop, 0);
}

// Collects the replies of one source query. Lives on the caller's stack: the
// operation is cancelled before it goes out of scope.
struct SourceQuery {
  explicit SourceQuery(Connection* c) : connection(c) {}
  Connection* connection;
  std::vector<Source> found;
  bool done = false;
  bool missing = false;  // the server has no such source
  bool failed = false;   // the query failed: nothing is known of the source
};

void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  if (eol != 0 || info == nullptr) {
    if (eol < 0) {
      // Only the server's own "no such entity" says the source is not there:
      // a connection that failed or timed out says nothing of it.
      const int code = pa_context_errno(context);
      query->missing = code == PA_ERR_NOENTITY || code == PA_ERR_INVALID;
      query->failed = !query->missing;
    }
    query->done = true;
    query->connection->wake();
    return;
  }
  Source source;
  source.index = info->index;
  source.name = info->name != nullptr ? info->name : "";
  source.description = info->description != nullptr ? info->description : "";
  source.sampleSpec = info->sample_spec;
  source.channelMap = info->channel_map;
  source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  query->found.push_back(std::move(source));
}

// Waits for an operation whose callbacks set *done; cancels it when the
// deadline passes so that no callback can reach the caller's stack later.
bool finish(Connection& connection, pa_operation* operation, Clock::time_point deadline,
            const bool& done) {
  if (operation == nullptr) return false;
  bool settled = connection.waitUntil(deadline, [&done] { return done; });
  if (!settled) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return settled;
}

Answer<std::optional<Source>> single(Connection& connection, pa_operation* operation,
                                     SourceQuery& query, Clock::time_point deadline) {
  Answer<std::optional<Source>> answer;
  answer.answered = finish(connection, operation, deadline, query.done) && !query.failed;
  if (answer.answered && !query.missing && !query.found.empty()) {
    answer.value = std::move(query.found.front());
  }
  return answer;
}

struct ServerQuery {
  explicit ServerQuery(Connection* c) : connection(c) {}
  Connection* connection;
  std::string defaultSource;
  bool done = false;
  bool failed = false;
};

void onServerInfo(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  // No info: the query failed, which says nothing of the server's sources.
  query->failed = info == nullptr;
  if (info != nullptr && info->default_source_name != nullptr) {
    query->defaultSource = info->default_source_name;
  }
  query->done = true;
  query->connection->wake();
}

// libpulse reports a connection refused at once as PA_ERR_CONNECTIONREFUSED,
// whether no server runs (no socket, or one left behind by a server that
// died: ENOENT, ECONNREFUSED) or a busy one's queue of connections waiting to
// be accepted is full (EAGAIN for its non-blocking connect): twenty
// processes starting together on a server with a hundred sources had 73 to
// 105 attempts refused per run, and 6 or 7 of the twenty starts failed
// without another attempt. So the socket is asked once more, the same way:
// busy, or room again by now, is worth another attempt.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(5);
constexpr auto kLastRetryPause = std::chrono::milliseconds(100);

// The machine id libpulse compares a "{machine id}" entry with: D-Bus's file,
// else the host name.
std::string localMachineId() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    close(fd);
    std::string id(text, n > 0 ? static_cast<size_t>(n) : 0);
    id.erase(std::min(id.find_first_of("\r\n"), id.size()));
    if (!id.empty()) return id;
  }
  char host[256] = {};
  return gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

std::vector<std::string> serverSockets() {
  if (const char* named = std::getenv("PULSE_SERVER"); named != nullptr && *named != '\0') {
    return localServerSockets(named, localMachineId());
  }
  std::vector<std::string> paths;
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime) {
    paths.push_back(std::string(runtime) + "/native");
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg) {
    paths.push_back(std::string(xdg) + "/pulse/native");
  }
  paths.push_back("/run/pulse/native");
  return paths;
}

// Whether a server listens on a socket libpulse would try: it accepts, or its
// backlog is full (EAGAIN), which is a server too busy to accept just now.
bool aServerListens() {
  for (const std::string& path : serverSockets()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int reason = errno;
    close(fd);
    if (result == 0 || reason == EAGAIN) return true;
  }
  return false;
}

bool aThreadCanStart() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Not a PA_ERR_* code: this process could not get what a connection needs.
constexpr int kOutOfResources = -1;

constexpr size_t kConnectionAddressSpace = size_t{4 * 64 + 8} << 20;

// Failures the server itself gives, which no lack of memory explains.
bool serversOwnFailure(int code) {
  return code == PA_ERR_ACCESS || code == PA_ERR_CONNECTIONREFUSED ||
         code == PA_ERR_INVALIDSERVER || code == PA_ERR_TIMEOUT;
}

}  // namespace

bool lacksAddressSpace() {
  void* reserved = mmap(nullptr, kConnectionAddressSpace, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return errno == ENOMEM;
  munmap(reserved, kConnectionAddressSpace);
  return false;
}

std::shared_ptr<StartWindow> StartWindow::shared() {
  static std::mutex mutex;
  static std::weak_ptr<StartWindow> current;
  std::lock_guard<std::mutex> guard(mutex);
  std::shared_ptr<StartWindow> window = current.lock();
  if (!window) {
    window = std::make_shared<StartWindow>();
    current = window;
  }
  return window;
}

Clock::time_point StartWindow::exchangeDeadline() {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> guard(mutex_);
  if (!deadline_) deadline_ = now + kStartBound;
  return std::min(*deadline_, now + kQueryTimeout);
}

void StartWindow::end() {
  std::lock_guard<std::mutex> guard(mutex_);
  deadline_.reset();
}

std::vector<std::string> localServerSockets(std::string_view pulseServer,
                                            std::string_view machineId) {
  std::vector<std::string> paths;
  std::istringstream entries{std::string(pulseServer)};
  std::string entry;
  while (entries >> entry) {
    // "{machine id}" keeps an entry to that one machine; libpulse skips it
    // elsewhere, and so must the retry, or another machine's socket path
    // would be taken for a busy local server.
    if (entry.starts_with('{')) {
      const size_t close = entry.find('}');
      if (close == std::string::npos || machineId.empty() ||
          std::string_view(entry).substr(1, close - 1) != machineId) {
        continue;
      }
      entry.erase(0, close + 1);
    }
    if (entry.starts_with("unix:")) entry.erase(0, 5);
    if (entry.starts_with('/')) paths.push_back(entry);
  }
  return paths;
}

namespace {

// The one place a connection's failure becomes a PlatformError.
PlatformError connectionError(int code) {
  if (code == kOutOfResources) return PlatformError::lackedResources;
  if (code == PA_ERR_ACCESS) return PlatformError::accessRefused;
  return PlatformError::serverFailed;
}

}  // namespace

PlatformResult<std::unique_ptr<Connection>> Connection::open(Clock::time_point deadline) {
  auto fail = [](int code) -> PlatformResult<std::unique_ptr<Connection>> {
    return connectionError(code);
  };
  // libpulse 16 takes pthread_create's error (a positive number) for
  // success: where no thread can start (the thread limit, no memory for a
  // stack), its loop "starts" without a thread and the connection only times
  // out, as though the server were at fault. So whether a thread can start
  // is asked first.
  if (!aThreadCanStart()) return fail(kOutOfResources);
  std::unique_ptr<Connection> connection(new Connection);
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return fail(kOutOfResources);
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), kClientName);
  if (connection->context_ == nullptr) return fail(kOutOfResources);
  pa_context_set_state_callback(connection->context_, signalLoop, connection->loop_);
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return fail(kOutOfResources);

  // A refusal is asked again only while the server is there but busy (see
  // aServerListens()), pausing a little longer each time, until the deadline.
  auto pause = kFirstRetryPause;
  for (;;) {
    const int code = connection->connect(deadline);
    if (code == PA_OK) break;
    if (!serversOwnFailure(code) && lacksAddressSpace()) return fail(kOutOfResources);
    if (code != PA_ERR_CONNECTIONREFUSED || Clock::now() + pause >= deadline || !aServerListens()) {
      return fail(code);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLastRetryPause);
    LoopLock lock(connection->loop_);
    // A context that failed cannot connect again.
    connection->dropContext();
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), kClientName);
    if (connection->context_ == nullptr) return fail(kOutOfResources);
    pa_context_set_state_callback(connection->context_, signalLoop, connection->loop_);
  }
  return connection;
}

int Connection::connect(Clock::time_point deadline) {
  LoopLock lock(loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return pa_context_errno(context_);
  }
  pa_context* context = context_;
  bool settled = waitUntil(deadline, [context] {
    pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return PA_ERR_TIMEOUT;
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return PA_OK;
  const int code = pa_context_errno(context_);
  return code == PA_OK ? PA_ERR_CONNECTIONREFUSED : code;
}

void Connection::dropContext() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    LoopLock lock(loop_);
    dropContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Connection::alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

bool Connection::waitUntil(Clock::time_point deadline, const std::function<bool()>& settled) {
  auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (remaining.count() <= 0 || !alive()) return settled();
  Timer timer(loop_);
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(remaining.count()), onTimer, &timer);
  // Without our timer the wait could be unbounded: give up rather than risk it.
  if (event == nullptr) return settled();
  while (!settled() && !timer.expired && alive()) pa_threaded_mainloop_wait(loop_);
  pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return settled();
}

Answer<std::vector<Source>> listSources(Connection& connection, Clock::time_point deadline) {
  SourceQuery query(&connection);
  pa_operation* operation =
      pa_context_get_source_info_list(connection.context(), onSourceInfo, &query);
  Answer<std::vector<Source>> answer;
  answer.answered =
      finish(connection, operation, deadline, query.done) && !query.failed && !query.missing;
  if (answer.answered) answer.value = std::move(query.found);
  return answer;
}

Answer<std::optional<Source>> findSource(Connection& connection, uint32_t index,
                                         Clock::time_point deadline) {
  // The server reads the invalid index as "the default source".
  if (index == PA_INVALID_INDEX) return {true, std::nullopt};
  SourceQuery query(&connection);
  pa_operation* operation =
      pa_context_get_source_info_by_index(connection.context(), index, onSourceInfo, &query);
  return single(connection, operation, query, deadline);
}

Answer<std::optional<Source>> findSource(Connection& connection, const std::string& name,
                                         Clock::time_point deadline) {
  SourceQuery query(&connection);
  pa_operation* operation =
      pa_context_get_source_info_by_name(connection.context(), name.c_str(), onSourceInfo, &query);
  return single(connection, operation, query, deadline);
}

Answer<std::optional<Source>> findDefaultSource(Connection& connection,
                                                Clock::time_point deadline) {
  ServerQuery server(&connection);
  pa_operation* operation = pa_context_get_server_info(connection.context(), onServerInfo, &server);
  if (!finish(connection, operation, deadline, server.done) || server.failed) return {};
  if (server.defaultSource.empty()) return {true, std::nullopt};
  return findSource(connection, server.defaultSource, deadline);
}

}  // namespace halvora::pulse
