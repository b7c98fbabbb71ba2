// Exact JSON text writing shared by every on-disk and on-wire format: strings with the standard
// escapes plus "<", ">" and "&" as \u003c \u003e \u0026 (and U+2028/U+2029 escaped, so the text is
// also safe inside script), invalid UTF-8 replaced by U+FFFD so the output is always valid JSON,
// and floats in their shortest round-trip form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

// Appends `s` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

// Appends `v` in the shortest form that reads back exactly: plain decimal notation unless
// |v| < 1e-6 or |v| >= 1e21 (then exponent form such as 1e-7 or 1e+21). NaN and infinities
// fail with kInvalidArgument and append nothing.
Status AppendJsonDouble(std::string& out, double v);

}  // namespace tarn
