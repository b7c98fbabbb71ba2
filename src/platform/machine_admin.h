// Machine administration the installer and the legacy clean-up need beyond Platform: the
// autostart values under the users' Run keys, the kind of a drive, and file identity. The Win32
// implementation is the product; the POSIX stand-in has an empty registry (no hives, every Run
// key missing), knows no transient drives and compares files by device and inode. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// Kind of the error DeleteRunValue returns when the Run key exists but cannot be opened.
inline constexpr ErrorKind kRunKeyUnavailable{"run key unavailable"};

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
};

std::unique_ptr<MachineAdmin> MakeNativeMachineAdmin();

}  // namespace tarn::platform
