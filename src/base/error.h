// Errors as values. An Error carries a lower-case message, an optional identity (ErrorKind) that
// callers branch on, and the wrapped cause. Message() renders the chain outermost first, joined
// by ": ", so "reading config: %w" keeps the cause inspectable through Is(). Copies are cheap: the
// cause is shared and immutable. Result<T> is std::expected<T, Error>; Status is Result<void>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarn {

// Identity of a sentinel error is the address of its ErrorKind.
struct ErrorKind {
  std::string_view name;
};

namespace errc {
inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};
inline constexpr ErrorKind kUnavailable{"unavailable"};  // transient: worth retrying
inline constexpr ErrorKind kPermissionDenied{"permission denied"};
inline constexpr ErrorKind kUnsupported{"unsupported"};
inline constexpr ErrorKind kCancelled{"cancelled"};
inline constexpr ErrorKind kTimedOut{"timed out"};
}  // namespace errc

class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // "<context>: <this>"; the result keeps this error as its cause.
  [[nodiscard]] Error Wrap(std::string context) const;
  // Same, but the new outer error also carries `kind`.
  [[nodiscard]] Error Wrap(const ErrorKind& kind, std::string context) const;

  // True when this error or any error in its cause chain has `kind`.
  bool Is(const ErrorKind& kind) const;
  // The whole chain, outermost first, joined by ": ".
  std::string Message() const;
  // This error's own text, without its causes.
  const std::string& Text() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const ErrorKind* Kind() const { return kind_; }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

// Success value for Status-returning functions.
inline Status Ok() { return {}; }

}  // namespace tarn
