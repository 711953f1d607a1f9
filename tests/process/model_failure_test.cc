// The real executable with a model that cannot be used: recognition is
// reported as unavailable, never as the user's silence or the microphone.
//
// The product has no setting for where its models are, so each child runs in
// a mount namespace of its own with one damaged file bind-mounted over the
// installed one (the tests run as root); the machine's model is untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/host_session.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::HostSession;
using test::SoundServer;

// Bounds against a hang, not speed goals: loading fails within a second or so.
constexpr std::chrono::milliseconds kBound = 60s;

const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";
const Json kStart = {{"type", "start"}, {"language", "en_US"}};
const Json kStarting = {{"type", "status"}, {"phase", "starting"}};
const Json kListening = {{"type", "status"}, {"phase", "listening"}, {"onDevice", true}};
const Json kUnavailable = test::errorEvent("network", "系统语音识别当前不可用，请稍后重试");

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One damaged model file, in a folder of its own, removed afterwards.
class DamagedFile {
 public:
  DamagedFile(const fs::path& installed, const std::string& contents) : installed_(installed) {
    char pattern[] = "/tmp/halvora-damaged-XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    folder_ = pattern;
    std::ofstream(copy(), std::ios::binary) << contents;
  }
  ~DamagedFile() { fs::remove_all(folder_); }

  fs::path copy() const { return folder_ / installed_.filename(); }

  // The executable, run with the damaged copy in place of the installed file.
  ChildProcess::Options over(std::vector<std::string> arguments) const {
    ChildProcess::Options options;
    options.arguments = {"--mount",
                         "--propagation",
                         "private",
                         "sh",
                         "-c",
                         "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                         "sh",
                         copy().string(),
                         installed_.string(),
                         HALVORA_SPEECH_PATH};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
  }

 private:
  fs::path installed_;
  fs::path folder_;
};

constexpr const char* kUnshare = "/usr/bin/unshare";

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

// Plainly broken: a cheap look at the files finds it, so the probe says the
// language is supported but not available, and a start fails before
// "listening" without touching the microphone.
class PlainlyBrokenModelTest : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
  }
};

TEST_P(PlainlyBrokenModelTest, ProbeSaysUnavailableAndAStartFailsBeforeListening) {
  const Damage& d = GetParam();
  DamagedFile damaged(kModel / d.file, d.damage(readFile(kModel / d.file)));

  std::unique_ptr<ChildProcess> probe =
      ChildProcess::start(kUnshare, damaged.over({"--probe", "en_US"}));
  ASSERT_TRUE(probe);
  std::optional<std::string> output = probe->readToEnd(kBound);
  test::expectCleanExit(*probe, kBound);
  Json report = Json::parse(output.value_or(""), nullptr, false);
  ASSERT_TRUE(report.is_object()) << output.value_or("");
  EXPECT_EQ(report.value("supported", Json()), true);
  EXPECT_EQ(report.value("available", Json()), false);

  std::unique_ptr<HostSession> session = HostSession::start(kUnshare, damaged.over({}));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send(kStart));
  std::vector<Json> events = session->rest(kBound);
  EXPECT_EQ(events, (std::vector<Json>{kStarting, kUnavailable})) << session->transcript();
}

INSTANTIATE_TEST_SUITE_P(Damage, PlainlyBrokenModelTest,
                         ::testing::Values(Damage{"TruncatedMeans", "en-us/means", halved},
                                           Damage{"GarbageModelDefinition", "en-us/mdef", garbage},
                                           Damage{"GarbageLanguageModel", "en-us.lm.bin", garbage},
                                           Damage{"EmptyDictionary", "cmudict-en-us.dict", empty}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora
