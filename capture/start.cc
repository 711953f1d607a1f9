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

  // Devices are listed only once the language is known to be supported. A
  // listing that failed says nothing about the device: the start goes on, and
  // the sound server's fault shows, with its own error, where a start without
  // a device would meet it.
  std::optional<InputDevice> device;
  bool deviceListed = true;
  if (const std::string* deviceId = stringMember(command, "deviceId")) {
    std::optional<std::vector<InputDevice>> listing = platform_.devices->listInputDevices();
    if (listing) {
      device = findByUid(*listing, *deviceId);
      if (!device) {
        terminal(code::kAudioCapture, message::kDeviceUnavailable);
        return;
      }
    } else {
      device = InputDevice{0, *deviceId, ""};
      deviceListed = false;
    }
  }

  hooks_.emit(statusEvent("starting"));
  StartContext context{generation_, std::move(recognizer), std::move(device), deviceListed};
  platform_.speech->requestAuthorization([this, context](int status) {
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
