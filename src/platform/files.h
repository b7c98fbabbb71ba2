// Whole-file operations with the durability the system needs. Paths are UTF-8 text. Errors name
// the path and carry kNotFound or kPermissionDenied where the OS said so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` (new files get `mode` on POSIX) and writes `data` in place.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Like WriteFile, then flushes the file to stable storage.
Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode = 0600);

// Replaces `path` atomically: writes path + ".tmp", flushes it to disk, renames it over `path`.
// A crash leaves either the old or the new content, never a torn file.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Like WriteFileAtomic, and the new content keeps the access list of the file it replaces: its
// DACL on Windows, its mode (and owner, where the process may set it) on POSIX. A file that did
// not exist gets `mode`. For files whose permissions were set on purpose, such as a configuration
// holding a secret.
Status WriteFileAtomicKeepingAccess(const std::string& path, std::string_view data,
                                    unsigned mode = 0600);

// Creates `path` and missing parents; directories it creates get `mode` on POSIX.
Status MakeDirs(const std::string& path, unsigned mode);

// Renames over an existing target.
Status RenameFile(const std::string& from, const std::string& to);

// kNotFound when there was nothing to remove.
Status RemoveFile(const std::string& path);

// Replaces `path` through path + ".tmp" and a rename, without flushing to disk first: safe
// against a crash of the process (readers see the old or the new content), not against a power
// loss. For files whose loss only repeats work, such as a read cursor.
Status WriteFileAtomicUnsynced(const std::string& path, std::string_view data,
                               unsigned mode = 0600);

// The names (not paths) of the entries in `dir`, without "." and "..", in no particular order.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// Size in bytes of the file at `path`.
Result<int64_t> FileSize(const std::string& path);

// `name` joined to `dir` with the native separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// An open file: either appended to (writes always land at its end) or read at offsets. Others
// may read, rename or remove the file while it is open (on Windows too). Move-only; the
// destructor closes without reporting, Close() reports. Not thread-safe.
class File {
 public:
  // Opens `path` for appending, creating it with `mode` on POSIX when missing.
  static Result<File> OpenForAppend(const std::string& path, unsigned mode = 0600);
  // Opens an existing file for reading.
  static Result<File> OpenForRead(const std::string& path);

  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // Writes all of `data` at the end of the file. On failure part of it may have been written.
  Status Write(std::string_view data);
  // Flushes what was written to stable storage.
  Status Sync();
  Result<int64_t> Size() const;
  // Reads up to `n` bytes at `offset` into `buf`; fewer only at the end of the file, 0 there.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;
  // Closes the file; a second Close is a no-op.
  Status Close();

 private:
  File(std::intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  std::intptr_t h_ = -1;  // fd on POSIX, HANDLE on Windows; -1 when closed
  std::string path_;
};

}  // namespace tarn::platform
