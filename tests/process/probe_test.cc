// The probe mode of the real executable: the capability report for a
// language, with the inputs of the private sound server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "tests/support/sound_server.h"
#include "tests/support/temporary_folder.h"

namespace halvora {
namespace {

using test::ChildProcess;
using test::SilentServer;
using test::SoundServer;

// A hang detector, not a speed goal: the probe's own waits are far shorter.
constexpr std::chrono::seconds kProbeBound(30);

// Runs the probe and returns its one line, parsed; checks that it is the
// only output, that the process exits with status 0, and that standard error
// stays empty.
Json probe(std::vector<std::string> arguments, ChildProcess::Options options = {}) {
  options.arguments = std::move(arguments);
  std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH, options);
  if (!child) return nullptr;
  std::optional<std::string> output = child->readToEnd(kProbeBound);
  EXPECT_TRUE(output.has_value()) << "standard output did not end";
  test::expectCleanExit(*child, kProbeBound);

  const std::string text = output.value_or("");
  EXPECT_TRUE(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1)
      << "not exactly one line: " << text;
  Json report = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << text;
  return report;
}

void expectSixMembers(const Json& report) {
  ASSERT_TRUE(report.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("supported", "available", "language",
                                                    "supportsOnDeviceRecognition", "authorization",
                                                    "devices"));
}

// What the report must say for a language with or without a model.
void expectLanguage(const Json& report, const std::string& language, bool recognised) {
  expectSixMembers(report);
  EXPECT_EQ(report.value("language", Json()), language);
  EXPECT_EQ(report.value("supported", Json()), recognised);
  EXPECT_EQ(report.value("available", Json()), recognised);
  EXPECT_EQ(report.value("supportsOnDeviceRecognition", Json()), recognised);
  // Recognition is local: there is nothing to authorize.
  EXPECT_EQ(report.value("authorization", Json()), "authorized");
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server().ok()) << server().error(); }

  static SoundServer& server() { return SoundServer::shared(); }

  // The server's inputs in its own listing order as the host should see
  // them: every source but the monitors of sinks, by name and description.
  static Json inputsOfTheServer() {
    SoundServer::CommandResult listing = server().pactl({"--format=json", "list", "sources"});
    EXPECT_EQ(listing.status, 0) << listing.output;
    Json sources = Json::parse(listing.output, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(sources.is_array()) << listing.output;
    Json inputs = Json::array();
    if (!sources.is_array()) return inputs;
    for (const Json& source : sources) {
      // pactl names the sink a monitor belongs to under "monitor_source".
      if (source.value("monitor_source", "") != "") continue;
      inputs.push_back(
          {{"id", source.value("name", "")}, {"name", source.value("description", "")}});
    }
    return inputs;
  }
};

// A second input for a scope, after the virtual microphone in the listing.
class ExtraSource {
 public:
  explicit ExtraSource(SoundServer& server) : server_(server) {
    module_ = server_.loadModule("module-null-source",
                                 "source_name=second_mic description=Second_Microphone");
  }
  ~ExtraSource() {
    if (module_) server_.unloadModule(*module_);
  }
  ExtraSource(const ExtraSource&) = delete;
  ExtraSource& operator=(const ExtraSource&) = delete;

  bool ok() const { return module_.has_value(); }

 private:
  SoundServer& server_;
  std::optional<uint32_t> module_;
};

TEST_F(ProbeTest, ReportsTheLanguageAndTheInputs) {
  ExtraSource second(server());
  ASSERT_TRUE(second.ok());
  const Json inputs = inputsOfTheServer();
  const Json expectedInputs = Json::array({
      {{"id", "virtual_mic"}, {"name", "Virtual_Microphone"}},
      {{"id", "second_mic"}, {"name", "Second_Microphone"}},
  });
  // The listing pactl gives is the one expected here; the monitor of the
  // null sink is not an input.
  ASSERT_EQ(inputs, expectedInputs);

  struct Case {
    std::string language;
    bool recognised;
  };
  const std::vector<Case> cases = {
      {"en_US", true},
      {"en-US", true},
      {"en", true},
      {"EN_us", true},
      {"en_US_POSIX", true},
      // Every English speaker gets the US English model.
      {"en_GB", true},
      {"en-AU", true},
      {"en_IN.UTF-8", true},
      {"en_US@posix", true},
      {"fr_FR", false},
      {"xx_XX", false},
      {"zh_CN", false},
      {"../../etc", false},
      // The model's own folder, reached as a path rather than as a language.
      {"en-us/../en-us", false},
      {"/usr/share/pocketsphinx/model/en-us", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    Json report = probe({"--probe", c.language});
    expectLanguage(report, c.language, c.recognised);
    EXPECT_EQ(report.value("devices", Json()), inputs);
  }
}

TEST_F(ProbeTest, WithoutALanguageReportsTheCurrentLocale) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string language;
    bool recognised;
  };
  const std::vector<Case> cases = {
      {{{"LANG", "en_US.UTF-8"}}, "en_US", true},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE", false},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "en_US", true},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, "en_US_POSIX", true},
      {{{"LANG", "en_GB.UTF-8"}}, "en_GB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ChildProcess::Options options;
    options.unsetEnvironment = {"LC_ALL", "LC_MESSAGES", "LANG"};
    options.environment = c.environment;
    expectLanguage(probe({"--probe"}, options), c.language, c.recognised);
  }
}

// Arguments and the locale's environment may hold any bytes: invalid UTF-8
// is repaired (each invalid sequence becomes U+FFFD) and the report is still
// written.
TEST_F(ProbeTest, InvalidUtf8IsRepairedAndTheReportWritten) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string language;
  };
  const std::vector<Case> cases = {
      {"Argument", {"--probe", "en\xFF_US"}, {}, "en" + replacement + "_US"},
      {"TruncatedSequenceInTheArgument", {"--probe", "de_\xE2\x82"}, {}, "de_" + replacement},
      {"Lang", {"--probe"}, {{"LANG", "\xC0xx_XX.UTF-8"}}, replacement + "xx_XX"},
      {"LcAll", {"--probe"}, {{"LC_ALL", "x\xFFx_YY"}}, "x" + replacement + "x_YY"},
      {"LcMessages", {"--probe"}, {{"LC_MESSAGES", "\xF5zz"}}, replacement + "zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess::Options options;
    options.unsetEnvironment = {"LC_ALL", "LC_MESSAGES", "LANG"};
    options.environment = c.environment;
    expectLanguage(probe(c.arguments, options), c.language, false);
  }
}

TEST_F(ProbeTest, ListsNoDevicesWithoutAReachableSoundServer) {
  SilentServer hung;
  ASSERT_TRUE(hung.ok());
  const std::vector<std::pair<const char*, std::string>> servers = {
      {"NoSocket", "unix:" + ::testing::TempDir() + "no-such-socket"},
      {"ServerThatNeverAnswers", hung.pulseServer()},
  };
  for (const auto& [name, pulseServer] : servers) {
    SCOPED_TRACE(name);
    ChildProcess::Options options;
    options.environment = {{"PULSE_SERVER", pulseServer}};
    Json report = probe({"--probe", "en_US"}, options);
    expectLanguage(report, "en_US", true);
    EXPECT_EQ(report.value("devices", Json()), Json::array());
  }
}

// Without /proc (a minimal container), the process still finds the model its
// application folder carries beside it: here a language only that folder has.
TEST(ProbeWithoutProcTest, FindsTheModelBesideTheExecutable) {
  namespace fs = std::filesystem;
  if (std::optional<std::string> why = test::DamagedFile::whyNoMount()) GTEST_SKIP() << *why;
#ifdef HALVORA_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtimes fail without /proc";
#endif
  test::TemporaryFolder app("halvora-app");
  ASSERT_FALSE(app.path().empty()) << app.error();
  const fs::path executable = fs::path(app.path()) / "libexec/halvora/halvora-speech";
  const fs::path model = fs::path(app.path()) / "share/pocketsphinx/model/xx-yy";
  const fs::path system = "/usr/share/pocketsphinx/model/en-us";
  fs::create_directories(executable.parent_path());
  fs::create_directories(model);
  fs::copy_file(HALVORA_SPEECH_PATH, executable);
  fs::create_directory_symlink(system / "en-us", model / "xx-yy");
  fs::create_symlink(system / "en-us.lm.bin", model / "xx-yy.lm.bin");
  fs::create_symlink(system / "cmudict-en-us.dict", model / "cmudict-xx-yy.dict");
  const test::DamagedFile noProc = test::DamagedFile::emptyFolderOver("/proc");

  ChildProcess::Options options = noProc.over(executable.string(), {"--probe", "xx_YY"});
  options.environment = {{"PULSE_SERVER", "unix:" + ::testing::TempDir() + "no-such-socket"}};
  std::unique_ptr<ChildProcess> child = ChildProcess::start(test::DamagedFile::kLauncher, options);
  ASSERT_TRUE(child);
  Json report = Json::parse(child->readToEnd(kProbeBound).value_or(""), nullptr, false);
  test::expectCleanExit(*child, kProbeBound);
  expectLanguage(report, "xx_YY", true);
}

}  // namespace
}  // namespace halvora
