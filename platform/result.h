#pragma once

// What a platform call that can fail answers: its value, or why it failed.
// Each platform turns its own errors into a PlatformError in one place; the
// capture maps a PlatformError to what the host is told in one place.

#include <optional>
#include <utility>
#include <variant>

namespace halvora {

enum class PlatformError {
  // The sound server is missing, failed or did not answer in time: nothing
  // is known of what was asked, which may be fine.
  serverFailed,
  // The device is not there or cannot be recorded from (a monitor).
  deviceRefused,
  // The sound server refused this process: its access check said no.
  accessRefused,
  // This process lacked memory or a thread, through no fault of the system.
  lackedResources,
};

template <typename T>
class [[nodiscard]] PlatformResult {
 public:
  PlatformResult(T value) : outcome_(std::move(value)) {}   // NOLINT: implicit by design
  PlatformResult(PlatformError error) : outcome_(error) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(outcome_); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok().
  const T& value() const& { return std::get<T>(outcome_); }
  T&& value() && { return std::get<T>(std::move(outcome_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  // None when ok().
  std::optional<PlatformError> error() const {
    if (ok()) return std::nullopt;
    return std::get<PlatformError>(outcome_);
  }

 private:
  std::variant<T, PlatformError> outcome_;
};

// A call that answers nothing but whether it succeeded.
struct Done {
  bool operator==(const Done&) const = default;
};
using PlatformStatus = PlatformResult<Done>;

}  // namespace halvora
