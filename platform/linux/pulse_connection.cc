#include "platform/linux/pulse_connection.h"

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
  bool failed = false;
};

void onSourceInfo(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  if (eol != 0 || info == nullptr) {
    // eol < 0: the server's refusal, e.g. no source with that index or name.
    query->failed = eol < 0;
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
  answer.answered = finish(connection, operation, deadline, query.done);
  if (answer.answered && !query.failed && !query.found.empty()) {
    answer.value = std::move(query.found.front());
  }
  return answer;
}

struct ServerQuery {
  explicit ServerQuery(Connection* c) : connection(c) {}
  Connection* connection;
  std::string defaultSource;
  bool done = false;
};

void onServerInfo(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  if (info != nullptr && info->default_source_name != nullptr) {
    query->defaultSource = info->default_source_name;
  }
  query->done = true;
  query->connection->wake();
}

bool aThreadCanStart() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<Connection> Connection::open(Clock::time_point deadline, int* error) {
  auto fail = [error](int code) -> std::unique_ptr<Connection> {
    if (error != nullptr) *error = code;
    return nullptr;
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

  int code = PA_OK;
  {
    LoopLock lock(connection->loop_);
    pa_context* context = connection->context_;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      code = pa_context_errno(context);
    } else {
      bool settled = connection->waitUntil(deadline, [context] {
        pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      });
      if (!settled) {
        code = PA_ERR_TIMEOUT;
      } else if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        code = pa_context_errno(context);
        if (code == PA_OK) code = PA_ERR_CONNECTIONREFUSED;
      }
    }
  }
  if (code != PA_OK) return fail(code);
  if (error != nullptr) *error = PA_OK;
  return connection;
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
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
  answer.answered = finish(connection, operation, deadline, query.done) && !query.failed;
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
  if (!finish(connection, operation, deadline, server.done)) return {};
  if (server.defaultSource.empty()) return {true, std::nullopt};
  return findSource(connection, server.defaultSource, deadline);
}

}  // namespace halvora::pulse
