#include <utility>

#include "capture/capture.h"
#include "protocol/messages.h"

namespace halvora {

// What each permission stage carries to the next, by value.
struct Capture::StartContext {
  int64_t generation;
  std::shared_ptr<SpeechRecognizer> recognizer;
  std::optional<InputDevice> device;
  // False when the device was chosen but the listing at start failed: only
  // its uid is known, and record() looks for it again.
  bool deviceListed = true;
};

namespace {

// A member that is present but not a string counts as absent.
const std::string* stringMember(const Json& object, const char* key) {
  Json::const_iterator member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

}  // namespace

void Capture::start(const Json& command) {
  if (generation_ != 0 || finished_) {
    terminal(code::kBusy, message::kBusy);
    return;
  }
  generation_ = 1;
  // JSON true only: a host that sends anything else gets today's lines.
  Json::const_iterator tentative = command.find("tentative");
  tentative_ = tentative != command.end() && tentative->is_boolean() && tentative->get<bool>();

  const std::string* language = stringMember(command, "language");
  std::shared_ptr<SpeechRecognizer> recognizer =
      platform_.speech->makeRecognizer(language ? *language : platform_.currentLocale);
  if (recognizer == nullptr) {
    terminal(code::kNotSupported, message::kLanguageNotSupported);
    return;
  }

  const std::string* deviceId = stringMember(command, "deviceId");
  if (deviceId == nullptr) {
    announce(StartContext{generation_, std::move(recognizer), std::nullopt, true});
    return;
  }
  // Devices are listed only once the language is known to be supported, and
  // on the worker: the listing waits on the sound server.
  worker_.post(
      [this, devices = platform_.devices, generation = generation_, recognizer, uid = *deviceId] {
        PlatformResult<std::vector<InputDevice>> listing = devices->listInputDevices();
        mainQueue_.post([this, generation, recognizer, uid, listing = std::move(listing)] {
          devicesListed(generation, recognizer, uid, listing);
        });
      });
}

// A listing that failed says nothing about the device: the start goes on,
// and the sound server's fault shows, with its own error, where a start
// without a device would meet it.
void Capture::devicesListed(int64_t generation, const std::shared_ptr<SpeechRecognizer>& recognizer,
                            const std::string& uid,
                            const PlatformResult<std::vector<InputDevice>>& listing) {
  if (stale(generation)) return;
  if (!listing) {
    announce(StartContext{generation, recognizer, InputDevice{0, uid, ""}, false});
    return;
  }
  std::optional<InputDevice> device = findByUid(*listing, uid);
  if (!device) {
    terminal(code::kAudioCapture, message::kDeviceUnavailable);
    return;
  }
  announce(StartContext{generation, recognizer, std::move(device), true});
}

void Capture::announce(StartContext context) {
  hooks_.emit(statusEvent("starting"));
  platform_.speech->requestAuthorization([this, context = std::move(context)](int status) {
    mainQueue_.post([this, context, status] { speechAuthorizationAnswered(context, status); });
  });
}

void Capture::speechAuthorizationAnswered(const StartContext& context, int status) {
  if (stale(context.generation)) return;
  if (status != kAuthorizationAuthorized) {
    terminal(code::kPermissionDenied, message::kSpeechPermission);
    return;
  }
  platform_.audio->requestMicrophoneAccess([this, context](bool granted) {
    mainQueue_.post([this, context, granted] { microphoneAccessAnswered(context, granted); });
  });
}

void Capture::microphoneAccessAnswered(const StartContext& context, bool granted) {
  if (stale(context.generation)) return;
  if (!granted) {
    terminal(code::kPermissionDenied, message::kMicrophonePermission);
    return;
  }
  if (!context.recognizer->isAvailable()) {
    terminal(code::kNetwork, message::kRecognitionUnavailable);
    return;
  }
  record(context.recognizer, context.device, context.deviceListed, context.generation);
}

}  // namespace halvora
