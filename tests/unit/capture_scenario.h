#pragma once

// A capture over the test doubles, driven the way the process drives it. The
// test's thread plays the main thread: it hands commands to the capture,
// releases permission answers, results and buffers (which arrive from threads
// of the doubles' own), and then drains the main queue. Every line the
// capture writes is kept as the exact bytes emit() would write, so tests
// compare whole lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_devices.h"
#include "platform/fake/fake_speech.h"
#include "platform/fake/fake_worker.h"
#include "platform/main_queue.h"
#include "protocol/emit.h"
#include "protocol/messages.h"

namespace halvora {

class CaptureScenario : public testing::Test {
 public:
  static constexpr const char* kLanguage = "en_US";

  CaptureScenario() {
    recognizer = speech.supportLanguage(kLanguage);
    Capture::Hooks hooks;
    hooks.emit = [this](const Json& event) {
      std::optional<std::string> line = serializeLine(event);
      lines.push_back(line ? *line : "<rejected by the JSON writer>");
    };
    hooks.exit = [this] {
      ++exits;
      linesAtExit = lines.size();
    };
    hooks.newTaskId = [this] { return id(++tasksBegun); };
    capture = std::make_unique<Capture>(Platform{&speech, &audio, &devices, kLanguage, &worker},
                                        queue, std::move(hooks));
  }

  void TearDown() override {
    // Whatever was still pending runs now; after the end nothing may follow.
    holdWorker = false;
    settle();
    EXPECT_LE(exits, 1) << "the process would have exited once";
    if (exits == 1) {
      EXPECT_EQ(lines.size(), linesAtExit) << "lines written after the exit";
    }
  }

  // The id the capture gives its n-th task.
  static std::string id(int n) {
    char text[37];
    std::snprintf(text, sizeof(text), "AAAAAAAA-0000-4000-8000-%012d", n);
    return text;
  }

  // Expected lines.
  static std::string line(const Json& event) { return serializeLine(event).value(); }
  static std::string starting() { return line(statusEvent("starting")); }
  static std::string listening(bool onDevice = true) { return line(listeningEvent(onDevice)); }
  static std::string transcribing() { return line(statusEvent("transcribing")); }
  static std::string level(float value) { return line(levelEvent(value)); }
  static std::string partial(int task, int64_t sequence, const std::string& text) {
    return line(utteranceEvent(id(task), sequence, "partial", text));
  }
  static std::string final(int task, int64_t sequence, const std::string& text) {
    return line(utteranceEvent(id(task), sequence, "final", text));
  }
  static std::string error(const std::string& code, const std::string& message) {
    return line(errorEvent(code, message));
  }
  static std::string end() { return line(endEvent()); }
  static Json startCommand() { return {{"type", "start"}, {"language", kLanguage}}; }

  // The main queue drained and, unless the test holds it, the worker too,
  // until neither has anything left.
  void settle() {
    while (queue.runUntilIdle() + (holdWorker ? 0 : worker.runUntilIdle()) > 0) {
    }
  }
  // Runs the worker's oldest item, then what it posted to the main queue.
  void runWorker() {
    ASSERT_TRUE(worker.runNext()) << "nothing waits on the worker";
    queue.runUntilIdle();
  }

  // The command as the reader delivers it: handled, then the queue drained.
  void send(const Json& command) {
    capture->handle(command);
    settle();
  }
  void send(const char* commandText) { send(Json::parse(commandText)); }
  // The command as the reader posts it, not yet run.
  void post(const Json& command) {
    queue.post([this, command] { capture->handle(command); });
  }

  void answerSpeech(int status) {
    ASSERT_TRUE(speech.answerAuthorization(status)) << "no speech authorization was asked";
    settle();
  }
  void answerMicrophone(bool granted) {
    ASSERT_TRUE(audio.answerMicrophone(granted)) << "no microphone access was asked";
    settle();
  }

  // Start, both permissions granted: the capture is listening.
  void startListening(const Json& command = startCommand()) {
    send(command);
    answerSpeech(kAuthorizationAuthorized);
    answerMicrophone(true);
  }
  std::vector<std::string> listeningLines(bool onDevice = true) {
    return {starting(), partial(1, 1, ""), listening(onDevice)};
  }

  FakeAudioEngine& engine() {
    EXPECT_FALSE(audio.engines().empty());
    return *audio.engines().back();
  }
  // The n-th task of the capture, counting from 1 like the ids.
  FakeRecognitionTask& task(int n) {
    EXPECT_GE(recognizer->tasks().size(), static_cast<size_t>(n));
    return *recognizer->tasks().at(n - 1);
  }
  FakeRecognitionRequest& request(int n) {
    EXPECT_GE(recognizer->requests().size(), static_cast<size_t>(n));
    return *recognizer->requests().at(n - 1);
  }

  // Buffers from the audio thread, then their level reports run.
  void push(size_t count, uint32_t frames, float value = 0.0f,
            FakeSampleFormat format = FakeSampleFormat::float32) {
    EXPECT_EQ(engine().pushBuffers(count, frames, value, format), count);
    settle();
  }
  // A result handler call from the platform's thread, then its continuation.
  void deliver(int n, std::optional<RecognitionResult> result, bool error) {
    EXPECT_TRUE(task(n).deliver(std::move(result), error)) << "task " << n << " was cancelled";
    settle();
  }
  void deliverPartial(int n, const std::string& text) {
    deliver(n, RecognitionResult{text, false}, false);
  }
  void deliverFinal(int n, const std::string& text) {
    deliver(n, RecognitionResult{text, true}, false);
  }
  void deliverError(int n) { deliver(n, std::nullopt, true); }

  // The capture ended with these lines, exactly, and exited once after them.
  void expectEndedWith(const std::vector<std::string>& expected) {
    settle();
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(linesAtExit, lines.size());
  }
  // The capture goes on after these lines.
  void expectRunningWith(const std::vector<std::string>& expected) {
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(exits, 0);
  }

  FakeSpeechService speech;
  FakeAudioSystem audio;
  FakeDeviceList devices;
  std::shared_ptr<FakeSpeechRecognizer> recognizer;  // for kLanguage
  MainQueue queue;
  FakeWorker worker;
  // Set, the worker's items wait for runWorker(): what waits on the sound
  // server is pending while the test acts.
  bool holdWorker = false;
  std::vector<std::string> lines;
  int exits = 0;
  size_t linesAtExit = 0;
  int tasksBegun = 0;
  std::unique_ptr<Capture> capture;
};

// Appends lists of lines.
inline std::vector<std::string> operator+(std::vector<std::string> head,
                                          const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace halvora
