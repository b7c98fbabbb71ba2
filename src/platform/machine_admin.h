// Machine administration the installer and the legacy clean-up need beyond Platform: the
// autostart values under the users' Run keys, the kind of a drive, file identity, the program of
// a running process, and reading and deleting files inside folders that users control without
// following their links. The Win32 implementation is the product; the POSIX stand-in has an empty
// registry (no hives, every Run key missing), knows no transient drives, compares files by device
// and inode, and reads processes from /proc. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// Kind of the error DeleteRunValue returns when the Run key exists but cannot be opened.
inline constexpr ErrorKind kRunKeyUnavailable{"run key unavailable"};
// Kind of the error ReadFileBelow and RemoveFileBelow return when a name on the way is a link (a
// symbolic link, junction or any other reparse point).
inline constexpr ErrorKind kLinkRefused{"link refused"};

enum class DriveKind { kRemovable, kCdRom, kOther };

class MachineAdmin {
 public:
  virtual ~MachineAdmin() = default;
  // The names of the user hives currently loaded (the subkeys of HKEY_USERS).
  virtual Result<std::vector<std::string>> LoadedUserHives() = 0;
  // Deletes the value `name` from "Software\Microsoft\Windows\CurrentVersion\Run" of the user
  // hive `hive`, or of the current user when `hive` is empty. kNotFound when the key or the
  // value is missing; kRunKeyUnavailable when the key cannot be opened for writing; any other
  // error comes from deleting the value. Messages are the OS text alone.
  virtual Status DeleteRunValue(std::string_view hive, std::string_view name) = 0;
  // The kind of the drive whose root is `root` (for example "E:\"); kOther when unknown.
  virtual DriveKind DriveKindOf(std::string_view root) = 0;
  // True when both paths exist and name the same file (same volume and file identity); false
  // when either cannot be examined.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // The full path of the program file the running process `pid` was started from. kNotFound
  // when there is no such process; kPermissionDenied (or another error) when it cannot be asked.
  virtual Result<std::string> ProcessImagePath(int pid) = 0;
  // Reads up to `limit` bytes of the regular file reached from the folder `base` through the
  // plain names `below` (folders, then the file), following no link on the way: such a name fails
  // with kLinkRefused and nothing behind it is read. `base` itself is trusted (it may be a link).
  // Each folder is held open while the next name is opened in it, so a folder renamed or swapped
  // for a link meanwhile cannot redirect the walk. kNotFound when a name
  // is missing; kInvalidArgument when `below` is empty, a name is not plain ("", ".", "..", or
  // with a separator) or the last one is not a regular file.
  virtual Result<std::string> ReadFileBelow(const std::string& base,
                                            const std::vector<std::string>& below,
                                            size_t limit) = 0;
  // Deletes that file through a handle opened in the same way, with the same errors: a link on
  // the way, or as the file itself, is refused and left in place.
  virtual Status RemoveFileBelow(const std::string& base,
                                 const std::vector<std::string>& below) = 0;
};

std::unique_ptr<MachineAdmin> MakeNativeMachineAdmin();

}  // namespace tarn::platform
