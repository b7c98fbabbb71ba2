// Pieces of the registration workflow, exposed for its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "platform/platform.h"

namespace tarn::registration {

// Searches categories with `preferred`, "laptop", "desktop" and "server" in turn; the first
// search that succeeds with an entry gives (its ID, the first of its parents or ""). Both are ""
// when every search fails or finds nothing.
std::pair<std::string, std::string> findCategories(api::Client& client, std::string_view token,
                                                   std::string_view preferred);

// The catalogue identifier of this computer's manufacturer, or "" when wmic reports none, the
// list cannot be fetched or nothing matches. The list is not requested without a name.
std::string findManufacturer(api::Client& client, platform::Platform& os, std::string_view token);

// The ID of the first entry (in list order) whose text equals `name` ignoring case or contains
// it ignoring case; "" when none does or `name` is empty.
std::string matchManufacturer(const std::vector<api::Manufacturer>& list, std::string_view name);

// Lower-cases UTF-8 text with simple case folding of Latin, Greek, Cyrillic and Armenian letters
// (and the Kelvin and Angstrom signs); other characters and invalid bytes are copied.
std::string foldCase(std::string_view s);

}  // namespace tarn::registration
