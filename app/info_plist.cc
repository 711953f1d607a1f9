// The application properties the desktop reads when it asks the user for
// permissions. They travel inside the executable, in a read-only section of
// their own, as a property list; the program itself never reads them.

#include <array>
#include <cstddef>

namespace halvora {

namespace {

constexpr char kInfoPlistText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.halvora.speech</string>
	<key>CFBundleName</key>
	<string>Halvora Speech</string>
	<key>CFBundleVersion</key>
	<string>1</string>
	<key>NSMicrophoneUsageDescription</key>
	<string>将麦克风语音转换为 Halvora 输入文字。</string>
	<key>NSSpeechRecognitionUsageDescription</key>
	<string>将语音转换为输入文字；系统不支持端侧识别时可能使用 Apple 语音服务。</string>
</dict>
</plist>
)";

// The text without the string literal's terminating NUL.
template <size_t N>
constexpr std::array<char, N - 1> withoutTerminator(const char (&text)[N]) {
  std::array<char, N - 1> bytes{};
  for (size_t i = 0; i + 1 < N; ++i) bytes[i] = text[i];
  return bytes;
}

// Clang's AddressSanitizer pads an instrumented global with a redzone, which
// would land in the section after the text; GCC's leaves sectioned globals alone.
#if defined(__clang__)
#define HALVORA_UNPADDED [[clang::no_sanitize("address")]]
#else
#define HALVORA_UNPADDED
#endif

using InfoPlistBytes = std::array<char, sizeof(kInfoPlistText) - 1>;
HALVORA_UNPADDED [[gnu::used, gnu::section(".info_plist")]] const InfoPlistBytes kInfoPlist =
    withoutTerminator(kInfoPlistText);

}  // namespace

}  // namespace halvora
