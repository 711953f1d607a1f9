// What the recogniser remembers of a microphone: a file that is not exactly
// what save() writes for this microphone and model is never believed, and
// saving never fails loudly.

#include "platform/linux/channel_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace halvora {
namespace {

// The id and the model text both end up in the saved file, where the damage cases below find and
// alter parts of them.
const std::string kMicrophone = "alsa_input.usb-Blue_Yeti-00.analog-stereo";
const std::string kModel = "/usr/share/pocketsphinx/model/en-us/en-us mdef:1:2";
// Thirteen values, each exact in binary, so a round trip can be compared with ==. The damage cases
// search the file for 38.5 and -3.25 as text, so changing either here means changing them there.
constexpr CepstralMeans kMeans{38.5f, -3.25f, 0.5f, 4, 2, -3, -1, -2, -4, -2, -5, -1, 1};

// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text can be read back on the
// next line.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Changes the first match only. A missing match fails the test, since otherwise a damage case
// could leave the file whole without anyone noticing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A file as save() wrote it, altered; load() must find nothing.
struct DamageCase {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::function<std::string(const std::string& saved)> damage;
};

class ChannelStoreDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ChannelStoreDamageTest, IsIgnored) {
  test::TemporaryFolder folder;
  ChannelStore store(folder.path());
  ASSERT_TRUE(store.save(kMicrophone, kModel, kMeans));
  const std::string path = store.pathFor(kMicrophone, kModel);
  const std::string saved = read(path);
  // Without this check, a store that never loads anything would pass every damage case.
  ASSERT_EQ(store.load(kMicrophone, kModel), kMeans) << "the round trip, before the damage";
  write(path, GetParam().damage(saved));
  EXPECT_EQ(store.load(kMicrophone, kModel), std::nullopt) << read(path);
}

// The cases range from text that is no JSON to files that are well formed but wrong. -3e5 is a
// finite number and still refused as a mean, while 1e999 is beyond what a double can hold. Huge
// only appends 1 MiB of spaces, which JSON permits, so the size alone must rule the file out.
INSTANTIATE_TEST_SUITE_P(
    Store, ChannelStoreDamageTest,
    ::testing::Values(
        DamageCase{"Empty", [](const std::string&) { return std::string(); }},
        DamageCase{"Garbage",
                   [](const std::string&) {
                     // The length is explicit because the text holds a NUL, at which a plain C
                     // string would end. The literal is split because the E after \x7f would
                     // otherwise be read as another hex digit.
                     return std::string(
                         "\x7f"
                         "ELF\0\1",
                         6);
                   }},
        DamageCase{"CutShort", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
        DamageCase{
            "AnotherVersion",
            [](const std::string& s) { return replaced(s, "\"version\":1", "\"version\":2"); }},
        DamageCase{"AnotherModel",
                   [](const std::string& s) { return replaced(s, "mdef:1:2", "mdef:1:3"); }},
        // Another microphone's file under this one's name (a hash collision).
        DamageCase{"AnotherMicrophone",
                   [](const std::string& s) { return replaced(s, "Blue_Yeti", "Blue_Yeto"); }},
        DamageCase{"NotANumber", [](const std::string& s) { return replaced(s, "38.5", "NaN"); }},
        DamageCase{"Null", [](const std::string& s) { return replaced(s, "38.5", "null"); }},
        DamageCase{"Infinite", [](const std::string& s) { return replaced(s, "38.5", "1e999"); }},
        DamageCase{"Implausible",
                   [](const std::string& s) { return replaced(s, "-3.25", "-3e5"); }},
        DamageCase{"TwelveValues", [](const std::string& s) { return replaced(s, "38.5,", ""); }},
        DamageCase{"FourteenValues",
                   [](const std::string& s) { return replaced(s, "38.5", "38.5,1"); }},
        DamageCase{"NotAnObject", [](const std::string&) { return std::string("[1,2,3]"); }},
        DamageCase{"Huge", [](const std::string& s) { return s + std::string(1 << 20, ' '); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelStoreTest, EachMicrophoneAndModelHasItsOwnMeans) {
  test::TemporaryFolder folder;
  ChannelStore store(folder.path());
  CepstralMeans other = kMeans;
  other[0] = 20;
  ASSERT_TRUE(store.save(kMicrophone, kModel, kMeans));
  ASSERT_TRUE(store.save("another", kModel, other));
  EXPECT_EQ(store.load(kMicrophone, kModel), kMeans);
  EXPECT_EQ(store.load("another", kModel), other);
  // A known microphone with another model finds nothing, so means are never carried from one model
  // to the next.
  EXPECT_EQ(store.load(kMicrophone, "another model"), std::nullopt);
  EXPECT_EQ(store.load("never seen", kModel), std::nullopt);
  // Saving again replaces.
  ASSERT_TRUE(store.save(kMicrophone, kModel, other));
  EXPECT_EQ(store.load(kMicrophone, kModel), other);
}

// The id comes from the sound server: it names no file, and what it holds
// reaches nothing but the file's contents.
TEST(ChannelStoreTest, TheMicrophonesIdNeverSteersThePath) {
  test::TemporaryFolder folder;
  // The state folder does not exist yet; the first save has to create it.
  ChannelStore store(folder.path() + "/state");
  // Holds path steps, a newline, quotes that would close a JSON string, and a byte that is not
  // valid UTF-8. Saving must cope with all of them, and loading must still recognise the same id.
  const std::string hostile = "../../escaped\n\"},{\"version\":1\xff";
  ASSERT_TRUE(store.save(hostile, kModel, kMeans));
  EXPECT_EQ(std::filesystem::path(store.pathFor(hostile, kModel)).parent_path(),
            folder.path() + "/state");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/escaped"));
  EXPECT_EQ(store.load(hostile, kModel), kMeans);
  // The start of a saved id is not enough: the whole id has to match.
  EXPECT_EQ(store.load("../../escaped", kModel), std::nullopt);
}

TEST(ChannelStoreTest, TheFolderIsMadePrivateAndHoldsABoundedNumberOfFiles) {
  test::TemporaryFolder folder;
  const std::string path = folder.path() + "/state/halvora-speech";
  // Room for three files, so the fourth and fifth saves each push out the oldest one.
  ChannelStore store(path, 3);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.save("microphone " + std::to_string(i), kModel, kMeans));
    // Modification times must differ for "oldest" to mean something.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names.size(), 3u);
  for (int i = 0; i < 5; ++i) {
    // Of the five saved, 0 and 1 were the oldest and are gone; 2, 3 and 4 remain.
    EXPECT_EQ(store.load("microphone " + std::to_string(i), kModel).has_value(), i >= 2) << i;
  }
}

// Nothing written, nothing thrown, nothing on standard error.
TEST(ChannelStoreTest, AFolderThatCannotBeWrittenRemembersNothing) {
  test::TemporaryFolder folder;
  const std::string file = folder.path() + "/a-file";
  write(file, "not a folder");
  // The first path lies beneath a regular file, so no folder can be created there. The second is
  // the empty path, which defaultFolder() returns when it finds no usable home.
  for (const std::string& path : {file + "/halvora-speech", std::string()}) {
    ChannelStore store(path);
    // Starts before the calls under test and is ended by GetCapturedStderr in the same pass, since
    // captures cannot be nested.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store.save(kMicrophone, kModel, kMeans)) << path;
    EXPECT_EQ(store.load(kMicrophone, kModel), std::nullopt) << path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(read(file), "not a folder");
  // Root writes anywhere; a read-only folder holds only for other users.
  if (::geteuid() != 0) {
    const std::string readOnly = folder.path() + "/read-only";
    // Mode 0500 lets the owner list and enter the folder but not create files in it.
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0500), 0);
    EXPECT_FALSE(ChannelStore(readOnly).save(kMicrophone, kModel, kMeans));
    EXPECT_TRUE(std::filesystem::is_empty(readOnly));
  }
}

TEST(ChannelStoreTest, ImplausibleMeansAreNotSaved) {
  test::TemporaryFolder folder;
  ChannelStore store(folder.path());
  CepstralMeans bad = kMeans;
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(store.save(kMicrophone, kModel, bad));
  EXPECT_FALSE(store.save("", kModel, kMeans)) << "a microphone nobody knows";
  // Refused saves leave nothing at all behind, not even a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Two processes that save at once leave one whole file, never a mixture or a
// piece, and a reader meanwhile sees one or the other.
TEST(ChannelStoreTest, TwoWritersAtOnceLeaveOneWholeFile) {
  // Two threads sharing one store play the part of the two processes.
  test::TemporaryFolder folder;
  ChannelStore store(folder.path());
  // Differs from kMeans in every position, so a mixture of the two files would equal neither.
  CepstralMeans other{20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Saved before the threads start, so that each read below has a file to find and an empty result
  // can only mean that a replacement left a gap.
  ASSERT_TRUE(store.save(kMicrophone, kModel, kMeans));
  auto writer = [&store](const CepstralMeans& means) {
    for (int i = 0; i < 300; ++i) store.save(kMicrophone, kModel, means);
  };
  std::thread first(writer, kMeans);
  std::thread second(writer, other);
  int seen = 0;
  for (int i = 0; i < 300; ++i) {
    std::optional<CepstralMeans> loaded = store.load(kMicrophone, kModel);
    ASSERT_TRUE(loaded.has_value()) << "read " << i;
    EXPECT_TRUE(*loaded == kMeans || *loaded == other);
    ++seen;
  }
  first.join();
  second.join();
  EXPECT_EQ(seen, 300);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names.size(), 1u) << "no temporary file left behind";
  std::optional<CepstralMeans> last = store.load(kMicrophone, kModel);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last == kMeans || *last == other);
}

TEST(ChannelStoreTest, TheFolderFollowsTheXdgStateHome) {
  struct Case {
    // Null stands for an unset variable, which is tested apart from one set to an empty string.
    const char* state;
    const char* home;
    std::string folder;
  };
  // An absolute state folder wins. When it is unset, relative or empty, .local/state under the
  // home folder is used, and without an absolute home the result is empty.
  const Case cases[] = {
      {"/state", "/home/u", "/state/halvora-speech"},
      {nullptr, "/home/u", "/home/u/.local/state/halvora-speech"},
      {"relative", "/home/u", "/home/u/.local/state/halvora-speech"},
      {"", "/home/u", "/home/u/.local/state/halvora-speech"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied before the loop, because setenv may invalidate what getenv returned. After the loop the
  // old pointers are only tested for null, to tell a variable that was unset from one that was
  // empty.
  const std::string oldState = savedState ? savedState : "";
  const std::string oldHome = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(ChannelStore::defaultFolder(), c.folder)
        << (c.state ? c.state : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  savedState ? ::setenv("XDG_STATE_HOME", oldState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  savedHome ? ::setenv("HOME", oldHome.c_str(), 1) : ::unsetenv("HOME");
}

TEST(ChannelStoreTest, TheModelsIdentityChangesWithItsFiles) {
  test::TemporaryFolder folder;
  write(folder.path() + "/mdef", "one");
  const std::string before = acousticModelIdentity(folder.path());
  // Unchanged files must give the same identity each time, or means saved under it could not be
  // found again.
  EXPECT_EQ(acousticModelIdentity(folder.path()), before);
  // The new text is also longer, 5 bytes against 3, so the two files differ in size even if both
  // are written within one tick of the file clock.
  write(folder.path() + "/mdef", "three");
  EXPECT_NE(acousticModelIdentity(folder.path()), before);
}

}  // namespace
}  // namespace halvora
