// The control channel's records and their wire form. Every message is the compact JSON encoding
// of one record followed by one line feed, at most kMaxLineBytes long. Keys are written in the
// order of the fields below; a key marked "omitted when empty" is left out for an empty string,
// list or raw value; times are always written (an unset time as "0001-01-01T00:00:00Z"); "<", ">"
// and "&" in strings are escaped as \u003c, \u003e and \u0026.
//
// Decoders accept a JSON object, ignore unknown keys, read null as the zero value and fail with
// errc::kInvalidArgument on anything else (not an object, a value of the wrong type). Raw values
// ("params", "data") are kept as compact JSON text. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tarn::ipc {

// The longest line either side reads or writes, line feed excluded.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The server's answer to "pause" or "disconnect" without the right admin token. Call turns it
// into an error of kind kAdminRequired, so callers can offer to elevate.
inline constexpr std::string_view kAdminRequiredMessage =
    "this action requires administrator rights: run it with sudo (macOS/Linux) or from an "
    "elevated prompt (Windows)";
inline constexpr ErrorKind kAdminRequired{"administrator rights required"};

struct RegisterProgress {
  int Step = 0;  // 0-based index of the step being reported
  int Total = 0;
  std::string StepName;
  std::string Status;  // "pending", "in_progress" or "complete"
  std::string Detail;  // omitted when empty
  friend bool operator==(const RegisterProgress&, const RegisterProgress&) = default;
};

struct Request {
  std::string Method;
  std::string Params;      // raw JSON; omitted when empty
  std::string AdminToken;  // omitted when empty
};

struct Response {
  bool OK = false;
  std::string Data;   // raw JSON; omitted when empty
  std::string Error;  // omitted when empty
  std::optional<RegisterProgress> Progress;
  bool Done = false;
};

struct PauseRequest {
  bool Paused = false;
};

struct RegisterRequest {
  std::string OrgID;  // the organisation code the user typed
  std::string PIN;
};

struct RegisterResult {
  std::string OrgID;
  std::string OrgName;
  std::string DeviceID;
  friend bool operator==(const RegisterResult&, const RegisterResult&) = default;
};

struct LegacyConfig {
  std::string OrgID;
  std::string OrgName;
  std::string DeviceID;
  std::string AccessToken;
  Time RegisteredAt;
  friend bool operator==(const LegacyConfig&, const LegacyConfig&) = default;
};

struct AboutResponse {
  std::string OrgID;
  std::string OrgName;
  std::string DeviceID;
  std::string DeviceName;
  std::string Version;
  std::string OS;
  std::string Platform;
  Time RegisteredAt;
  friend bool operator==(const AboutResponse&, const AboutResponse&) = default;
};

struct StatusResponse {
  bool Registered = false;
  bool Connected = false;
  bool Paused = false;
  std::string OrgID;       // omitted when empty
  std::string OrgName;     // omitted when empty
  std::string DeviceID;    // omitted when empty
  std::string DeviceName;  // omitted when empty
  std::string OS;
  std::string Platform;
  std::string Version;
  std::vector<std::string> Collectors;
  int64_t EventsToday = 0;
  Time LastSync;
  Time RegisteredAt;
  int64_t SpoolBytes = 0;
  int64_t Dropped = 0;
  Time LastDelivered;
  std::string LastError;            // omitted when empty
  std::vector<std::string> Health;  // omitted when empty
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

// The exact JSON text of a record, without the line feed. A raw value that is not valid JSON is
// treated as empty (left out); a valid one is written compactly with "<", ">" and "&" escaped.
std::string Encode(const Request& r);
std::string Encode(const Response& r);
std::string Encode(const RegisterProgress& r);
std::string Encode(const PauseRequest& r);
std::string Encode(const RegisterRequest& r);
std::string Encode(const RegisterResult& r);
std::string Encode(const LegacyConfig& r);
std::string Encode(const AboutResponse& r);
std::string Encode(const StatusResponse& r);

Result<Request> DecodeRequest(std::string_view text);
Result<Response> DecodeResponse(std::string_view text);
Result<RegisterProgress> DecodeRegisterProgress(std::string_view text);
Result<PauseRequest> DecodePauseRequest(std::string_view text);
Result<RegisterRequest> DecodeRegisterRequest(std::string_view text);
Result<RegisterResult> DecodeRegisterResult(std::string_view text);
Result<LegacyConfig> DecodeLegacyConfig(std::string_view text);
Result<AboutResponse> DecodeAboutResponse(std::string_view text);
Result<StatusResponse> DecodeStatusResponse(std::string_view text);

}  // namespace tarn::ipc
