// The real executable with a model that cannot be used: recognition is
// reported as unavailable, never as the user's silence or the microphone;
// and under a limit on its address space, a start fails as the process's own
// failure, never as the sound server's or the microphone's.
//
// Each child runs with one damaged model file in place of the installed one
// (see damaged_file.h); the machine's model is untouched.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_file.h"
#include "tests/support/host_session.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::DamagedFile;
using test::HostSession;
using test::isLast;
using test::isListening;
using test::kEventBound;
using test::kStart;
using test::kStarting;
using test::kStop;
using test::SoundServer;

// Bounds against a hang, not speed goals: loading fails within a second or so.

const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";
const Json kUnavailable = test::errorEvent("network", "系统语音识别当前不可用，请稍后重试");

struct Damage {
  const char* name;
  fs::path file;
  // The damaged contents, from the installed ones.
  std::string (*damage)(const std::string& installed);
};

std::string halved(const std::string& installed) {
  return installed.substr(0, installed.size() / 2);
}
std::string garbage(const std::string&) { return "this is not a model file\n"; }
std::string empty(const std::string&) { return ""; }
// Words in phones the acoustic model lacks: the recogniser would drop them all.
std::string foreignPhones(const std::string&) { return "gehen G EE H EN\nvor F OO R\n"; }

// With the model in place of the installed one, the probe of the language
// says supported but not available.
void expectProbeSaysUnavailable(const DamagedFile& model, const char* language) {
  std::unique_ptr<ChildProcess> probe = ChildProcess::start(
      DamagedFile::kLauncher, model.over(HALVORA_SPEECH_PATH, {"--probe", language}));
  ASSERT_TRUE(probe);
  std::optional<std::string> output = probe->readToEnd(kEventBound);
  test::expectCleanExit(*probe, kEventBound);
  Json report = Json::parse(output.value_or(""), nullptr, false);
  ASSERT_TRUE(report.is_object()) << output.value_or("");
  EXPECT_EQ(report.value("supported", Json()), true);
  EXPECT_EQ(report.value("available", Json()), false);
}

// ...and a start fails before "listening" without touching the microphone.
void expectStartFailsBeforeListening(const DamagedFile& model) {
  std::unique_ptr<HostSession> session =
      HostSession::start(DamagedFile::kLauncher, model.over(HALVORA_SPEECH_PATH, {}));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send(kStart));
  std::vector<Json> events = session->rest(kEventBound);
  EXPECT_EQ(events, (std::vector<Json>{kStarting, kUnavailable})) << session->transcript();
}

// Plainly broken: a cheap look at the files finds it, so the probe says the
// language is supported but not available, and a start fails before
// "listening" without touching the microphone.
class PlainlyBrokenModelTest : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = DamagedFile::whyNoMount()) GTEST_SKIP() << *why;
    ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
  }
};

TEST_P(PlainlyBrokenModelTest, ProbeSaysUnavailableAndAStartFailsBeforeListening) {
  const Damage& d = GetParam();
  DamagedFile damaged(kModel / d.file, d.damage(DamagedFile::read(kModel / d.file)));
  expectProbeSaysUnavailable(damaged, "en_US");
  expectStartFailsBeforeListening(damaged);
}

INSTANTIATE_TEST_SUITE_P(Damage, PlainlyBrokenModelTest,
                         ::testing::Values(Damage{"TruncatedMeans", "en-us/means", halved},
                                           Damage{"GarbageModelDefinition", "en-us/mdef", garbage},
                                           Damage{"GarbageLanguageModel", "en-us.lm.bin", garbage},
                                           Damage{"EmptyDictionary", "cmudict-en-us.dict", empty},
                                           Damage{"DictionaryOfForeignPhones", "cmudict-en-us.dict",
                                                  foreignPhones}),
                         [](const auto& info) { return std::string(info.param.name); });

// A model with a file missing is still the language's model: supported, not
// available, never "not-supported" (which would tell the host the language is
// not offered rather than that the model needs reinstalling).
class IncompleteModelTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = DamagedFile::whyNoMount()) GTEST_SKIP() << *why;
    ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
  }
};

TEST_P(IncompleteModelTest, ProbeSaysUnavailableAndAStartFailsBeforeListening) {
  DamagedFile incomplete = DamagedFile::folderWithout(kModel, GetParam());
  for (const char* language : {"en_US", "en_GB"}) {
    SCOPED_TRACE(language);
    expectProbeSaysUnavailable(incomplete, language);
  }
  expectStartFailsBeforeListening(incomplete);
}

INSTANTIATE_TEST_SUITE_P(Missing, IncompleteModelTest,
                         ::testing::Values("en-us/mdef", "en-us.lm.bin", "cmudict-en-us.dict",
                                           "en-us"),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// A limit on the address space (RLIMIT_AS) the process meets at some point
// of the start: a connection to the sound server maps four of libpulse's
// 64 MiB pools, the model takes its share, and a dictation needs about
// 560 MB in all. Below that the start fails as "unknown", the process's own
// failure: the client library's failed mmap() of the server's pool is no
// server fault. Enough of it, and the dictation works. The sanitizers
// reserve far more than any of these limits.
TEST(AddressSpaceLimitTest, StartFailsAsTheProcessOwnFailureOrTheDictationWorks) {
  if (test::builtWithSanitizer(HALVORA_SPEECH_PATH)) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
  }
  ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
  // Near what a dictation needs, the limit may fall after "listening", on
  // the model's load: still the process's own failure.
  enum class Outcome { failsFirst, failsOrWorks, works };
  struct Case {
    int megabytes;
    Outcome outcome;
  };
  const Case cases[] = {
      {300, Outcome::failsFirst},   {350, Outcome::failsFirst},   {400, Outcome::failsFirst},
      {450, Outcome::failsFirst},   {500, Outcome::failsFirst},   {520, Outcome::failsOrWorks},
      {530, Outcome::failsOrWorks}, {540, Outcome::failsOrWorks}, {552, Outcome::failsOrWorks},
      {700, Outcome::works},        {1000, Outcome::works}};
  const Json failed = test::errorEvent("unknown", "系统语音输入失败，请重试");
  const Json silence = test::errorEvent("no-speech", "未能识别语音，请重试");
  // With a device the start lists the sources twice and binds one: each is
  // an exchange that can meet the limit.
  const Json withDevice = {{"type", "start"}, {"language", "en_US"}, {"deviceId", "virtual_mic"}};
  std::vector<std::pair<Case, Json>> runs;
  for (const Case& c : cases) {
    runs.emplace_back(c, kStart);
    runs.emplace_back(c, withDevice);
  }
  for (const auto& [c, start] : runs) {
    SCOPED_TRACE(std::to_string(c.megabytes) + " MB, " + start.dump());
    ChildProcess::Options options;
    options.arguments = {"-c",
                         "ulimit -v " + std::to_string(c.megabytes * 1024) + " && exec \"$0\"",
                         HALVORA_SPEECH_PATH};
    std::unique_ptr<HostSession> session = HostSession::start("/bin/sh", options);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(start));
    std::optional<Json> event = session->untilOrLast(isListening, kEventBound);
    ASSERT_TRUE(event) << session->transcript();
    if (c.outcome == Outcome::failsFirst) {
      EXPECT_EQ(*event, failed) << session->transcript();
      session->rest(kEventBound);
      continue;
    }
    if (c.outcome == Outcome::failsOrWorks && *event == failed) {
      session->rest(kEventBound);
      continue;
    }
    ASSERT_TRUE(isListening(*event)) << session->transcript();
    // In silence, a working dictation ends as the user's silence; a model
    // that could not load ends as the process's own failure.
    ASSERT_TRUE(session->send(kStop));
    session->rest(kEventBound);
    test::expectOneLastLine(session->events(), session->transcript());
    if (c.outcome == Outcome::failsOrWorks && session->events().back() == failed) continue;
    EXPECT_EQ(session->events().back(), silence) << session->transcript();
  }
}

}  // namespace
}  // namespace halvora
