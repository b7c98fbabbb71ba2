// PowerShell queries whose output is JSON: psJSON runs one through the shared PowerShell runner
// and decodePSJSON turns its output into a list of records, whether PowerShell printed a list,
// a single object (it does so for one result) or nothing. Small readers for the members follow.
// Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tarn::metrics {

// Trimmed output; empty counts as "[]"; anything not starting with "[" is wrapped in brackets.
// The result is always a JSON array; text that does not decode is kInvalidArgument.
Result<nlohmann::json> decodePSJSON(std::string_view output);

// Runs "$ProgressPreference='SilentlyContinue'; " + command + " | ConvertTo-Json -Compress
// -Depth 3" with `limit` and `cancel`, and decodes the output. Fails when the run fails or the
// output does not decode (a non-zero exit with whole JSON is used).
Result<nlohmann::json> psJSON(platform::Platform& os, std::string_view command,
                              std::chrono::milliseconds limit, const CancelToken& cancel);

// Member `key` of `obj` as text: a string as it is, a number or boolean as its JSON text, "" when
// missing, null or anything else.
std::string jsonText(const nlohmann::json& obj, std::string_view key);
// Member `key` as an integer (a number, or a string of digits); nullopt otherwise.
std::optional<int64_t> jsonInt(const nlohmann::json& obj, std::string_view key);
// Member `key` as a boolean (true/false, or 1/0 as PowerShell prints some enums); nullopt
// otherwise.
std::optional<bool> jsonBool(const nlohmann::json& obj, std::string_view key);

// `s` without leading and trailing white space.
std::string_view trim(std::string_view s);

}  // namespace tarn::metrics
