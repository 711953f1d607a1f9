/*
 * Holds the codes and user texts of the line protocol and builds its JSON events. A builder only
 * returns a value; nothing is written until the caller passes it to emit(). The "type" member
 * steers the writer in emit.h: once an "error" or "end" event has been taken, later events are
 * dropped. Json sorts object keys, so members go out in alphabetical order, not in the order
 * listed here.
 */
#pragma once

#include <cstdint>
#include <string>

#include "protocol/emit.h"

namespace halvora {

// Error codes of the line protocol.
namespace code {
inline constexpr const char* kUnknown = "unknown";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kNotSupported = "not-supported";
inline constexpr const char* kAudioCapture = "audio-capture";
inline constexpr const char* kPermissionDenied = "permission-denied";
inline constexpr const char* kNetwork = "network";
inline constexpr const char* kNoSpeech = "no-speech";
}  // namespace code

// User-facing messages, shown by the host verbatim.
namespace message {
inline constexpr const char* kInvalidRequest = "无效的语音请求";
inline constexpr const char* kInvalidOperation = "无效的语音操作";
// kBusy and kNoSpeech also exist in namespace code, so the namespace decides between the code and
// the text.
inline constexpr const char* kBusy = "已有语音输入正在执行";
inline constexpr const char* kLanguageNotSupported = "系统不支持当前识别语言";
inline constexpr const char* kDeviceUnavailable = "所选麦克风不可用，请在设置中重新选择";
inline constexpr const char* kSpeechPermission = "请在系统设置中允许 Halvora 使用语音识别";
inline constexpr const char* kMicrophonePermission = "请在系统设置中允许 Halvora 使用麦克风";
inline constexpr const char* kRecognitionUnavailable = "系统语音识别当前不可用，请稍后重试";
inline constexpr const char* kDeviceDisconnected = "所选麦克风已断开，请重新选择";
inline constexpr const char* kDeviceUnusable = "无法使用所选麦克风";
inline constexpr const char* kNoAudioStream = "麦克风没有可用音频流";
inline constexpr const char* kMicrophoneStartFailed = "麦克风启动失败，请重试";
inline constexpr const char* kNoSpeech = "未能识别语音，请重试";
inline constexpr const char* kRecognitionInterrupted = "系统识别中断，请重试";
// Used when an error is raised without a message of its own.
inline constexpr const char* kDefault = "系统语音输入失败，请重试";
}  // namespace message

// Event builders; the caller passes the result to emit().
inline Json statusEvent(const char* phase) { return {{"type", "status"}, {"phase", phase}}; }
inline Json listeningEvent(bool onDevice) {
  return {{"type", "status"}, {"phase", "listening"}, {"onDevice", onDevice}};
}
// floatValue() keeps the digits short: 0.1f is written as 0.1, not 0.10000000149011612. A level
// that is not finite is written as null.
inline Json levelEvent(float level) { return {{"type", "level"}, {"level", floatValue(level)}}; }
// The text must be valid UTF-8, or serializeLine() rejects the event and its line is lost. An
// empty text leaves wordsDelivered() unchanged.
inline Json utteranceEvent(const std::string& utteranceId, int64_t sequence, const char* phase,
                           const std::string& text) {
  return {{"type", "utterance"},
          {"utteranceId", utteranceId},
          {"sequence", sequence},
          {"phase", phase},
          {"text", text}};
}
inline Json errorEvent(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}
// The double braces make an object; {"type", "end"} alone would be an array of two strings.
inline Json endEvent() { return {{"type", "end"}}; }

}  // namespace halvora
