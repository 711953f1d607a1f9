// Speech recognition with CMU PocketSphinx.
//
// Threads and ownership. Each installed model gets one engine for the life of
// the process: a decoder (about 94 MB, 0.5 to 0.8 s to load) and the worker
// thread that owns it, since PocketSphinx is not thread-safe. Making a
// recogniser loads nothing, not even the library (the probe makes one only
// to ask about it); the worker starts and loads the model when the first
// request or task is made for it, which the capture does as soon as the
// permissions are granted. Audio that arrives meanwhile waits in the
// request. Engines are never destroyed: the process exits without tearing
// down.
//
// A request is a queue of audio shared by the request object (filled on the
// audio thread) and its task (emptied by the worker). A task waits in its
// engine's queue and is recognised on the worker, one task at a time, one
// decoder utterance after another. All handler calls come from the worker,
// under the task's handler lock, which cancel() also takes: once cancel()
// returns, no call starts. The worker holds everything it uses by shared
// pointer, so releasing a request, task or recogniser never waits for it.
//
// A task ends at the speaker's pause, but the audio after the pause is the
// start of the next utterance: it may still be queued behind the decoder, and
// the audio thread goes on filling the old request until the capture swaps in
// the next one. So the worker keeps it (a carry on the recogniser), and the
// same recogniser's next task drains and closes the old request and decodes
// all of it before its own audio. Nothing crosses to another recogniser: each
// start makes its own.

#include "platform/linux/sphinx_speech.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/resampler.h"
#include "platform/linux/sphinx_audio_queue.h"
#include "platform/linux/sphinx_library.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_settings.h"

namespace halvora {
namespace {

// The worker wakes when a whole decoder call's worth of audio is there, not
// for every buffer: a sound server may deliver one every 20 ms. Half a sample
// short, as sums of durations are inexact.
constexpr double kPieceSeconds =
    (static_cast<double>(kPieceSamples) - 0.5) / Resampler::kOutputRate;

// Audio of one request, shared by the request object and its task.
struct RequestState {
  std::mutex mu;
  std::condition_variable cv;
  SphinxAudioQueue queue;        // GUARDED_BY(mu)
  bool audioEnded = false;       // GUARDED_BY(mu): endAudio(), or the request was released
  bool closed = false;           // GUARDED_BY(mu): appends are ignored
  bool finishRequested = false;  // GUARDED_BY(mu)
  bool taken = false;            // GUARDED_BY(mu): a task recognises this request
  // GUARDED_BY(mu): audio the worker holds, too short for a decoder call.
  double heldSeconds = 0;
  std::atomic<bool> cancelled{false};  // written under mu
  std::atomic<bool> reportPartials{true};
};

// Takes no more audio and drops what is queued.
void closeRequest(RequestState& request) {
  std::lock_guard<std::mutex> lock(request.mu);
  request.closed = true;
  request.queue.clear();
}

// The audio after the pause that ended a task, in order: resampled but not
// decoded, taken from the request but not resampled, still in the request.
struct Carry {
  // The ended task's request, filled until the recogniser's next task begins.
  std::shared_ptr<RequestState> request;
  // Its filter holds the samples just before the cut.
  std::unique_ptr<Resampler> resampler;
  std::vector<int16_t> pcm;
  std::vector<float> samples;
  std::vector<SphinxAudioQueue::Run> runs;
};

// What the tasks of one recogniser share. The capture makes a recogniser per
// start, so this is one dictation's state.
struct RecognizerState {
  // Some task of this recogniser delivered words.
  std::atomic<bool> heardWords{false};
  // For this recogniser's next task only. Worker thread only.
  std::unique_ptr<Carry> carry;
};

struct TaskState {
  TaskState(std::shared_ptr<RecognizerState> o, std::shared_ptr<RequestState> r, ResultHandler h)
      : recognizer(std::move(o)), request(std::move(r)), handler(std::move(h)) {}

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

  const std::shared_ptr<RecognizerState> recognizer;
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
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->closed) return;
      state_->queue.append(buffer);
      wake = state_->heldSeconds + state_->queue.seconds() >= kPieceSeconds;
    }
    if (wake) state_->cv.notify_one();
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
  Recognition(const SphinxLibrary& library, ps_decoder_t* ps, TaskState& task)
      : library_(library),
        ps_(ps),
        task_(task),
        request_(*task.request),
        recognizer_(*task.recognizer) {
    samples_.reserve(96000);
    runs_.reserve(4);
    pcm_.reserve(32000);
  }

  ~Recognition() {
    if (inUtterance_) library_.ps_end_utt(ps_);
  }

  // Decodes the carry of the recogniser's previous task, if any, then this
  // task's audio. Returns the carry for the next task when this one ends at a
  // pause.
  std::unique_ptr<Carry> run(std::unique_ptr<Carry> carry) {
    if (carry) takeOver(*carry);
    if (!startUtterance()) {
      fail();
      return nullptr;
    }
    if (!feedPending()) return leftover();
    for (;;) {
      bool last = false;
      {
        std::unique_lock<std::mutex> lock(request_.mu);
        request_.heldSeconds = static_cast<double>(pcm_.size() - pcmAt_) / Resampler::kOutputRate;
        request_.cv.wait(lock, [this] {
          return request_.cancelled ||
                 request_.heldSeconds + request_.queue.seconds() >= kPieceSeconds ||
                 request_.finishRequested || request_.audioEnded;
        });
        if (request_.cancelled) return nullptr;
        request_.queue.takeAll(samples_, runs_);
        last = request_.finishRequested || request_.audioEnded;
      }
      sampleAt_ = 0;
      runAt_ = 0;
      if (!feedPending()) return leftover();
      if (last) {
        finish();
        return nullptr;
      }
    }
  }

 private:
  // The previous task's request gets no more audio once this task has begun:
  // the capture swaps in the new request before it begins the new task. So
  // take what it holds now and close it.
  void takeOver(Carry& carry) {
    std::vector<float> samples;
    std::vector<SphinxAudioQueue::Run> runs;
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(carry.request->mu);
      cancelled = carry.request->cancelled;
      carry.request->queue.takeAll(samples, runs);
      carry.request->closed = true;
    }
    if (cancelled) return;  // abandoned with its task
    resampler_ = std::move(carry.resampler);
    pcm_ = std::move(carry.pcm);
    samples_ = std::move(carry.samples);
    runs_ = std::move(carry.runs);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    runs_.insert(runs_.end(), runs.begin(), runs.end());
  }

  // Decodes what is pending: pcm_ from pcmAt_, then runs_ from runAt_. False
  // when the task is over; what it did not decode is still pending.
  bool feedPending() {
    if (!feedPcm(false)) return false;
    while (runAt_ < runs_.size()) {
      const SphinxAudioQueue::Run run = runs_[runAt_];
      dropDecodedPcm();
      if (resampler_ && resampler_->inputRate() != run.rate) {
        resampler_->flush(pcm_);
        resampler_.reset();
      }
      if (!resampler_) resampler_ = std::make_unique<Resampler>(run.rate);
      resampler_->process(samples_.data() + sampleAt_, run.count, pcm_);
      sampleAt_ += run.count;
      ++runAt_;
      if (!feedPcm(false)) return false;
    }
    return true;
  }

  void dropDecodedPcm() {
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(pcmAt_));
    pcmAt_ = 0;
  }

  // Decodes pcm_ from pcmAt_ in whole pieces; a shorter rest waits for more
  // audio unless `all`. Decoding each 20 ms buffer of a sound server as it
  // came cost about a tenth more CPU in real time than whole pieces (at full
  // speed the size made no difference: many short runs decode colder).
  bool feedPcm(bool all) {
    while (pcmAt_ < pcm_.size()) {
      if (request_.cancelled) return false;
      if (!all && pcm_.size() - pcmAt_ < kPieceSamples) return true;
      const size_t count = std::min(kPieceSamples, pcm_.size() - pcmAt_);
      const int16_t* piece = pcm_.data() + pcmAt_;
      pcmAt_ += count;
      if (library_.ps_process_raw(ps_, piece, count, FALSE, FALSE) < 0) return fail(), false;
      bool inSpeech = library_.ps_get_in_speech(ps_) != 0;
      if (inSpeech) heardSpeech_ = true;
      if (heardSpeech_) speechSamples_ += count;
      reportPartial();
      if (heardSpeech_ && (!inSpeech || speechSamples_ >= kMaxUtteranceSamples)) {
        std::string text;
        if (!endUtterance(text)) return fail(), false;
        if (!text.empty() && finishing()) {
          // The task was asked to finish while the decoder lagged behind: the
          // speaker's last words may follow this pause. Decode to the end and
          // deliver everything in the one final result.
          spoken_ = withSpoken(text);
        } else if (!text.empty()) {
          endedAtPause_ = true;
          deliverFinal(std::move(text));
          return false;
        }
        if (!startUtterance()) return fail(), false;
      }
    }
    return true;
  }

  // What the decoder has not seen of the audio after the pause that ended the
  // task, and the request that may still receive more.
  std::unique_ptr<Carry> leftover() {
    if (!endedAtPause_ || request_.cancelled) return nullptr;
    auto carry = std::make_unique<Carry>();
    carry->request = task_.request;
    carry->resampler = std::move(resampler_);
    carry->pcm.assign(pcm_.begin() + static_cast<std::ptrdiff_t>(pcmAt_), pcm_.end());
    carry->samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(sampleAt_),
                          samples_.end());
    carry->runs.assign(runs_.begin() + static_cast<std::ptrdiff_t>(runAt_), runs_.end());
    return carry;
  }

  void reportPartial() {
    const char* hyp = library_.ps_get_hyp(ps_, nullptr);
    if (hyp == nullptr || *hyp == '\0' || partial_ == hyp) return;
    partial_ = hyp;
    recognizer_.heardWords = true;
    if (request_.reportPartials)
      task_.deliver(RecognitionResult{withSpoken(partial_), false}, false);
  }

  // All audio has been received: decode what is left and end the task with
  // the words heard. Words a partial result already showed are not taken back
  // if the decoder drops them at the end.
  //
  // Finding no words is an error only if the recogniser never heard any. This
  // recogniser closes an utterance at every pause, so someone who spoke,
  // paused and then stopped finishes a task that heard only silence: that
  // dictation worked, and its last task ends with an empty final result.
  void finish() {
    if (resampler_) {
      dropDecodedPcm();
      resampler_->flush(pcm_);
    }
    if (!feedPcm(true)) return;
    std::string text;
    if (!endUtterance(text)) return fail();
    if (text.empty()) text = partial_;
    text = withSpoken(text);
    if (text.empty() && !recognizer_.heardWords) return fail();
    deliverFinal(std::move(text));
  }

  bool finishing() {
    std::lock_guard<std::mutex> lock(request_.mu);
    return request_.finishRequested || request_.audioEnded;
  }

  // text after the words of utterances already closed while finishing.
  std::string withSpoken(const std::string& text) const {
    if (spoken_.empty()) return text;
    if (text.empty()) return spoken_;
    return spoken_ + " " + text;
  }

  bool startUtterance() {
    if (library_.ps_start_utt(ps_) < 0) return false;
    inUtterance_ = true;
    heardSpeech_ = false;
    speechSamples_ = 0;
    partial_.clear();
    return true;
  }

  bool endUtterance(std::string& text) {
    inUtterance_ = false;
    if (library_.ps_end_utt(ps_) < 0) return false;
    const char* hyp = library_.ps_get_hyp(ps_, nullptr);
    text = hyp != nullptr ? hyp : "";
    return true;
  }

  void deliverFinal(std::string text) {
    if (!text.empty()) recognizer_.heardWords = true;
    task_.deliver(RecognitionResult{std::move(text), true}, false);
  }
  void fail() { task_.deliver(std::nullopt, true); }

  const SphinxLibrary& library_;
  ps_decoder_t* const ps_;
  TaskState& task_;
  RequestState& request_;
  RecognizerState& recognizer_;
  // Audio not yet decoded: samples_ from sampleAt_ (runs_ from runAt_) still
  // to be resampled, pcm_ from pcmAt_ resampled.
  std::vector<float> samples_;
  std::vector<SphinxAudioQueue::Run> runs_;
  std::vector<int16_t> pcm_;
  size_t sampleAt_ = 0;
  size_t runAt_ = 0;
  size_t pcmAt_ = 0;
  std::unique_ptr<Resampler> resampler_;
  bool inUtterance_ = false;
  bool heardSpeech_ = false;   // in this decoder utterance
  bool endedAtPause_ = false;  // the task's final came at a pause, not at its end
  size_t speechSamples_ = 0;
  std::string partial_;
  std::string spoken_;  // words of utterances closed at pauses while finishing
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

  // True once loading the model has failed.
  bool failed() const { return failed_; }

  // Starts the worker, which loads the model first; later calls do nothing.
  // False when no thread could be started: the engine has then failed.
  bool start() {
    std::call_once(started_, [this] {
      try {
        std::thread([this] { run(); }).detach();
        workerRuns_ = true;
      } catch (const std::system_error&) {
        failed_ = true;
      }
    });
    return workerRuns_;
  }

  void submit(std::shared_ptr<TaskState> task) {
    if (!start()) {
      // No worker will ever take it: its error comes from here.
      task->deliver(std::nullopt, true);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  explicit SphinxEngine(const SphinxModel& model) : model_(model) {}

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
    library_ = sphinxLibrary();
    if (library_ == nullptr) {
      failed_ = true;
      return;
    }
    std::vector<std::string> args = {"-hmm",  model_.acousticModel, "-lm", model_.languageModel,
                                     "-dict", model_.dictionary};
    args.insert(args.end(), std::begin(kDecoderOptions), std::end(kDecoderOptions));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    cmd_ln_t* config = library_->cmd_ln_parse_r(
        nullptr, library_->ps_args(), static_cast<int32>(argv.size()), argv.data(), FALSE);
    if (config != nullptr) ps_ = library_->ps_init(config);
    // The decoder keeps its own reference.
    if (config != nullptr) library_->cmd_ln_free_r(config);
    failed_ = ps_ == nullptr;
  }

  void recognise(TaskState& task) {
    RecognizerState& recognizer = *task.recognizer;
    std::unique_ptr<Carry> carry = std::move(recognizer.carry);
    std::unique_ptr<Carry> next;
    if (task.request == nullptr || ps_ == nullptr) {
      task.deliver(std::nullopt, true);
    } else if (!task.request->cancelled) {
      next = Recognition(*library_, ps_, task).run(std::move(carry));
    }
    // A carry no recognition took goes with this task.
    if (carry) closeRequest(*carry->request);
    // The task is over: its request stays open only for the next task, and
    // the handler (with what it holds) is released here rather than whenever
    // the last owner lets go.
    if (next) {
      recognizer.carry = std::move(next);
    } else if (task.request != nullptr) {
      closeRequest(*task.request);
    }
    ResultHandler handler;
    {
      std::lock_guard<std::recursive_mutex> lock(task.handlerMu);
      handler.swap(task.handler);
    }
  }

  const SphinxModel model_;
  std::once_flag started_;
  bool workerRuns_ = false;  // written once, inside started_
  std::atomic<bool> failed_{false};
  const SphinxLibrary* library_ = nullptr;  // worker thread only
  ps_decoder_t* ps_ = nullptr;              // worker thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TaskState>> tasks_;  // GUARDED_BY(mu_)
};

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  SphinxRecognizer(SphinxModel model, SphinxEngine* engine)
      : model_(std::move(model)), engine_(engine), state_(std::make_shared<RecognizerState>()) {}

  // Never loads the model: the files are there and an earlier load, if any,
  // worked.
  bool isAvailable() override { return !engine_->failed() && sphinxModelReadable(model_); }
  bool supportsOnDeviceRecognition() override { return true; }

  // The capture makes the first request as soon as it may record: the model
  // loads while the first audio waits in the request.
  std::shared_ptr<RecognitionRequest> makeRequest() override {
    engine_->start();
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
    auto task = std::make_shared<TaskState>(state_, std::move(state), std::move(handler));
    engine_->submit(task);
    return std::make_shared<SphinxTask>(std::move(task));
  }

 private:
  const SphinxModel model_;
  SphinxEngine* const engine_;
  const std::shared_ptr<RecognizerState> state_;
};

class SphinxSpeechService final : public SpeechService {
 public:
  explicit SphinxSpeechService(std::string modelRoot) : modelRoot_(std::move(modelRoot)) {}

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
    auto answer = std::make_shared<std::function<void()>>([completion = std::move(completion)] {
      try {
        if (completion) completion(kAuthorizationAuthorized);
      } catch (...) {
        // Nothing may escape a thread.
      }
    });
    {
      std::lock_guard<std::mutex> lock(mu_);
      try {
        completions_.emplace_back([answer] { (*answer)(); });
        return;
      } catch (const std::system_error&) {
        // No thread to spare: answer on this one, below, outside the lock.
      }
    }
    (*answer)();
  }

 private:
  const std::string modelRoot_;
  std::mutex mu_;
  std::vector<std::thread> completions_;  // GUARDED_BY(mu_)
};

}  // namespace

std::unique_ptr<SpeechService> makeSphinxSpeechService(const std::string& modelRoot) {
  return std::make_unique<SphinxSpeechService>(modelRoot);
}

std::unique_ptr<SpeechService> makeSphinxSpeechService() {
  return makeSphinxSpeechService(kSphinxModelRoot);
}

}  // namespace halvora
