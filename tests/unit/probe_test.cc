/*
 * Builds probe reports from fake speech, audio and device services and checks the resulting JSON.
 * Most tests set up the fakes, call the fixture's report() and compare members. That helper also
 * checks that probing had no side effects, so each test that uses it covers this too.
 */
#include "probe/probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_devices.h"
#include "platform/fake/fake_speech.h"

namespace halvora {
namespace {

class ProbeTest : public testing::Test {
 protected:
  // The counters belong to the fixture's fakes and add up over a test, so a request made by an
  // earlier call would still be caught in a later one.
  Json report(const std::string& language) {
    Json value = probeReport(Platform{&speech_, &audio_, &devices_, "en_US"}, language);
    // The probe asks for nothing and opens no audio.
    EXPECT_EQ(speech_.authorizationRequests(), 0);
    EXPECT_EQ(audio_.microphoneRequests(), 0);
    EXPECT_TRUE(audio_.engines().empty());
    return value;
  }

  FakeSpeechService speech_;
  FakeAudioSystem audio_;
  FakeDeviceList devices_;
};

// A set compares names without regard to their order in the object.
std::set<std::string> keys(const Json& object) {
  std::set<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.insert(it.key());
  return names;
}

TEST_F(ProbeTest, ReportHasExactlySixMembers) {
  speech_.supportLanguage("en_US");
  Json value = report("en_US");
  ASSERT_TRUE(value.is_object());
  // Comparing the whole set fails on an extra member as well as on a missing one.
  EXPECT_EQ(keys(value),
            (std::set<std::string>{"supported", "available", "language",
                                   "supportsOnDeviceRecognition", "authorization", "devices"}));
}

TEST_F(ProbeTest, RecognizerFlags) {
  struct Case {
    const char* name;
    bool supported, available, onDevice;
  } cases[] = {
      {"available on device", true, true, true},
      {"available, server only", true, true, false},
      {"unavailable now", true, false, true},
      {"unsupported language", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, so that support added for one does not carry over to the next
    // and the list of recognizer locales starts empty.
    FakeSpeechService speech;
    // Leaving the language out is what makes it unsupported; all three flags are then expected to
    // be false.
    if (c.supported) speech.supportLanguage("fr_FR", c.available, c.onDevice);
    Json value = probeReport(Platform{&speech, &audio_, &devices_, "en_US"}, "fr_FR");
    EXPECT_EQ(value["supported"], c.supported);
    EXPECT_EQ(value["available"], c.available);
    EXPECT_EQ(value["supportsOnDeviceRecognition"], c.onDevice);
    EXPECT_EQ(value["language"], "fr_FR");
    // Exactly one recognizer is asked for, and with the requested language, not the Platform's own
    // "en_US".
    EXPECT_EQ(speech.recognizerLocales(), std::vector<std::string>{"fr_FR"});
  }
}

// An unsupported language is not an error: authorization and devices are still filled in. The
// device's numeric id 7 does not appear.
TEST_F(ProbeTest, UnsupportedLanguageStillReportsEverythingElse) {
  speech_.supportLanguage("en_US");
  speech_.setAuthorizationStatus(kAuthorizationDenied);
  devices_.setDevices({{7, "usb-mic", "USB Mic"}});
  Json value = report("xx_YY");
  EXPECT_EQ(value, Json::parse(R"({"supported":false,"available":false,"language":"xx_YY",
      "supportsOnDeviceRecognition":false,"authorization":"denied",
      "devices":[{"id":"usb-mic","name":"USB Mic"}]})"));
}

// Nothing is trimmed, folded or replaced by a default, not even the empty string. The recognizer
// gets the same text as the report.
TEST_F(ProbeTest, LanguageIsEchoedUnchanged) {
  for (const std::string language : {"en-us", "zh-Hans_CN", "", " de_DE ", "中文"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(report(language)["language"], language);
    EXPECT_EQ(speech_.recognizerLocales().back(), language);
  }
}

TEST_F(ProbeTest, NoDevicesGiveAnEmptyArray) {
  Json value = report("en_US");
  ASSERT_TRUE(value["devices"].is_array());
  EXPECT_TRUE(value["devices"].empty());
  // One report lists the devices once.
  EXPECT_EQ(devices_.listCount(), 1);
}

// nullopt stands for a listing that failed. The report shows it just like a machine with no
// devices, as an empty array and not as null.
TEST_F(ProbeTest, AFailedListingGivesAnEmptyArray) {
  devices_.setListingOutcomes({std::nullopt});
  Json value = report("en_US");
  ASSERT_TRUE(value["devices"].is_array());
  EXPECT_TRUE(value["devices"].empty());
}

TEST_F(ProbeTest, DevicesAreReportedByUidAndNameInListingOrder) {
  // Same names, told apart by uid; the numeric id is not reported.
  devices_.setDevices({{42, "alsa_input.usb-1", "Microphone"},
                       {3, "alsa_input.pci-0", "Microphone"},
                       {9, "bt-headset", "Kopfhörer"}});
  Json value = report("en_US");
  EXPECT_EQ(value["devices"], Json::parse(R"([{"id":"alsa_input.usb-1","name":"Microphone"},
      {"id":"alsa_input.pci-0","name":"Microphone"},{"id":"bt-headset","name":"Kopfhörer"}])"));
}

// Values outside the known range, such as -1 and 4, fall back to "notDetermined".
TEST(AuthorizationNameTest, MapsStatusValues) {
  struct Case {
    int status;
    const char* name;
  } cases[] = {
      {kAuthorizationNotDetermined, "notDetermined"},
      {kAuthorizationDenied, "denied"},
      {kAuthorizationRestricted, "restricted"},
      {kAuthorizationAuthorized, "authorized"},
      {-1, "notDetermined"},
      {4, "notDetermined"},
      {1000, "notDetermined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorizationName(c.status), c.name) << c.status;
  }
}

TEST_F(ProbeTest, ReportsTheCurrentAuthorization) {
  // The status changes between reports on one service, so a value kept from the first report would
  // fail. 7 takes the fallback name.
  for (int status : {0, 1, 2, 3, 7}) {
    speech_.setAuthorizationStatus(status);
    EXPECT_EQ(report("en_US")["authorization"], authorizationName(status));
  }
}

}  // namespace
}  // namespace halvora
