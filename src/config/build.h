// Values fixed when the executable is built (CMake cache variables TARN_BASE_URL and
// TARN_VENDOR_DOMAIN), not configurable at run time.
#pragma once

#include <string_view>

namespace tarn::config {

// The compiled-in vendor API base URL: the default server. The ingest endpoint and every API path
// hang below it.
inline constexpr std::string_view BaseURL = TARN_BASE_URL;
// The vendor's domain name as users see it in messages.
inline constexpr std::string_view VendorDomain = TARN_VENDOR_DOMAIN;

}  // namespace tarn::config
