// Text helpers for messages: Quote renders a string the way "%q" does in messages (double quotes,
// backslash escapes for quotes, backslashes and non-printable bytes), so offending input stays
// readable and unambiguous in errors.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// "%q": a double-quoted string. Printable ASCII and printable multi-byte UTF-8 stand as they are;
// \a \b \f \n \r \t \v get their short escapes; other control bytes and invalid UTF-8 bytes
// become \xNN; code points that print nothing visible (C1 controls, format characters such as
// the BOM and bidirectional marks, separators, spaces other than U+0020 such as NBSP, private use,
// noncharacters) become \uXXXX, or \UXXXXXXXX beyond U+FFFF.
std::string Quote(std::string_view s);

// ASCII lower-casing; bytes >= 0x80 are left alone.
std::string AsciiLower(std::string_view s);

}  // namespace tarn
