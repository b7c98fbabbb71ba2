/*
 * Both functions pass the bytes to the same UTF-8 repair, ignoring any code page.
 */
#include "base/utf8.h"
#include "platform/console_text.h"

namespace tarn::platform {

std::string ConsoleTextToUtf8(std::string_view bytes) { return SanitizeUtf8(bytes); }

std::string CodePageToUtf8(std::string_view bytes, unsigned) { return SanitizeUtf8(bytes); }

}  // namespace tarn::platform
