// Text that console tools (quser, w32tm, wevtutil, auditpol, netsh) write to a pipe: Windows
// writes it in the console's OEM code page, which is UTF-8 only on machines set up so.
#pragma once

#include <string>
#include <string_view>

namespace tarn::platform {

// `bytes` decoded from the OEM code page as UTF-8. Win32: the system's OEM code page; POSIX: the
// bytes as they are, invalid sequences replaced by U+FFFD.
std::string ConsoleTextToUtf8(std::string_view bytes);

// `bytes` decoded from Windows code page `codePage` (850, 437, 65001, ...). Win32 only; POSIX
// treats every code page as UTF-8 (invalid sequences replaced).
std::string CodePageToUtf8(std::string_view bytes, unsigned codePage);

// A tool's output as UTF-8: a leading UTF-8 byte-order mark removed, text that is valid UTF-8
// kept as it is, anything else decoded from the OEM code page.
std::string ToolTextToUtf8(std::string_view bytes);

}  // namespace tarn::platform
