#include "platform/linux/sphinx_engine.h"

#include <cerrno>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/sphinx_recognition.h"
#include "platform/linux/sphinx_settings.h"

namespace halvora {

SphinxEngine* SphinxEngine::forModel(const SphinxModel& model) {
  struct Registry {
    std::mutex mu;
    std::map<std::string, SphinxEngine*> engines;
  };
  static Registry* registry = new Registry;  // never destroyed, like the engines
  std::lock_guard<std::mutex> lock(registry->mu);
  SphinxEngine*& engine = registry->engines[model.folder];
  if (engine == nullptr) {
    engine = new SphinxEngine(sphinxLibrary, model, ChannelStore(ChannelStore::defaultFolder()));
  }
  return engine;
}

SphinxEngine::SphinxEngine(std::function<const SphinxLibrary*()> openLibrary, SphinxModel model,
                           ChannelStore store)
    : openLibrary_(std::move(openLibrary)), model_(std::move(model)), store_(std::move(store)) {}

SphinxEngine::~SphinxEngine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
}

bool SphinxEngine::start() {
  std::call_once(started_, [this] {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      lackedResources_ = true;
      failed_ = true;
    }
  });
  return worker_.joinable();
}

void SphinxEngine::submit(std::shared_ptr<TaskState> task) {
  if (!start()) {
    // No worker will ever take it: recognition cannot run, and the task's
    // error comes from here.
    task->recognizer->unavailable = true;
    task->deliver(std::nullopt, true);
    task->releaseHandler();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SphinxEngine::run() {
  load();
  for (;;) {
    std::shared_ptr<TaskState> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    recognise(*task);
  }
}

void SphinxEngine::load() {
  library_ = openLibrary_ ? openLibrary_() : nullptr;
  if (library_ == nullptr) {
    failed_ = true;
    return;
  }
  std::vector<std::string> args = {"-hmm",  model_.acousticModel, "-lm", model_.languageModel,
                                   "-dict", model_.dictionary};
  args.insert(args.end(), std::begin(kDecoderOptions), std::end(kDecoderOptions));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  cmd_ln_t* config = library_->cmd_ln_parse_r(nullptr, library_->ps_args(),
                                              static_cast<int32>(argv.size()), argv.data(), FALSE);
  errno = 0;
  if (config != nullptr) ps_ = library_->ps_init(config);
  // An allocation or a mapping of the model refused by the address space:
  // the machine's limit, not the model, is at fault.
  const bool outOfMemory = errno == ENOMEM;
  // The decoder keeps its own reference.
  if (config != nullptr) library_->cmd_ln_free_r(config);
  lackedResources_ = ps_ == nullptr && outOfMemory;
  failed_ = ps_ == nullptr;
  if (ps_ != nullptr) {
    channel_ = std::make_unique<SphinxChannel>(
        *library_, ps_, store_,
        store_.enabled() ? acousticModelIdentity(model_.acousticModel) : std::string());
  }
}

void SphinxEngine::recognise(TaskState& task) {
  RecognizerState& recognizer = *task.recognizer;
  std::unique_ptr<Carry> carry = std::move(recognizer.carry);
  std::unique_ptr<Carry> next;
  if (ps_ == nullptr) {
    // The model did not load: no task of this engine can ever run.
    recognizer.unavailable = true;
    task.deliver(std::nullopt, true);
  } else if (task.request == nullptr) {
    task.deliver(std::nullopt, true);
  } else if (!task.request->decodingCancelled) {
    next = Recognition(*library_, ps_, *channel_, task).run(std::move(carry));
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
  task.releaseHandler();
}

}  // namespace halvora
