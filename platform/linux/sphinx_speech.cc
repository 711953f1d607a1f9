// Speech recognition with CMU PocketSphinx.
//
// Threads and ownership. Each installed model gets one engine for the life of
// the process: a decoder (about 94 MB, 0.5 to 0.8 s to load) and the worker
// thread that owns it, since PocketSphinx is not thread-safe. The engine is
// created with the first recogniser for its model and starts loading at once,
// so that a capture's first audio does not wait for it; audio that arrives
// meanwhile waits in the request. Engines are never destroyed: the process
// exits without tearing down.
//
// A request is a queue of audio shared by the request object (filled on the
// audio thread) and its task (emptied by the worker). A task waits in its
// engine's queue and is recognised on the worker, one task at a time, one
// decoder utterance after another. All handler calls come from the worker,
// under the task's handler lock, which cancel() also takes: once cancel()
// returns, no call starts. The worker holds everything it uses by shared
// pointer, so releasing a request, task or recogniser never waits for it.

#include "platform/linux/sphinx_speech.h"

// TEMPORARY: pocketsphinx.pc names /usr/include/sphinxbase, which Debian does
// not ship, so CMake drops the package's include directories. Until the build
// filters that path out, a build that cannot see the headers gets a service
// that supports no language instead of failing to compile.
#if __has_include(<pocketsphinx.h>)
#define HALVORA_HAVE_POCKETSPHINX 1
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/resampler.h"
#include "platform/linux/sphinx_audio_queue.h"
#include "platform/linux/sphinx_model.h"

namespace halvora {
namespace {

#ifdef HALVORA_HAVE_POCKETSPHINX

// Decoder options, measured on goforward.raw and the librivox clips of
// pocketsphinx-testdata with two seconds of silence between them:
// - No second passes (-fwdflat no -bestpath no): ps_end_utt took 100 to
//   450 ms with them and 1 to 25 ms without; the word error rate was the same
//   (25 % either way). The final result follows the pause at once.
// - Speech threshold 3.0 (default 2.0): cut a false start on the onset of
//   background noise and did not change what was recognised.
// - End of utterance after 0.6 s of silence: reading pauses inside sentences
//   last up to 0.3 s (a 0.3 s setting split the clips mid-sentence, 0.4 s no
//   longer did); 0.6 s keeps twice that margin for dictation's hesitations
//   while the final arrives about 0.6 s after the speaker stops.
const char* const kDecoderOptions[] = {
    "-fwdflat", "no", "-bestpath", "no", "-vad_threshold", "3.0", "-vad_postspeech", "60",
};

// An utterance that runs on without a pause is closed after 20 s of speech.
// Dictation rarely goes that long without a 0.6 s pause; decoding cost and
// memory grow with the utterance (99 s grew the decoder by 43 MB), and the
// speaker sees a final result at least this often.
constexpr size_t kMaxUtteranceSamples = 20 * 16000;

// Samples per decoder call: how often the voice detector and the partial
// hypothesis are looked at (32 ms).
constexpr size_t kPieceSamples = 512;

void silenceDecoderLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

// Audio of one request, shared by the request object and its task.
struct RequestState {
  std::mutex mu;
  std::condition_variable cv;
  SphinxAudioQueue queue;              // GUARDED_BY(mu)
  bool audioEnded = false;             // GUARDED_BY(mu): endAudio(), or the request was released
  bool closed = false;                 // GUARDED_BY(mu): appends are ignored
  bool finishRequested = false;        // GUARDED_BY(mu)
  bool taken = false;                  // GUARDED_BY(mu): a task recognises this request
  std::atomic<bool> cancelled{false};  // written under mu
  std::atomic<bool> reportPartials{true};
};

struct TaskState {
  TaskState(std::shared_ptr<RequestState> r, ResultHandler h)
      : request(std::move(r)), handler(std::move(h)) {}

  // Calls the handler unless the task was cancelled. Worker thread only.
  void deliver(std::optional<RecognitionResult> result, bool error) {
    std::lock_guard<std::recursive_mutex> lock(handlerMu);
    if (cancelled || !handler) return;
    try {
      handler(std::move(result), error);
    } catch (...) {
      // A handler only posts; nothing may escape the worker.
    }
  }

  // Null when the request cannot be recognised (not ours, or already taken).
  const std::shared_ptr<RequestState> request;
  // Recursive so that a handler may cancel its own task.
  std::recursive_mutex handlerMu;
  bool cancelled = false;  // GUARDED_BY(handlerMu)
  ResultHandler handler;   // GUARDED_BY(handlerMu)
};

class SphinxRequest final : public RecognitionRequest {
 public:
  SphinxRequest() : state_(std::make_shared<RequestState>()) {}

  // Nobody can append any more: the task ends as after endAudio().
  ~SphinxRequest() override { endAudio(); }

  void setShouldReportPartialResults(bool report) override { state_->reportPartials = report; }
  // All recognition is on the device.
  void setRequiresOnDeviceRecognition(bool) override {}

  void append(const AudioBuffer& buffer) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->closed) return;
      state_->queue.append(buffer);
    }
    state_->cv.notify_one();
  }

  void endAudio() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->audioEnded = true;
      state_->closed = true;
    }
    state_->cv.notify_one();
  }

  const std::shared_ptr<RequestState>& state() const { return state_; }

 private:
  const std::shared_ptr<RequestState> state_;
};

class SphinxTask final : public RecognitionTask {
 public:
  explicit SphinxTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

  void finish() override {
    RequestState* request = state_->request.get();
    if (request == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(request->mu);
      request->finishRequested = true;
      request->closed = true;
    }
    request->cv.notify_one();
  }

  void cancel() override {
    {
      std::lock_guard<std::recursive_mutex> lock(state_->handlerMu);
      state_->cancelled = true;
    }
    RequestState* request = state_->request.get();
    if (request == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(request->mu);
      request->cancelled = true;
      request->closed = true;
      request->queue.clear();
    }
    request->cv.notify_one();
  }

 private:
  const std::shared_ptr<TaskState> state_;
};

// One task's recognition on the worker: feeds the decoder, reports partial
// results and ends with one final result or one error.
//
// Endpointing: the task's final result comes when the voice detector, having
// heard speech, hears the silence after it. If the decoder then finds no
// words (a cough, a door), that was a false start: the utterance restarts
// silently and the task keeps listening, because a task ends with its first
// final result and an empty one would only make the capture rotate for
// nothing.
class Recognition {
 public:
  Recognition(ps_decoder_t* ps, TaskState& task) : ps_(ps), task_(task), request_(*task.request) {
    samples_.reserve(96000);
    runs_.reserve(4);
    pcm_.reserve(32000);
  }

  ~Recognition() {
    if (inUtterance_) ps_end_utt(ps_);
  }

  void run() {
    if (!startUtterance()) return fail();
    for (;;) {
      bool last = false;
      {
        std::unique_lock<std::mutex> lock(request_.mu);
        request_.cv.wait(lock, [this] {
          return request_.cancelled || !request_.queue.empty() || request_.finishRequested ||
                 request_.audioEnded;
        });
        if (request_.cancelled) return;
        request_.queue.takeAll(samples_, runs_);
        last = request_.finishRequested || request_.audioEnded;
      }
      if (!feedRuns()) return;
      if (last) return finish();
    }
  }

 private:
  // False when the task is over.
  bool feedRuns() {
    size_t at = 0;
    for (const SphinxAudioQueue::Run& run : runs_) {
      if (!resampler_ || resampler_->inputRate() != run.rate) {
        if (resampler_) {
          pcm_.clear();
          resampler_->flush(pcm_);
          if (!feedPcm()) return false;
        }
        resampler_ = std::make_unique<Resampler>(run.rate);
      }
      pcm_.clear();
      resampler_->process(samples_.data() + at, run.count, pcm_);
      at += run.count;
      if (!feedPcm()) return false;
    }
    return true;
  }

  bool feedPcm() {
    for (size_t at = 0; at < pcm_.size(); at += kPieceSamples) {
      if (request_.cancelled) return false;
      size_t count = std::min(kPieceSamples, pcm_.size() - at);
      if (ps_process_raw(ps_, pcm_.data() + at, count, FALSE, FALSE) < 0) return fail(), false;
      bool inSpeech = ps_get_in_speech(ps_) != 0;
      if (inSpeech) heardSpeech_ = true;
      if (heardSpeech_) speechSamples_ += count;
      reportPartial();
      if (heardSpeech_ && (!inSpeech || speechSamples_ >= kMaxUtteranceSamples)) {
        std::string text;
        if (!endUtterance(text)) return fail(), false;
        if (!text.empty()) return deliverFinal(std::move(text)), false;
        if (!startUtterance()) return fail(), false;
      }
    }
    return true;
  }

  void reportPartial() {
    const char* hyp = ps_get_hyp(ps_, nullptr);
    if (hyp == nullptr || *hyp == '\0' || partial_ == hyp) return;
    partial_ = hyp;
    heardWords_ = true;
    if (request_.reportPartials) task_.deliver(RecognitionResult{partial_, false}, false);
  }

  // All audio has been received: decode what is left and end the task with
  // the words heard, or with an error if there never were any. Words a partial
  // result already showed are not taken back if the decoder drops them at the
  // end; and once any were shown, the task heard speech, so an empty final
  // result ends it rather than the "no speech" error.
  void finish() {
    if (resampler_) {
      pcm_.clear();
      resampler_->flush(pcm_);
      if (!feedPcm()) return;
    }
    std::string text;
    if (!endUtterance(text)) return fail();
    if (text.empty()) text = partial_;
    if (text.empty() && !heardWords_) return fail();
    deliverFinal(std::move(text));
  }

  bool startUtterance() {
    if (ps_start_utt(ps_) < 0) return false;
    inUtterance_ = true;
    heardSpeech_ = false;
    speechSamples_ = 0;
    partial_.clear();
    return true;
  }

  bool endUtterance(std::string& text) {
    inUtterance_ = false;
    if (ps_end_utt(ps_) < 0) return false;
    const char* hyp = ps_get_hyp(ps_, nullptr);
    text = hyp != nullptr ? hyp : "";
    return true;
  }

  void deliverFinal(std::string text) {
    task_.deliver(RecognitionResult{std::move(text), true}, false);
  }
  void fail() { task_.deliver(std::nullopt, true); }

  ps_decoder_t* const ps_;
  TaskState& task_;
  RequestState& request_;
  std::vector<float> samples_;
  std::vector<SphinxAudioQueue::Run> runs_;
  std::vector<int16_t> pcm_;
  std::unique_ptr<Resampler> resampler_;
  bool inUtterance_ = false;
  bool heardSpeech_ = false;  // in this decoder utterance
  bool heardWords_ = false;   // in this task
  size_t speechSamples_ = 0;
  std::string partial_;
};

// The decoder of one model and the worker thread that owns it. Lives for the
// rest of the process once created.
class SphinxEngine {
 public:
  static SphinxEngine* forModel(const SphinxModel& model) {
    struct Registry {
      std::mutex mu;
      std::map<std::string, SphinxEngine*> engines;
    };
    static Registry* registry = new Registry;  // never destroyed, like the engines
    std::lock_guard<std::mutex> lock(registry->mu);
    SphinxEngine*& engine = registry->engines[model.folder];
    if (engine == nullptr) engine = new SphinxEngine(model);
    return engine;
  }

  bool failed() const { return failed_; }

  void submit(std::shared_ptr<TaskState> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  explicit SphinxEngine(const SphinxModel& model) : model_(model) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    load();
    for (;;) {
      std::shared_ptr<TaskState> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      recognise(*task);
    }
  }

  void load() {
    std::vector<std::string> args = {"-hmm",  model_.acousticModel, "-lm", model_.languageModel,
                                     "-dict", model_.dictionary};
    args.insert(args.end(), std::begin(kDecoderOptions), std::end(kDecoderOptions));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    cmd_ln_t* config =
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), FALSE);
    if (config != nullptr) ps_ = ps_init(config);
    if (config != nullptr) cmd_ln_free_r(config);  // the decoder keeps its own reference
    failed_ = ps_ == nullptr;
  }

  void recognise(TaskState& task) {
    if (task.request == nullptr || ps_ == nullptr) {
      task.deliver(std::nullopt, true);
    } else if (!task.request->cancelled) {
      Recognition(ps_, task).run();
    }
    // The task is over: later audio is not kept, and the handler (with what it
    // holds) is released here rather than whenever the last owner lets go.
    if (task.request != nullptr) {
      std::lock_guard<std::mutex> lock(task.request->mu);
      task.request->closed = true;
      task.request->queue.clear();
    }
    ResultHandler handler;
    {
      std::lock_guard<std::recursive_mutex> lock(task.handlerMu);
      handler.swap(task.handler);
    }
  }

  const SphinxModel model_;
  std::atomic<bool> failed_{false};
  ps_decoder_t* ps_ = nullptr;  // worker thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TaskState>> tasks_;  // GUARDED_BY(mu_)
};

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  SphinxRecognizer(SphinxModel model, SphinxEngine* engine)
      : model_(std::move(model)), engine_(engine) {}

  bool isAvailable() override { return !engine_->failed() && sphinxModelReadable(model_); }
  bool supportsOnDeviceRecognition() override { return true; }

  std::shared_ptr<RecognitionRequest> makeRequest() override {
    return std::make_shared<SphinxRequest>();
  }

  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override {
    std::shared_ptr<RequestState> state;
    if (auto* ours = dynamic_cast<SphinxRequest*>(request.get())) {
      std::lock_guard<std::mutex> lock(ours->state()->mu);
      if (!ours->state()->taken) {
        ours->state()->taken = true;
        state = ours->state();
      }
    }
    auto task = std::make_shared<TaskState>(std::move(state), std::move(handler));
    engine_->submit(task);
    return std::make_shared<SphinxTask>(std::move(task));
  }

 private:
  const SphinxModel model_;
  SphinxEngine* const engine_;
};

class SphinxSpeechService final : public SpeechService {
 public:
  explicit SphinxSpeechService(std::string modelRoot) : modelRoot_(std::move(modelRoot)) {
    silenceDecoderLog();
  }

  ~SphinxSpeechService() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : completions_) t.join();
  }

  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string& localeIdentifier) override {
    std::optional<SphinxModel> model = findSphinxModel(modelRoot_, localeIdentifier);
    if (!model) return nullptr;
    return std::make_shared<SphinxRecognizer>(*model, SphinxEngine::forModel(*model));
  }

  // Linux has no speech-recognition permission: recognition is local.
  int authorizationStatus() override { return kAuthorizationAuthorized; }

  void requestAuthorization(std::function<void(int status)> completion) override {
    std::lock_guard<std::mutex> lock(mu_);
    completions_.emplace_back([completion = std::move(completion)] {
      try {
        if (completion) completion(kAuthorizationAuthorized);
      } catch (...) {
        // Nothing may escape a thread.
      }
    });
  }

 private:
  const std::string modelRoot_;
  std::mutex mu_;
  std::vector<std::thread> completions_;  // GUARDED_BY(mu_)
};

#else

class SphinxSpeechService final : public SpeechService {
 public:
  explicit SphinxSpeechService(std::string) {}
  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string&) override { return nullptr; }
  int authorizationStatus() override { return kAuthorizationAuthorized; }
  void requestAuthorization(std::function<void(int status)> completion) override {
    std::thread([completion = std::move(completion)] {
      if (completion) completion(kAuthorizationAuthorized);
    }).detach();
  }
};

#endif

}  // namespace

std::unique_ptr<SpeechService> makeSphinxSpeechService(const std::string& modelRoot) {
  return std::make_unique<SphinxSpeechService>(modelRoot);
}

std::unique_ptr<SpeechService> makeSphinxSpeechService() {
  return makeSphinxSpeechService(kSphinxModelRoot);
}

}  // namespace halvora
