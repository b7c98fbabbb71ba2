// Pieces of the canonical document encoding shared inside the telemetry module.
#pragma once

#include <string>
#include <string_view>

namespace tarn::telemetry {

// Appends `"key":` as the canonical encoding writes a member's key.
void AppendKey(std::string& out, std::string_view key);

}  // namespace tarn::telemetry
