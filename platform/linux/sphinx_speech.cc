#include <memory>

#include "platform/linux/linux_platform.h"

namespace halvora {
namespace {

// Placeholder until the PocketSphinx recogniser lands: supports no language.
class SphinxSpeechService final : public SpeechService {
 public:
  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string&) override { return nullptr; }
  int authorizationStatus() override { return kAuthorizationAuthorized; }
  void requestAuthorization(std::function<void(int status)> completion) override {
    completion(kAuthorizationAuthorized);
  }
};

}  // namespace

std::unique_ptr<SpeechService> makeSphinxSpeechService() {
  return std::make_unique<SphinxSpeechService>();
}

}  // namespace halvora
