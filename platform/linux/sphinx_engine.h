#pragma once

// The decoder of one model and the worker thread that owns it, since
// PocketSphinx is not thread-safe. A decoder takes about 94 MB and 0.5 to
// 0.8 s to load, so the process keeps one engine per installed model for the
// rest of its life; the worker starts and loads the model when the first
// request or task is made for it, which the capture does as soon as the
// permissions are granted. Audio that arrives meanwhile waits in the request.
// Tasks wait in the engine's queue and are recognised one at a time.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/channel_store.h"
#include "platform/linux/sphinx_channel.h"
#include "platform/linux/sphinx_library.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_task_state.h"

namespace halvora {

class SphinxEngine {
 public:
  // The process's engine for the model, made on first use and never
  // destroyed: the process exits without tearing down.
  static SphinxEngine* forModel(const SphinxModel& model);

  // An engine of its own. openLibrary is called on the worker when the model
  // loads; null means the library cannot be used. The engine remembers each
  // microphone's channel in `store` (by default, nowhere). The destructor
  // waits for the worker, so every task must be over by then.
  SphinxEngine(std::function<const SphinxLibrary*()> openLibrary, SphinxModel model,
               ChannelStore store = ChannelStore());
  ~SphinxEngine();
  SphinxEngine(const SphinxEngine&) = delete;
  SphinxEngine& operator=(const SphinxEngine&) = delete;

  // True once loading the model has failed.
  bool failed() const { return failed_; }
  // True once it failed for want of memory or a thread in this process.
  bool lackedResources() const { return lackedResources_; }

  // Starts the worker, which loads the model first; later calls do nothing.
  // False when no thread could be started: the engine has then failed.
  bool start();
  void submit(std::shared_ptr<TaskState> task);

 private:
  void run();
  void load();
  void recognise(TaskState& task);

  const std::function<const SphinxLibrary*()> openLibrary_;
  const SphinxModel model_;
  const ChannelStore store_;
  std::once_flag started_;
  std::thread worker_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> lackedResources_{false};
  const SphinxLibrary* library_ = nullptr;  // worker thread only
  ps_decoder_t* ps_ = nullptr;              // worker thread only
  std::unique_ptr<SphinxChannel> channel_;  // worker thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TaskState>> tasks_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                         // GUARDED_BY(mu_)
};

}  // namespace halvora
