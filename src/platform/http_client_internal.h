// Helpers shared by the two HTTP client implementations.
#pragma once

#include <string_view>

#include "platform/http_client.h"

namespace tarn::platform::internal {

// Appends the header of one raw response line ("Name: value\r\n") to `headers`, trimming the
// value; status lines, blank lines and lines without a name are ignored.
void ParseHeaderLine(std::string_view line, HttpHeaders& headers);

}  // namespace tarn::platform::internal
