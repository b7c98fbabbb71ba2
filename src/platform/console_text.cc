/*
 * Tries UTF-8 before the OEM code page, as accented OEM text rarely forms valid UTF-8.
 */
#include "platform/console_text.h"

#include "base/utf8.h"

namespace tarn::platform {

std::string ToolTextToUtf8(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return ConsoleTextToUtf8(bytes);
}

}  // namespace tarn::platform
