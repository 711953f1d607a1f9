// The Linux platform on a machine that cannot start another thread (the
// process or user limit reached): every place that starts one must still
// answer, so the capture ends with an error line instead of the process
// dying of an exception.
//
// A seccomp filter on one test thread refuses it (and the threads it would
// start) new threads, as the kernel does at the limit: clone() with
// CLONE_THREAD fails with EAGAIN (clone3() looks unsupported, so the C
// library falls back to clone()). The filter ends with its thread.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_speech.h"
#include "tests/support/sound_server.h"

// Built with a sanitizer whose own bookkeeping fails on a refused
// client-library thread: ThreadSanitizer (GCC says so with a macro, clang with
// a feature test), and clang's AddressSanitizer from clang 17 on.
#if defined(__SANITIZE_THREAD__)
#define HALVORA_SANITIZER_LOSES_REFUSED_THREADS
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVORA_SANITIZER_LOSES_REFUSED_THREADS
#elif __has_feature(address_sanitizer) && defined(__clang_major__) && __clang_major__ >= 17
#define HALVORA_SANITIZER_LOSES_REFUSED_THREADS
#endif
#endif

namespace halvora {
namespace {

bool refuseNewThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      // The flags' low word.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs body on a thread that cannot start threads.
void withoutNewThreads(const std::function<void()>& body) {
  std::thread([&body] {
    ASSERT_TRUE(refuseNewThreads()) << "seccomp: " << std::strerror(errno);
    // The filter itself is checked: a thread really cannot start here.
    bool refused = false;
    try {
      std::thread([] {}).join();
    } catch (const std::system_error&) {
      refused = true;
    }
    ASSERT_TRUE(refused) << "a thread still started";
    body();
  }).join();
}

// A model root of its own, so that this test's decoder engine is a fresh
// one whatever other tests of the process started.
class ThreadRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("halvora-threads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    std::filesystem::create_directory_symlink(std::string(kSphinxModelRoot) + "/en-us",
                                              root_ / "en-us");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(ThreadRefusal, AuthorizationIsStillAnswered) {
  std::unique_ptr<SpeechService> speech = makeSphinxSpeechService(root_.string());
  std::optional<int> status;
  withoutNewThreads(
      [&] { speech->requestAuthorization([&status](int answer) { status = answer; }); });
  EXPECT_EQ(status, kAuthorizationAuthorized);
}

TEST_F(ThreadRefusal, MicrophoneAccessIsStillAnswered) {
#if defined(HALVORA_SANITIZER_LOSES_REFUSED_THREADS)
  // The client library's refused loop thread trips the sanitizer's own
  // bookkeeping (a failed internal check in its pthread_join), not ours.
  // The address build of older clang, and the plain build, still run it.
  GTEST_SKIP() << "this sanitizer cannot follow a refused client-library thread";
#endif
  std::unique_ptr<AudioSystem> audio = makePulseAudioSystem();
  bool answered = false;
  withoutNewThreads(
      [&] { audio->requestMicrophoneAccess([&answered](bool) { answered = true; }); });
  EXPECT_TRUE(answered);
}

// An engine whose client-library thread cannot start says so: the capture
// then blames the machine, not the sound server.
TEST_F(ThreadRefusal, EngineStartSaysItLackedResources) {
#if defined(HALVORA_THREAD_SANITIZER)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a refused client-library thread";
#endif
  std::unique_ptr<AudioSystem> audio = makePulseAudioSystem();
  std::unique_ptr<AudioEngine> engine = audio->makeEngine();
  std::optional<PlatformError> error;
  withoutNewThreads([&] { error = engine->start().error(); });
  EXPECT_EQ(error, PlatformError::lackedResources);
  // With threads to spare, a failure (here: no sound server) is not that.
  test::ScopedPulseServer nowhere("unix:" + ::testing::TempDir() + "no-such-socket");
  error = engine->start().error();
  EXPECT_TRUE(error);
  EXPECT_NE(error, PlatformError::lackedResources);
}

// Without a decoder worker (which would also load the model) the task ends
// with an error, and the recogniser says it is unavailable from then on.
TEST_F(ThreadRefusal, RecognitionEndsWithAnError) {
  std::unique_ptr<SpeechService> speech = makeSphinxSpeechService(root_.string());
  std::shared_ptr<SpeechRecognizer> recognizer = speech->makeRecognizer("en_US");
  ASSERT_NE(recognizer, nullptr);
  int errors = 0;
  int results = 0;
  std::shared_ptr<RecognitionTask> task;
  withoutNewThreads([&] {
    std::shared_ptr<RecognitionRequest> request = recognizer->makeRequest();
    task = recognizer->recognitionTask(request,
                                       [&](std::optional<RecognitionResult> result, bool error) {
                                         if (result) ++results;
                                         if (error) ++errors;
                                       });
  });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(results, 0);
  EXPECT_FALSE(recognizer->isAvailable());
  task->cancel();
}

}  // namespace
}  // namespace halvora
