#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/drop_watch.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_connection.h"

namespace halvora {
namespace {

static_assert(std::endian::native == std::endian::little,
              "samples are read from PA_SAMPLE_S16LE as native int16_t");

// What inputFormat() reports when the server cannot be reached. Not a failure
// of the input: the start fails instead, which is the error the user should
// see ("try again" rather than "this microphone has no audio").
constexpr AudioFormat kUnreachableFormat{48000, 1};

// Larger reads are handed to the tap in pieces of at most this many frames,
// so that the sample arrays are allocated once per start.
constexpr uint32_t kMaxTapFrames = 8192;

constexpr uint32_t kDefaultTapFrames = 1024;

// How long a stream on the default source may stay on a source the server
// has removed before capture counts as ended. PulseAudio and PipeWire 0.3
// move it within milliseconds; PipeWire 1.x leaves it ready and silent when
// it has nowhere to go.
constexpr pa_usec_t kMoveGrace = 500 * PA_USEC_PER_MSEC;

// What the server still holds is read in windows of this length (a fragment
// of 1024 frames lasts 64 ms at 16 kHz, 21 ms at 48 kHz), for kDrainTimeout
// at most: the 20 s backlog of a stalled process arrives well within it.
constexpr std::chrono::milliseconds kDrainWindow{50};
constexpr std::chrono::milliseconds kDrainTimeout = kHeldAudioBound;

// How often the loop wakes on its own to look for a stall behind it, and how
// many of those wakes between two timing updates (for the server's read index).
constexpr pa_usec_t kWatchPeriod = 250 * PA_USEC_PER_MSEC;
constexpr int kWakesPerTimingUpdate = 4;

double seconds(pa_usec_t usec) { return static_cast<double>(usec) / PA_USEC_PER_SEC; }

// A record stream on the server's default source, or on the source bound by
// setInputDevice(). Public methods run on one thread at a time (the capture's worker); the
// tap runs on the connection's loop thread, the audio thread.
//
// The stream asks the server for 16-bit mono at the source's rate: the
// server's buffer for a stream is 4 MB at most, which holds 43.7 s of that
// at 48 kHz against 10.9 s of the float stereo desktops record in; what a
// process that is not running for longer loses is gone. The server mixes the
// channels down by averaging them, as the recogniser did; the recogniser
// takes 16-bit samples in the end.
//
// Every exchange of a start shares the start's window with the device list
// and the access check; the window ends once the stream runs or fails.
class PulseAudioEngine final : public AudioEngine {
 public:
  explicit PulseAudioEngine(std::shared_ptr<pulse::StartWindow> window)
      : window_(std::move(window)) {}
  ~PulseAudioEngine() override { stop(); }

  PlatformStatus setInputDevice(uint32_t deviceId) override {
    const auto deadline = window_->exchangeDeadline();
    source_.reset();
    boundSource_.reset();
    if (PlatformStatus connected = connect(deadline); !connected) return connected;
    pulse::LoopLock lock(connection_->loop());
    auto found = pulse::findSource(*connection_, deviceId, deadline);
    if (!found.answered) return PlatformError::serverFailed;
    if (!found.value || found.value->monitor) return PlatformError::deviceRefused;
    boundSource_ = found.value->name;
    source_ = std::move(found.value);
    return Done{};
  }

  AudioFormat inputFormat() override {
    const auto deadline = window_->exchangeDeadline();
    if (!connect(deadline).ok()) return kUnreachableFormat;
    pulse::LoopLock lock(connection_->loop());
    auto found = lookUpSource(deadline);
    if (!found.answered) return kUnreachableFormat;
    source_ = std::move(found.value);
    // With no microphone the server makes a sink's monitor the default
    // source; recording what the speakers play is no input either.
    if (!source_ || source_->monitor) {
      source_.reset();
      return {};
    }
    if (source_->sampleSpec.channels == 0) return {};
    // What the stream delivers: mono at the source's rate.
    return {static_cast<double>(source_->sampleSpec.rate), 1};
  }

  std::string inputDeviceUid() override {
    if (connection_) {
      pulse::LoopLock lock(connection_->loop());
      // A default input goes where the server routes it, which need not be
      // the default source.
      if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        const char* name = pa_stream_get_device_name(stream_);
        if (name != nullptr) return name;
      }
    }
    return source_ ? source_->name : std::string();
  }

  void installTap(uint32_t bufferSize, const AudioFormat& /*format*/, TapBlock block) override {
    // The stream always delivers the source's own format.
    requestedFrames_ = bufferSize == 0 ? kDefaultTapFrames : std::min(bufferSize, kMaxTapFrames);
    std::lock_guard<std::mutex> guard(tapMutex_);
    tap_ = std::move(block);
  }

  void removeTap() override {
    TapBlock removed;
    {
      // Waits for a tap call in progress: the loop thread holds this mutex
      // for the length of each call.
      std::lock_guard<std::mutex> guard(tapMutex_);
      removed = std::move(tap_);
      tap_ = nullptr;
    }
  }

  void setCaptureEndedHandler(CaptureEndedHandler handler) override {
    // The loop thread reads it only while a stream exists, under the loop lock.
    if (connection_) {
      pulse::LoopLock lock(connection_->loop());
      captureEnded_ = std::move(handler);
    } else {
      captureEnded_ = std::move(handler);
    }
  }

  void prepare() override {}

  PlatformStatus start() override {
    if (stream_ != nullptr) return Done{};
    const auto deadline = window_->exchangeDeadline();
    // Whatever comes of it, the start is over.
    struct EndWindow {
      pulse::StartWindow& window;
      ~EndWindow() { window.end(); }
    } endWindow{*window_};
    if (PlatformStatus connected = connect(deadline); !connected) return connected;
    bool started = false;
    PlatformError failure = PlatformError::serverFailed;
    {
      pulse::LoopLock lock(connection_->loop());
      started = openStream(deadline);
      if (!started) {
        closeStream();
        // A stream the server did not refuse may have failed in this process.
        if (pulse::lacksAddressSpace()) failure = PlatformError::lackedResources;
      }
      running_ = started;
    }
    if (!started) {
      connection_.reset();
      return failure;
    }
    return Done{};
  }

  // What the server recorded before the stop is the speaker's: after a stall
  // (a process stopped for 20 s mid-speech) it still held the whole backlog,
  // which closing the stream threw away. The backlog comes in a burst, then
  // audio at the source's pace; so reading goes on, window by window, until a
  // window brings no more than twice its own length of audio, and for
  // kDrainTimeout at most.
  void takeHeldAudio() override {
    if (!connection_) return;
    pulse::LoopLock lock(connection_->loop());
    if (stream_ == nullptr || !running_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const auto until = pulse::Clock::now() + kDrainTimeout;
    const double pace = 2 * rate_ * std::chrono::duration<double>(kDrainWindow).count();
    for (;;) {
      drainedFrames_ = 0;
      // Sleeps the window through, the lock released, while the loop thread reads.
      connection_->waitUntil(std::min(until, pulse::Clock::now() + kDrainWindow),
                             [] { return false; });
      if (static_cast<double>(drainedFrames_) <= pace || pulse::Clock::now() >= until) break;
    }
  }

  void stop() override {
    window_->end();
    if (!connection_) return;
    {
      pulse::LoopLock lock(connection_->loop());
      closeStream();
    }
    // Joins the loop thread: no tap call is running now, and none will follow.
    connection_.reset();
  }

 private:
  // Reuses a connection that is still alive, else opens a new one. A server
  // that refuses this process fails as any other would.
  PlatformStatus connect(pulse::Clock::time_point deadline) {
    if (connection_) {
      bool alive = false;
      {
        pulse::LoopLock lock(connection_->loop());
        alive = connection_->alive();
        if (!alive) closeStream();
      }
      if (alive) return Done{};
      connection_.reset();
    }
    auto opened = pulse::Connection::open(deadline);
    if (!opened) {
      if (opened.error() == PlatformError::lackedResources) return PlatformError::lackedResources;
      return PlatformError::serverFailed;
    }
    connection_ = std::move(opened).value();
    return Done{};
  }

  // REQUIRES: loop lock held.
  pulse::Answer<std::optional<pulse::Source>> lookUpSource(pulse::Clock::time_point deadline) {
    if (boundSource_) return pulse::findSource(*connection_, *boundSource_, deadline);
    return pulse::findDefaultSource(*connection_, deadline);
  }

  // REQUIRES: loop lock held.
  bool openStream(pulse::Clock::time_point deadline) {
    if (!source_) {
      auto found = lookUpSource(deadline);
      if (!found.answered || !found.value || found.value->monitor) return false;
      source_ = std::move(found.value);
    }
    pa_sample_spec sampleSpec = source_->sampleSpec;
    sampleSpec.format = PA_SAMPLE_S16LE;
    sampleSpec.channels = 1;
    if (!pa_sample_spec_valid(&sampleSpec)) return false;
    pa_channel_map map;
    pa_channel_map_init_mono(&map);

    rate_ = sampleSpec.rate;
    samples_.assign(kMaxTapFrames, 0.0f);
    channel_ = samples_.data();

    stream_ = pa_stream_new(connection_->context(), "Speech input", &sampleSpec, &map);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_read_callback(stream_, onStreamRead, this);
    pa_stream_set_moved_callback(stream_, onStreamMoved, this);
    pa_stream_set_suspended_callback(stream_, onStreamSuspended, this);
    watchSources();

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = requestedFrames_ * static_cast<uint32_t>(pa_frame_size(&sampleSpec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (boundSource_) {
      // A device the host chose is never silently replaced by another one.
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    const char* device = boundSource_ ? boundSource_->c_str() : nullptr;
    if (pa_stream_connect_record(stream_, device, &attr, flags) < 0) return false;

    pa_stream* stream = stream_;
    bool settled = connection_->waitUntil(deadline, [stream] {
      pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    watchForDrops(sampleSpec);
    return true;
  }

  // REQUIRES: loop lock held, stream ready.
  void watchForDrops(const pa_sample_spec& sampleSpec) {
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    const double bufferSeconds = granted != nullptr ? static_cast<double>(granted->maxlength) /
                                                          pa_bytes_per_second(&sampleSpec)
                                                    : 0;
    dropWatch_.emplace(rate_, pa_frame_size(&sampleSpec), bufferSeconds);
    dropWatch_->restart(seconds(pa_rtclock_now()));
    wakes_ = 0;
    watchTimer_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + kWatchPeriod,
                                        onWatchTimer, this);
  }

  // REQUIRES: loop lock held. PipeWire 1.x neither fails nor moves a stream
  // whose source is removed: the stream stays ready and records nothing. So
  // the removal itself is watched for, on every server alike.
  void watchSources() {
    pa_context_set_subscribe_callback(connection_->context(), onServerEvent, this);
    pa_operation* operation =
        pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
    if (operation != nullptr) pa_operation_unref(operation);
  }

  // REQUIRES: loop lock held.
  void freeTimer(pa_time_event*& timer) {
    if (timer == nullptr) return;
    pa_threaded_mainloop_get_api(connection_->loop())->time_free(timer);
    timer = nullptr;
  }

  // REQUIRES: loop lock held.
  void closeStream() {
    running_ = false;
    freeTimer(watchTimer_);
    freeTimer(moveTimer_);
    if (connection_) pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    dropWatch_.reset();
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Loop thread. A ready stream that fails (its bound source removed, which
  // PA_STREAM_DONT_MOVE turns into a failure, or the server gone, which fails
  // the context and every stream on it) delivers nothing more: that is the
  // end of capture the handler reports. A stream on the default source that
  // loses it is moved by the server and stays ready. Our own closeStream()
  // clears this callback before it disconnects, so a stop is never reported.
  static void onStreamState(pa_stream* stream, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    engine->connection_->wake();
    // A failure before start() succeeded is start()'s to report.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) engine->reportEnded();
  }

  // Loop thread. A stream on the default source is moved when that source
  // goes away: to another microphone, capture goes on; to a sink's monitor
  // (the server's choice when no microphone is left), it would record what
  // the speakers play, so capture has ended.
  static void onStreamMoved(pa_stream* stream, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    // Another source, another clock and another count on the server.
    if (engine->dropWatch_) engine->dropWatch_->restart(seconds(pa_rtclock_now()));
    if (!engine->running_ || engine->endReported_) return;
    // Cancelled with the connection, which stop() closes before it returns.
    pa_operation* operation = pa_context_get_source_info_by_index(
        engine->connection_->context(), pa_stream_get_device_index(stream), onMovedToSource,
        engine);
    if (operation != nullptr) pa_operation_unref(operation);
  }

  static void onMovedToSource(pa_context* /*context*/, const pa_source_info* info, int eol,
                              void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if (eol != 0 || info == nullptr || engine->stream_ == nullptr) return;
    // Only the source the stream is on now counts: it may have moved again.
    if (info->index != pa_stream_get_device_index(engine->stream_)) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) engine->reportEnded();
  }

  // Loop thread. A source went away: if it is the one the stream records
  // from, a chosen device has ended capture; a stream on the default source
  // is given a moment to be moved, as the server does when another
  // microphone remains.
  static void onServerEvent(pa_context* /*context*/, pa_subscription_event_type_t type,
                            uint32_t index, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) {
      return;
    }
    if (!engine->running_ || engine->stream_ == nullptr ||
        index != pa_stream_get_device_index(engine->stream_)) {
      return;
    }
    if (engine->boundSource_) {
      engine->reportEnded();
      return;
    }
    engine->removedSource_ = index;
    engine->freeTimer(engine->moveTimer_);
    engine->moveTimer_ = pa_context_rttime_new(
        engine->connection_->context(), pa_rtclock_now() + kMoveGrace, onMoveGraceOver, engine);
  }

  // Loop thread: the stream was not moved off the removed source in time.
  static void onMoveGraceOver(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                              const timeval* /*tv*/, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    engine->freeTimer(engine->moveTimer_);
    if (engine->stream_ != nullptr &&
        pa_stream_get_device_index(engine->stream_) == engine->removedSource_) {
      engine->reportEnded();
    }
  }

  // Loop thread. At most once, and only while started.
  void reportEnded(CaptureEnd why = CaptureEnd::deviceLost) {
    if (!running_ || endReported_) return;
    endReported_ = true;
    if (captureEnded_) captureEnded_(why);
  }

  // Loop thread. A suspended source records nothing, which is no loss: the
  // comparison with the clock starts again when it resumes.
  static void onStreamSuspended(pa_stream* stream, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if (engine->dropWatch_ && pa_stream_is_suspended(stream) == 0) {
      engine->dropWatch_->restart(seconds(pa_rtclock_now()));
    }
  }

  // Loop thread, every kWatchPeriod while the stream runs.
  static void onWatchTimer(pa_mainloop_api* /*api*/, pa_time_event* event, const timeval* /*tv*/,
                           void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if (engine->dropWatch_ && engine->dropWatch_->tick(seconds(pa_rtclock_now()))) {
      engine->reportEnded(CaptureEnd::audioLost);
    }
    if (++engine->wakes_ % kWakesPerTimingUpdate == 0 && engine->stream_ != nullptr) {
      pa_operation* operation = pa_stream_update_timing_info(engine->stream_, onTimingInfo, engine);
      if (operation != nullptr) pa_operation_unref(operation);
    }
    pa_context_rttime_restart(engine->connection_->context(), event,
                              pa_rtclock_now() + kWatchPeriod);
  }

  // Loop thread. Cancelled with the stream, which closeStream() disconnects.
  static void onTimingInfo(pa_stream* stream, int success, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    if (success == 0 || stream != engine->stream_ || !engine->dropWatch_) return;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing == nullptr || timing->read_index_corrupt != 0) return;
    if (engine->dropWatch_->serverReadIndex(timing->read_index)) {
      engine->reportEnded(CaptureEnd::audioLost);
    }
  }

  static void onStreamRead(pa_stream* stream, size_t /*bytes*/, void* userdata) {
    auto* engine = static_cast<PulseAudioEngine*>(userdata);
    size_t frames = 0;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t length = 0;
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) break;
      // data is null for a hole in the stream: nothing was recorded there.
      if (data != nullptr) engine->deliver(static_cast<const unsigned char*>(data), length);
      frames += length / sizeof(int16_t);
      pa_stream_drop(stream);
    }
    engine->drainedFrames_ += frames;
    if (engine->dropWatch_ && engine->dropWatch_->read(seconds(pa_rtclock_now()), frames)) {
      engine->reportEnded(CaptureEnd::audioLost);
    }
  }

  // Loop thread: converts into the preallocated array and calls the tap.
  void deliver(const unsigned char* data, size_t length) {
    size_t frames = length / sizeof(int16_t);
    std::lock_guard<std::mutex> guard(tapMutex_);
    while (frames > 0 && tap_) {
      const uint32_t count = static_cast<uint32_t>(std::min<size_t>(frames, kMaxTapFrames));
      for (uint32_t f = 0; f < count; ++f) {
        int16_t sample = 0;
        // memcpy: the server's memory blocks promise no alignment.
        std::memcpy(&sample, data + f * sizeof(int16_t), sizeof(int16_t));
        channel_[f] = static_cast<float>(sample) / 32768.0f;
      }
      AudioBuffer buffer;
      buffer.frameLength = count;
      buffer.channelCount = 1;
      buffer.sampleRate = rate_;
      buffer.floatChannelData = &channel_;
      try {
        tap_(buffer);
      } catch (...) {
        // Nothing may unwind into libpulse's C frames.
      }
      data += count * sizeof(int16_t);
      frames -= count;
    }
  }

  std::shared_ptr<pulse::StartWindow> window_;
  std::unique_ptr<pulse::Connection> connection_;
  std::optional<std::string> boundSource_;  // name of the source bound by id
  std::optional<pulse::Source> source_;     // the source last looked up
  uint32_t requestedFrames_ = kDefaultTapFrames;

  // Set while the loop lock is held, read by the loop thread.
  pa_stream* stream_ = nullptr;
  double rate_ = 0;
  std::vector<float> samples_;
  float* channel_ = nullptr;  // into samples_
  std::optional<DropWatch> dropWatch_;
  pa_time_event* watchTimer_ = nullptr;
  int64_t wakes_ = 0;
  pa_time_event* moveTimer_ = nullptr;  // armed when the default source goes away
  uint32_t removedSource_ = PA_INVALID_INDEX;

  std::mutex tapMutex_;
  TapBlock tap_;  // guarded by tapMutex_

  // Set under the loop lock, read by the loop thread.
  CaptureEndedHandler captureEnded_;
  size_t drainedFrames_ = 0;  // read since takeHeldAudio() last looked
  bool running_ = false;      // start() succeeded on the current stream
  bool endReported_ = false;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  std::unique_ptr<AudioEngine> makeEngine() override {
    return std::make_unique<PulseAudioEngine>(window_);
  }

  // Linux has no microphone permission prompt: the only refusal is the
  // server's own access check. An unreachable server is no refusal (the
  // engine start then fails).
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override {
    auto ask = [completion = std::move(completion), deadline = window_->exchangeDeadline()]() {
      bool refused = false;
      {
        // Nothing of ours outlives the answer.
        auto opened = pulse::Connection::open(deadline);
        refused = opened.error() == PlatformError::accessRefused;
      }
      completion(!refused);
    };
    auto shared = std::make_shared<decltype(ask)>(std::move(ask));
    try {
      std::thread([shared] { (*shared)(); }).detach();
    } catch (const std::system_error&) {
      (*shared)();  // no thread to spare: answer on this one, still bounded
    }
  }

 private:
  std::shared_ptr<pulse::StartWindow> window_ = pulse::StartWindow::shared();
};

}  // namespace

std::unique_ptr<AudioSystem> makePulseAudioSystem() { return std::make_unique<PulseAudioSystem>(); }

}  // namespace halvora
