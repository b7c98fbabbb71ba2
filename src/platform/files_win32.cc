/*
 * Implements the same whole-file helpers and File class on Win32 handles. Paths are widened to
 * UTF-16 for the system calls, while errors keep the original text. The writing functions share
 * one opener and one write loop, and the replacing ones must close their temporary file before
 * moving it over the target. The POSIX `mode` arguments are ignored. A File keeps its handle as an
 * integer in h_, with -1 for closed, which is also the value of INVALID_HANDLE_VALUE.
 */
#include <windows.h>

#include "base/unique_handle.h"
#include "platform/files.h"
#include "platform/handles_win32.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// Reads the thread's last error itself, so it must be called right after the failing call, before
// another API call can replace the code.
Error fileError(const std::string& op, const std::string& path) {
  return Win32Error(op + " " + path, GetLastError());
}

Result<UniqueWinHandle> openForWrite(const std::string& path) {
  std::wstring w = Widen(path);
  // CREATE_ALWAYS empties an existing file. Others may read while this handle is open, but cannot
  // open the file for writing or deleting, nor rename it.
  UniqueWinHandle f(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return Fail(fileError("open", path));
  return f;
}

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // The API takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5 GiB. The leading :: picks the Win32 WriteFile over the function
    // of the same name in this namespace.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(fileError("write", path));
    data.remove_prefix(n);
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  std::wstring w = Widen(path);
  // Sharing everything lets the read succeed while another process has the file open for writing,
  // and does not block a rename or removal meanwhile.
  UniqueWinHandle f(CreateFileW(w.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return Fail(fileError("open", path));
  std::string out;
  LARGE_INTEGER size{};
  // Only a hint for the reservation; the loop below decides where the file ends.
  if (GetFileSizeEx(f.Get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  DWORD n = 0;
  for (;;) {
    if (!::ReadFile(f.Get(), buf, sizeof buf, &n, nullptr)) return Fail(fileError("read", path));
    // A successful read of 0 bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned) {
  auto f = openForWrite(path);
  if (!f) return Fail(f.error());
  return writeAll(f->Get(), data, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  const std::string tmp = path + ".tmp";
  {
    auto f = openForWrite(tmp);
    if (!f) return Fail(f.error());
    if (auto st = writeAll(f->Get(), data, tmp); !st) return st;
    // Flushed before the move, so that the new name cannot reach the disk ahead of the content.
    // Leaving this block closes the handle, which does not share delete access and would make the
    // move fail.
    if (!FlushFileBuffers(f->Get())) return Fail(fileError("sync", tmp));
  }
  return RenameFile(tmp, path);
}

Status WriteFileAtomicKeepingAccess(const std::string& path, std::string_view data, unsigned) {
  const std::string tmp = path + ".tmp";
  {
    auto f = openForWrite(tmp);
    if (!f) return Fail(f.error());
    if (auto st = writeAll(f->Get(), data, tmp); !st) return st;
    if (!FlushFileBuffers(f->Get())) return Fail(fileError("sync", tmp));
  }
  // ReplaceFile gives the new content the replaced file's access list (and attributes); a
  // rename would leave the temporary file's inherited one.
  std::wstring wp = Widen(path), wt = Widen(tmp);
  // The flag lets the replacement go ahead even when attributes or access entries cannot be merged
  // onto the new file.
  if (ReplaceFileW(wp.c_str(), wt.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                   nullptr)) {
    return Ok();
  }
  // Saved before the fallback or the cleanup runs, as either may change the last error.
  const DWORD err = GetLastError();
  // ReplaceFile needs an existing target. On the first write there is none, so a plain rename puts
  // the file in place with the access list it was created with.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return RenameFile(tmp, path);
  DeleteFileW(wt.c_str());
  return Fail(Win32Error("replace " + path, err));
}

Status MakeDirs(const std::string& path, unsigned) {
  if (path.empty()) return Ok();
  std::wstring w = Widen(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  // Any failure to read the attributes is treated as "not there yet"; if the cause is something
  // else, CreateDirectoryW below reports it.
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory"));
  }
  auto sep = path.find_last_of("\\/");
  // The colon test stops at the drive: "C:\data" does not recurse into "C:", which would mean the
  // current folder of that drive. "C:\data\logs" recurses once, into "C:\data".
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':') {
    if (auto s = MakeDirs(path.substr(0, sep), 0); !s) return s;
  }
  // Another process may have created the folder since the check above, so an existing one is not
  // an error.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(fileError("mkdir", path));
  }
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  std::wstring wf = Widen(from), wt = Widen(to);
  // Write-through makes the call return only once the move is on disk. Copying is not allowed by
  // these flags, so a move to another volume fails instead of turning into a copy that readers
  // could see half done.
  if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(fileError("rename", from));
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  std::wstring w = Widen(path);
  if (!DeleteFileW(w.c_str())) return Fail(fileError("remove", path));
  return Ok();
}

Status WriteFileDurable(const std::string& path, std::string_view data, unsigned) {
  auto f = openForWrite(path);
  if (!f) return Fail(f.error());
  if (auto st = writeAll(f->Get(), data, path); !st) return st;
  // Flushes in place, without a temporary file: a crash during the write can leave partial
  // content.
  if (!FlushFileBuffers(f->Get())) return Fail(fileError("sync", path));
  return Ok();
}

Status WriteFileAtomicUnsynced(const std::string& path, std::string_view data, unsigned) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the handle before the rename, which the handle's share mode would
    // otherwise block.
    auto f = openForWrite(tmp);
    if (!f) return Fail(f.error());
    if (auto st = writeAll(f->Get(), data, tmp); !st) return st;
  }
  return RenameFile(tmp, path);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  // The search takes a pattern rather than a folder: "C:\logs" becomes "C:\logs\*", and an empty
  // `dir` becomes "*", the current folder.
  std::wstring pattern = Widen(JoinPath(dir, "*"));
  WIN32_FIND_DATAW fd{};
  // The basic level skips the short 8.3 names, which are not used here, and the large fetch asks
  // for more entries per query.
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    // Ordinary folders at least match "." and "..", but a drive root has neither, so an empty root
    // ends up here.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // no entries at all
    return Fail(fileError("list", dir));
  }
  struct FindCloser {
    HANDLE h;
    ~FindCloser() { FindClose(h); }
  } closer{h};
  // The first entry is already in `fd`, so the test comes last. `continue` jumps to that test, so
  // skipping "." still advances to the next entry.
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(Narrow(name));
  } while (FindNextFileW(h, &fd));
  // The loop ends on an error as well as at the end of the list, and only the last error tells
  // which. It is read before `closer` runs, since FindClose could change it.
  if (GetLastError() != ERROR_NO_MORE_FILES) return Fail(fileError("list", dir));
  return names;
}

Result<int64_t> FileSize(const std::string& path) {
  std::wstring w = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    return Fail(fileError("stat", path));
  }
  // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Either separator at the end of `dir` is accepted, so "C:/logs/" and "a.log" give
  // "C:/logs/a.log" without a second one.
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

namespace {

// Used for both kinds of File, so that a log can be read, renamed or removed while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE native(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// OPEN_ALWAYS creates a missing file and leaves existing content alone. The attribute right serves
// Size(), and SYNCHRONIZE is needed for ordinary blocking writes.
Result<File> File::OpenForAppend(const std::string& path, unsigned) {
  std::wstring w = Widen(path);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end of file.
  HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(fileError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::OpenForRead(const std::string& path) {
  std::wstring w = Widen(path);
  // The sequential flag is only a caching hint; ReadAt may still use any offset.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(fileError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File::~File() {
  if (h_ != -1) CloseHandle(native(h_));
}

// Leaves the source closed, so the handle has one owner and is closed once.
File::File(File&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed first, or it would leak when h_ is overwritten.
    if (h_ != -1) CloseHandle(native(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

bool File::IsOpen() const { return h_ != -1; }

Status File::Write(std::string_view data) {
  if (h_ == -1) return Fail(Error("write " + path_ + ": file is closed"));
  return writeAll(native(h_), data, path_);
}

Status File::Sync() {
  if (h_ == -1) return Fail(Error("sync " + path_ + ": file is closed"));
  // Flushing needs write access, so a File from OpenForRead gets an error here.
  if (!FlushFileBuffers(native(h_))) return Fail(fileError("sync", path_));
  return Ok();
}

Result<int64_t> File::Size() const {
  if (h_ == -1) return Fail(Error("stat " + path_ + ": file is closed"));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(native(h_), &size)) return Fail(fileError("stat", path_));
  return static_cast<int64_t>(size.QuadPart);
}

Result<size_t> File::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (h_ == -1) return Fail(Error("read " + path_ + ": file is closed"));
  if (offset < 0) return Fail(errc::kInvalidArgument, "read " + path_ + ": negative offset");
  size_t got = 0;
  while (got < n) {
    // The OVERLAPPED structure passes the offset with the read itself, so no seek is needed. It is
    // split into halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    const uint64_t at = static_cast<uint64_t>(offset) + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(native(h_), buf + got, chunk, &r, &ov)) {
      // With an explicit offset, reading at or past the end fails with this code instead of
      // returning 0 bytes. It counts as the end, and what was read so far is returned.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return Fail(fileError("read", path_));
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

Status File::Close() {
  if (h_ == -1) return Ok();
  // h_ is reset before the handle is closed, so even after a failed close the destructor does not
  // touch the handle again.
  HANDLE h = native(std::exchange(h_, -1));
  if (!CloseHandle(h)) return Fail(fileError("close", path_));
  return Ok();
}

}  // namespace tarn::platform
