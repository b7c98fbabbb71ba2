// Whole-file operations with the durability the system needs. Paths are UTF-8 text. Errors name
// the path and carry kNotFound or kPermissionDenied where the OS said so.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` (new files get `mode` on POSIX) and writes `data` in place.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Replaces `path` atomically: writes path + ".tmp", flushes it to disk, renames it over `path`.
// A crash leaves either the old or the new content, never a torn file.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates `path` and missing parents; directories it creates get `mode` on POSIX.
Status MakeDirs(const std::string& path, unsigned mode);

// Renames over an existing target.
Status RenameFile(const std::string& from, const std::string& to);

// kNotFound when there was nothing to remove.
Status RemoveFile(const std::string& path);

}  // namespace tarn::platform
