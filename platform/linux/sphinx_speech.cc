// The speech service over PocketSphinx: the recogniser and service objects
// the capture and the probe hold. Making a recogniser loads nothing, not even
// the library (the probe makes one only to ask about it); its engine loads
// the model when the first request or task is made.

#include "platform/linux/sphinx_speech.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/sphinx_engine.h"
#include "platform/linux/sphinx_model_checks.h"
#include "platform/linux/sphinx_request.h"
#include "platform/locale.h"

namespace halvora {
namespace {

// The model's language, from its folder's name ("en-us" -> "en").
std::string languageOf(const SphinxModel& model) {
  const std::string name = model.folder.substr(model.folder.find_last_of('/') + 1);
  std::optional<LocaleKey> key = parseLocaleIdentifier(name);
  return key ? key->language : "";
}

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  SphinxRecognizer(SphinxModel model, SphinxEngine& engine)
      : model_(std::move(model)),
        engine_(engine),
        state_(std::make_shared<RecognizerState>(transcriptFormatterFor(languageOf(model_)),
                                                 unsettledTailFor(languageOf(model_)))) {}

  // Never loads the model: its files look whole, an earlier load, if any,
  // worked, and no task of this recogniser found recognition unable to go on.
  bool isAvailable() override {
    return !state_->unavailable && !engine_.failed() && sphinxModelPlausible(model_);
  }
  bool lackedResources() override { return engine_.lackedResources(); }
  bool supportsOnDeviceRecognition() override { return true; }

  void setInputDeviceUid(const std::string& uid) override {
    {
      std::lock_guard<std::mutex> lock(state_->microphoneMu);
      state_->microphone = uid;
    }
    state_->microphoneChanged = true;
  }

  // The capture makes the first request as soon as it may record: the model
  // loads while the first audio waits in the request.
  std::shared_ptr<RecognitionRequest> makeRequest() override {
    engine_.start();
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
    engine_.submit(task);
    return std::make_shared<SphinxTask>(std::move(task));
  }

 private:
  const SphinxModel model_;
  SphinxEngine& engine_;
  const std::shared_ptr<RecognizerState> state_;
};

class SphinxSpeechService final : public SpeechService {
 public:
  explicit SphinxSpeechService(std::vector<std::string> modelRoots)
      : modelRoots_(std::move(modelRoots)) {}

  ~SphinxSpeechService() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : completions_) t.join();
  }

  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string& localeIdentifier) override {
    std::optional<SphinxModel> model = findSphinxModel(modelRoots_, localeIdentifier);
    if (!model) return nullptr;
    return makeSphinxRecognizer(*model, *SphinxEngine::forModel(*model));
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
  const std::vector<std::string> modelRoots_;
  std::mutex mu_;
  std::vector<std::thread> completions_;  // GUARDED_BY(mu_)
};

}  // namespace

std::shared_ptr<SpeechRecognizer> makeSphinxRecognizer(SphinxModel model, SphinxEngine& engine) {
  return std::make_shared<SphinxRecognizer>(std::move(model), engine);
}

std::unique_ptr<SpeechService> makeSphinxSpeechService(std::vector<std::string> modelRoots) {
  return std::make_unique<SphinxSpeechService>(std::move(modelRoots));
}

std::unique_ptr<SpeechService> makeSphinxSpeechService(const std::string& modelRoot) {
  return makeSphinxSpeechService(std::vector<std::string>{modelRoot});
}

}  // namespace halvora
