// The installer's helpers, declared for the tests of this module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/machine_admin.h"
#include "platform/platform.h"
#include "service/service.h"

namespace tarn::service {

// UTF-8 path text as a std::filesystem path (never read in the ANSI code page on Windows).
std::filesystem::path fsPath(const std::string& utf8);
// The text before the last '\\' or '/', or "" when there is none.
std::string parentDir(const std::string& path);

// The volume name at the start of a Windows path: "C:" for drive paths, "\\server\share" for
// UNC paths, "" otherwise.
std::string volumeName(std::string_view path);

// (true, description) when `path` lies on removable media ("removable media") or a CD-ROM drive
// ("a mounted CD/DVD or ISO image"); (false, "") otherwise, also when the kind is unknown.
std::pair<bool, std::string> transientDrive(platform::MachineAdmin& admin, std::string_view path);

// Whether both paths exist and name the same file.
bool sameFile(platform::MachineAdmin& admin, const std::string& a, const std::string& b);

// Copies `from` to `to` through `to` + ".new" and a rename (mode 0755 on POSIX), creating the
// destination's directory. Nothing happens when both name the same file.
Status copyExecutable(platform::MachineAdmin& admin, const std::string& from,
                      const std::string& to);

// True when both program paths end in the same file name: exactly on POSIX; on Windows either
// separator counts and ASCII letters compare without case (names of NTFS files ignore it).
bool sameProgramName(platform::PathFlavor flavor, std::string_view a, std::string_view b);

// Sends STOP; when that worked, polls up to 40 times, 250 ms apart, until the service reports
// STOPPED or a query fails.
void stopAndWait(platform::Service& service, const Host& host);

}  // namespace tarn::service
