// The start command, the permission sequence and the audio set-up.

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

using CaptureStartTest = CaptureScenario;

// The fields are the numeric id, the uid and the display name. A start's "deviceId" is matched
// against the uid, while the number is what reaches setInputDevice().
const InputDevice kUsbMic{5, "usb-mic", "USB Mic"};
const InputDevice kBuiltIn{1, "built-in", "Built-in Microphone"};

// Starts that are refused before "starting": one error line and nothing else.
struct RefusedStart {
  // Becomes the end of the test's name through the lambda in the instantiation, so it may hold
  // letters, digits and underscores only, and has to be unique within the suite.
  const char* name;

  // GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
  // failing case would be shown as the raw bytes of the struct.
  friend void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.name; }
  const char* command;
  std::vector<InputDevice> devices;
  std::string expected;
  // How often the device list is read before the refusal: 0 where the language already fails, 1
  // where the device has been looked for.
  int listings;
};

class RefusedStartTest : public CaptureScenario,
                         public testing::WithParamInterface<RefusedStart> {};

// The list is set before send(), which handles the command and drains both queues before it
// returns. A start that cannot succeed must not put a permission question to the user, hence the
// zero authorization requests beside the single line.
TEST_P(RefusedStartTest, WritesOnlyTheError) {
  devices.setDevices(GetParam().devices);
  send(GetParam().command);
  expectEndedWith({GetParam().expected});
  EXPECT_EQ(devices.listCount(), GetParam().listings);
  EXPECT_EQ(speech.authorizationRequests(), 0);
  EXPECT_TRUE(audio.engines().empty());
}

// The expected lines are built while the tests are being registered, before any fixture object
// exists, so they rely on the static helpers of CaptureScenario. In UnknownLanguageAndDevice both
// members are wrong: the language is checked first, its error wins and the devices are not listed.
// Language and uid are both compared with regard to case. An empty deviceId is still a string, so
// it is looked up and not found, and does not mean the default input.
INSTANTIATE_TEST_SUITE_P(
    Starts, RefusedStartTest,
    testing::Values(
        RefusedStart{"UnknownLanguage",
                     R"({"type":"start","language":"xx_XX"})",
                     {kUsbMic},
                     CaptureScenario::error(code::kNotSupported, message::kLanguageNotSupported),
                     0},
        RefusedStart{"UnknownLanguageAndDevice",
                     R"({"type":"start","language":"xx_XX","deviceId":"nothing"})",
                     {kUsbMic},
                     CaptureScenario::error(code::kNotSupported, message::kLanguageNotSupported),
                     0},
        RefusedStart{"LanguageInOtherCase",
                     R"({"type":"start","language":"EN_us"})",
                     {},
                     CaptureScenario::error(code::kNotSupported, message::kLanguageNotSupported),
                     0},
        RefusedStart{"UnknownDevice",
                     R"({"type":"start","language":"en_US","deviceId":"nothing"})",
                     {kBuiltIn, kUsbMic},
                     CaptureScenario::error(code::kAudioCapture, message::kDeviceUnavailable),
                     1},
        RefusedStart{"DeviceWithEmptyList",
                     R"({"type":"start","language":"en_US","deviceId":"usb-mic"})",
                     {},
                     CaptureScenario::error(code::kAudioCapture, message::kDeviceUnavailable),
                     1},
        RefusedStart{"DeviceInOtherCase",
                     R"({"type":"start","language":"en_US","deviceId":"USB-MIC"})",
                     {kUsbMic},
                     CaptureScenario::error(code::kAudioCapture, message::kDeviceUnavailable),
                     1},
        RefusedStart{"EmptyDeviceId",
                     R"({"type":"start","language":"en_US","deviceId":""})",
                     {kUsbMic},
                     CaptureScenario::error(code::kAudioCapture, message::kDeviceUnavailable),
                     1}),
    [](const testing::TestParamInfo<RefusedStart>& info) { return info.param.name; });

// Members of the wrong type count as absent: the current locale, the default
// input.
struct AbsentMembers {
  const char* name;

  friend void PrintTo(const AbsentMembers& c, std::ostream* os) { *os << c.name; }
  const char* command;
};

class AbsentMembersTest : public CaptureScenario,
                          public testing::WithParamInterface<AbsentMembers> {};

// The expected locale en_US comes from the Platform value the fixture builds, not from the
// command. The USB microphone is listed, yet the list is not read, and the engine's first call is
// installTap with no setInputDevice before it: that is how the default input shows.
TEST_P(AbsentMembersTest, UseCurrentLocaleAndDefaultInput) {
  devices.setDevices({kUsbMic});
  startListening(Json::parse(GetParam().command));
  expectRunningWith(listeningLines());
  EXPECT_EQ(speech.recognizerLocales(), std::vector<std::string>{kLanguage});
  EXPECT_EQ(devices.listCount(), 0);
  EXPECT_EQ(engine().calls().front(), "installTap(1024, 48000 Hz, 1 ch)");
}

// DeviceIdObject holds a uid that is in the list, but one level down. It is not dug out, and the
// default input is used. In the last case the language is an array, so it counts as absent too and
// de_DE is not asked for.
INSTANTIATE_TEST_SUITE_P(
    Starts, AbsentMembersTest,
    testing::Values(AbsentMembers{"NoMembers", R"({"type":"start"})"},
                    AbsentMembers{"LanguageNumber", R"({"type":"start","language":5})"},
                    AbsentMembers{"LanguageNull", R"({"type":"start","language":null})"},
                    AbsentMembers{"DeviceIdNumber", R"({"type":"start","deviceId":5})"},
                    AbsentMembers{
                        "DeviceIdObject",
                        R"({"type":"start","language":"en_US","deviceId":{"id":"usb-mic"}})"},
                    AbsentMembers{"UnknownMembersIgnored",
                                  R"({"type":"start","language":["de_DE"],"extra":"x"})"}),
    [](const testing::TestParamInfo<AbsentMembers>& info) { return info.param.name; });

// The recogniser for this name has to be registered first, or the start would be refused as an
// unsupported language. The script part and the hyphen must reach the speech service as written.
// No permission is answered, so the capture rests after "starting".
TEST_F(CaptureStartTest, GivenLanguageIsUsedUnchanged) {
  speech.supportLanguage("zh-Hans_CN");
  send(R"({"type":"start","language":"zh-Hans_CN"})");
  expectRunningWith({starting()});
  EXPECT_EQ(speech.recognizerLocales(), std::vector<std::string>{"zh-Hans_CN"});
}

// The questions are asked one after the other: speech recognition first, the microphone only once
// speech is authorized. With the microphone still unanswered there is no engine yet.
TEST_F(CaptureStartTest, StartingIsWrittenBeforeAskingForPermission) {
  send(startCommand());
  expectRunningWith({starting()});
  EXPECT_EQ(speech.authorizationRequests(), 1);
  EXPECT_EQ(audio.microphoneRequests(), 0);
  answerSpeech(kAuthorizationAuthorized);
  expectRunningWith({starting()});
  EXPECT_EQ(audio.microphoneRequests(), 1);
  EXPECT_TRUE(audio.engines().empty());
}

// Refusals after "starting".
struct Permissions {
  const char* name;

  friend void PrintTo(const Permissions& c, std::ostream* os) { *os << c.name; }
  // A plain int, so that a case can pass a number that has no named constant here, such as 17.
  int speechStatus;
  // Whether the sequence gets as far as the microphone. When false, microphoneGranted is not read.
  bool microphoneAsked;
  bool microphoneGranted;
  std::string expected;
};

class PermissionTest : public CaptureScenario, public testing::WithParamInterface<Permissions> {};

TEST_P(PermissionTest, RefusalEndsTheCapture) {
  send(startCommand());
  answerSpeech(GetParam().speechStatus);
  // answerMicrophone() asserts that a request is pending, so it may be called only in the cases
  // where the speech answer lets the sequence go on.
  if (GetParam().microphoneAsked) answerMicrophone(GetParam().microphoneGranted);
  expectEndedWith({starting(), GetParam().expected});
  EXPECT_EQ(audio.microphoneRequests(), GetParam().microphoneAsked ? 1 : 0);
  EXPECT_TRUE(audio.engines().empty());
  EXPECT_TRUE(recognizer->tasks().empty());
}

// Just one status leads on to the microphone. Undetermined and the bare 17 end exactly like a
// denial, so the check has to be for "authorized" and not for the known refusals.
INSTANTIATE_TEST_SUITE_P(
    Answers, PermissionTest,
    testing::Values(
        Permissions{"SpeechDenied", kAuthorizationDenied, false, false,
                    CaptureScenario::error(code::kPermissionDenied, message::kSpeechPermission)},
        Permissions{"SpeechRestricted", kAuthorizationRestricted, false, false,
                    CaptureScenario::error(code::kPermissionDenied, message::kSpeechPermission)},
        Permissions{"SpeechNotDetermined", kAuthorizationNotDetermined, false, false,
                    CaptureScenario::error(code::kPermissionDenied, message::kSpeechPermission)},
        Permissions{"SpeechUnknownStatus", 17, false, false,
                    CaptureScenario::error(code::kPermissionDenied, message::kSpeechPermission)},
        Permissions{
            "MicrophoneDenied", kAuthorizationAuthorized, true, false,
            CaptureScenario::error(code::kPermissionDenied, message::kMicrophonePermission)}),
    [](const testing::TestParamInfo<Permissions>& info) { return info.param.name; });

// Both answers find a pending request, so the recogniser's availability is looked at only after
// the permissions, and still before an engine is made.
TEST_F(CaptureStartTest, UnavailableRecognizerMakesNoEngine) {
  recognizer->setAvailable(false);
  send(startCommand());
  answerSpeech(kAuthorizationAuthorized);
  answerMicrophone(true);
  expectEndedWith({starting(), error(code::kNetwork, message::kRecognitionUnavailable)});
  EXPECT_TRUE(audio.engines().empty());
}

TEST_F(CaptureStartTest, ChosenDeviceIsBoundByTheIdOfAFreshListing) {
  // The device got a new numeric id between start and record; another device
  // with the same uid comes later in the list.
  devices.setListings(
      {{kBuiltIn, kUsbMic}, {kBuiltIn, {9, "usb-mic", "USB Mic"}, {12, "usb-mic", "Twin"}}});
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  expectRunningWith(listeningLines());
  EXPECT_EQ(devices.listCount(), 2);
  // In the first listing usb-mic has id 5, in the second 9 and then 12. The bound id is 9: the
  // fresh listing counts, and the first match in it wins. Keeping the id from the start would bind
  // 5. The device is bound before the tap is installed.
  EXPECT_EQ(engine().calls(),
            (std::vector<std::string>{"setInputDevice(9)", "installTap(1024, 48000 Hz, 1 ch)",
                                      "prepare", "start"}));
}

// A device listing that fails at the start (the sound server refusing, not
// answering, too slow) is no empty listing: the start goes on, the chosen
// device is looked for again when recording begins, and the server's own
// fault shows where it would without a device.
TEST_F(CaptureStartTest, FailedListingAtStartIsNotAMissingDevice) {
  const Json start = Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})");
  // Slow at the start, answering when recording begins.
  devices.setListingOutcomes({std::nullopt, std::vector<InputDevice>{kBuiltIn, kUsbMic}});
  startListening(start);
  expectRunningWith(listeningLines());
  EXPECT_EQ(devices.listCount(), 2);
  // The second listing is the only one that answered, so its id 5 is bound, and the calls are the
  // same as after a good listing at the start.
  EXPECT_EQ(engine().calls(),
            (std::vector<std::string>{"setInputDevice(5)", "installTap(1024, 48000 Hz, 1 ch)",
                                      "prepare", "start"}));
}

// One failed outcome is enough here: the microphone is refused before recording begins, so the
// second look at the devices is not reached. The user reads about the permission, not about a
// device.
TEST_F(CaptureStartTest, FailedListingThenARefusingServer) {
  devices.setListingOutcomes({std::nullopt});
  send(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  answerSpeech(kAuthorizationAuthorized);
  answerMicrophone(false);
  expectEndedWith({starting(), error(code::kPermissionDenied, message::kMicrophonePermission)});
  EXPECT_TRUE(audio.engines().empty());
}

// The chosen device can be neither confirmed nor ruled out. Recording from the default input
// instead would take sound from a microphone the user did not choose, so the capture ends. The
// engine exists by then but has no tap, which leaves "stop" as its only call.
TEST_F(CaptureStartTest, FailedListingsAtStartAndRecordNeverFallBackOnTheDefault) {
  devices.setListingOutcomes({std::nullopt, std::nullopt});
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  expectEndedWith({starting(), error(code::kAudioCapture, message::kMicrophoneStartFailed)});
  EXPECT_EQ(engine().calls(), std::vector<std::string>{"stop"});
}

// Out of memory or threads as the chosen device is looked for again is this
// process's failure, not the server's.
TEST_F(CaptureStartTest, FailedListingsForWantOfResources) {
  // The same two failures as in the test before. The lack of resources alone turns the
  // audio-capture error into the unknown one.
  devices.setListingOutcomes({std::nullopt, std::nullopt});
  devices.setLacksResources(true);
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  expectEndedWith({starting(), error(code::kUnknown, message::kDefault)});
}

TEST_F(CaptureStartTest, FailedListingThenOneWithoutTheDevice) {
  devices.setListingOutcomes({std::nullopt, std::vector<InputDevice>{kBuiltIn}});
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  // No listing has ever shown the device, so it is reported as unavailable. Had the first listing
  // contained it, the same second listing would give "disconnected", as in the next test.
  expectEndedWith({starting(), error(code::kAudioCapture, message::kDeviceUnavailable)});
}

TEST_F(CaptureStartTest, DeviceUnpluggedBeforeRecord) {
  devices.setListings({{kBuiltIn, kUsbMic}, {kBuiltIn}});
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  // The start's listing had the device and the one at recording lacks it, which makes this a
  // disconnection. The engine was made before that second look, so it must be stopped and released
  // although it never started, and no recognition task may have begun.
  expectEndedWith({starting(), error(code::kAudioCapture, message::kDeviceDisconnected)});
  EXPECT_EQ(engine().calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(engine().released());
  EXPECT_TRUE(recognizer->tasks().empty());
}

TEST_F(CaptureStartTest, DeviceListEmptyBeforeRecord) {
  // The second listing is an answer with nothing in it, unlike the std::nullopt of a failed one,
  // so the device counts as gone.
  devices.setListings({{kUsbMic}, {}});
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  expectEndedWith({starting(), error(code::kAudioCapture, message::kDeviceDisconnected)});
}

// A device the server refuses is the device's fault; a server that fails or
// stops answering as the listed device is bound is the server's, unless this
// process lacked memory or a thread to reach it.
struct BindingCase {
  PlatformError binding;
  // Tried here with serverFailed only, where it moves the blame from the sound server to this
  // process.
  bool lacksResources;
  const char* code;
  const char* message;
};

class BindingFailureTest : public CaptureScenario,
                           public testing::WithParamInterface<BindingCase> {};

TEST_P(BindingFailureTest, NamesTheCause) {
  // The id changes from 5 to 9 between the listings, so the calls below also show that the fresh
  // id was the one refused. The engine settings have to be in place before startListening(),
  // because the engine is made during that call.
  devices.setListings({{kUsbMic}, {{9, "usb-mic", "USB Mic"}}});
  FakeEngineSettings settings;
  settings.bindingError = GetParam().binding;
  settings.lacksResources = GetParam().lacksResources;
  audio.setEngineSettings(settings);
  startListening(Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})"));
  expectEndedWith({starting(), error(GetParam().code, GetParam().message)});
  // Binding comes before the tap, so after a failed binding there is nothing for removeTap to
  // undo.
  EXPECT_EQ(engine().calls(), (std::vector<std::string>{"setInputDevice(9)", "stop"}));
  EXPECT_TRUE(recognizer->tasks().empty());
}

// Without a naming function the cases are called /0, /1 and /2 by position, so a case put in
// between renames those after it.
INSTANTIATE_TEST_SUITE_P(Bindings, BindingFailureTest,
                         testing::Values(BindingCase{PlatformError::deviceRefused, false,
                                                     code::kAudioCapture, message::kDeviceUnusable},
                                         BindingCase{PlatformError::serverFailed, false,
                                                     code::kAudioCapture,
                                                     message::kMicrophoneStartFailed},
                                         BindingCase{PlatformError::serverFailed, true,
                                                     code::kUnknown, message::kDefault}));

class UnusableFormatTest : public CaptureScenario,
                           public testing::WithParamInterface<AudioFormat> {};

// The format is checked before the tap is installed and before the first task begins. That is why
// the empty partial line, which a failed engine start does leave, is absent here.
TEST_P(UnusableFormatTest, EndsBeforeAnyUtterance) {
  FakeEngineSettings settings;
  settings.format = GetParam();
  audio.setEngineSettings(settings);
  startListening();
  expectEndedWith({starting(), error(code::kAudioCapture, message::kNoAudioStream)});
  EXPECT_EQ(engine().calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(recognizer->tasks().empty());
}

// NaN needs a case of its own because each ordered comparison with it is false: a check written as
// "rate <= 0" would let it through, while "not rate > 0" refuses it.
INSTANTIATE_TEST_SUITE_P(Formats, UnusableFormatTest,
                         testing::Values(AudioFormat{0, 1}, AudioFormat{-16000, 1},
                                         AudioFormat{std::numeric_limits<double>::quiet_NaN(), 1},
                                         AudioFormat{48000, 0}, AudioFormat{0, 0}));

// Out of memory or threads is this process's failure, not the sound
// server's: reported as the reader's own failure to start is.
TEST_F(CaptureStartTest, EngineStartLackingResources) {
  FakeEngineSettings settings;
  settings.startSucceeds = false;
  settings.lacksResources = true;
  audio.setEngineSettings(settings);
  startListening();
  // The first utterance is opened before the engine starts, so its empty partial line is already
  // written when the start fails, and its task has to be cancelled.
  expectEndedWith({starting(), partial(1, 1, ""), error(code::kUnknown, message::kDefault)});
  EXPECT_EQ(task(1).cancelCalls(), 1);
}

TEST_F(CaptureStartTest, EngineStartFailure) {
  FakeEngineSettings settings;
  settings.startSucceeds = false;
  audio.setEngineSettings(settings);
  startListening();
  expectEndedWith(
      {starting(), partial(1, 1, ""), error(code::kAudioCapture, message::kMicrophoneStartFailed)});
  // A tap was installed this time, so the clean-up is "stop" and then "removeTap". The task is
  // cancelled and its request's audio ended once each, and no "listening" line appears.
  EXPECT_EQ(engine().calls(), (std::vector<std::string>{"installTap(1024, 48000 Hz, 1 ch)",
                                                        "prepare", "start", "stop", "removeTap"}));
  EXPECT_EQ(task(1).cancelCalls(), 1);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
}

// The recogniser learns which device the server opened, also for the default
// input, once capture has started; a start that failed hands nothing over.
TEST_F(CaptureStartTest, TheRecognizerLearnsTheDeviceTheEngineOpened) {
  FakeEngineSettings settings;
  settings.deviceUid = "alsa_input.usb-headset";
  audio.setEngineSettings(settings);
  startListening();
  expectRunningWith(listeningLines());
  // Exactly one entry: the uid is handed over once per start, and it is the engine's, since the
  // command names no device.
  EXPECT_EQ(recognizer->inputDeviceUids(), std::vector<std::string>{"alsa_input.usb-headset"});
}

TEST_F(CaptureStartTest, AFailedEngineStartHandsNoDeviceOver) {
  FakeEngineSettings settings;
  settings.startSucceeds = false;
  audio.setEngineSettings(settings);
  startListening();
  EXPECT_TRUE(recognizer->inputDeviceUids().empty());
}

class OnDeviceTest : public CaptureScenario, public testing::WithParamInterface<bool> {};

// The final result closes task 1 with sequence 2 and opens task 2 with sequence 3: the numbers run
// on across tasks and do not begin again. The buffer pushed holds zeros and adds no level line.
TEST_P(OnDeviceTest, ListeningAndRequestsFollowTheRecognizer) {
  recognizer->setOnDevice(GetParam());
  startListening();
  push(1, 1024);
  deliverFinal(1, "one");
  expectRunningWith(listeningLines(GetParam()) +
                    std::vector<std::string>{final(1, 2, "one"), partial(2, 3, "")});
  // The first request is made at the start, the second after a final result. Both must carry the
  // recogniser's on-device setting, or the "listening" line would be untrue from the second
  // utterance on.
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(request(n).reportsPartialResults(), true);
    EXPECT_EQ(request(n).requiresOnDeviceRecognition(), GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Recognizers, OnDeviceTest, testing::Bool());

}  // namespace
}  // namespace halvora
