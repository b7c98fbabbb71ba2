// Two facts about the computer that go into a new asset, read through the Windows tool "wmic".
// Both probes never fail: anything that goes wrong yields "". Thread-safe when the platform is.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarn::api {

// "wmic bios get SerialNumber /value": the firmware serial number, or "".
std::string GetSerial(platform::Platform& os);
// "wmic computersystem get Manufacturer /value": the manufacturer name, or "".
std::string GetManufacturerName(platform::Platform& os);

// The value of the first line of `output` that starts with `prefix` (case-sensitive, such as
// "SerialNumber="), with surrounding white space removed; "" when no line does.
std::string ParseWmicValue(std::string_view output, std::string_view prefix);

}  // namespace tarn::api
