// The installer's file and drive helpers.
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "service/install_internal.h"

namespace tarn::service {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string parentDir(const std::string& path) {
  // Only the last separator counts and it is dropped: "C:\a.exe" gives "C:", and "/a" gives "".
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return "";
  return path.substr(0, sep);
}

std::string volumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::string(path.substr(0, 2));
  }
  // \\server\share: two separators, a host, a separator, a share name.
  if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
    size_t host_end = 2;
    while (host_end < path.size() && !isSep(path[host_end])) ++host_end;
    // Rejects a host with nothing after it and an empty share name, as in "\\srv\" and "\\srv\\x".
    if (host_end + 1 >= path.size() || isSep(path[host_end + 1])) return "";
    size_t share_end = host_end + 1;
    while (share_end < path.size() && !isSep(path[share_end])) ++share_end;
    return std::string(path.substr(0, share_end));
  }
  return "";
}

std::pair<bool, std::string> transientDrive(platform::MachineAdmin& admin, std::string_view path) {
  const std::string volume = volumeName(path);
  if (volume.empty()) return {false, ""};
  // The volume name has no trailing separator; adding it names the root, "C:\", and not the
  // current directory on that drive.
  switch (admin.DriveKindOf(volume + "\\")) {
    case platform::DriveKind::kRemovable:
      return {true, "removable media"};
    case platform::DriveKind::kCdRom:
      return {true, "a mounted CD/DVD or ISO image"};
    case platform::DriveKind::kOther:
      break;
  }
  return {false, ""};
}

bool sameFile(platform::MachineAdmin& admin, const std::string& a, const std::string& b) {
  return admin.SameFile(a, b);
}

Status copyExecutable(platform::MachineAdmin& admin, const std::string& from,
                      const std::string& to) {
  if (sameFile(admin, from, to)) return Ok();  // installing from the installed file itself
  const std::string dir = parentDir(to);
  // A bare file name has no directory to create.
  if (!dir.empty()) {
    if (auto st = platform::MakeDirs(dir, 0755); !st) {
      return Fail(st.error().Wrap("creating " + dir));
    }
  }
  auto data = platform::ReadFile(from);
  if (!data) return Fail(data.error());
  // The new file is written beside the target, so the last step is a rename within one directory
  // and `to` keeps its old content until the copy is complete. A failed write tries to remove the
  // partial file and returns the write's own error.
  const std::string next = to + ".new";
  if (auto st = platform::WriteFile(next, *data, 0755); !st) {
    (void)platform::RemoveFile(next);
    return st;
  }
  std::error_code ec;
  using std::filesystem::perms;
  // Comes before the rename, so the file already has its mode when it takes the final name.
  std::filesystem::permissions(fsPath(next),
                               perms::owner_all | perms::group_read | perms::group_exec |
                                   perms::others_read | perms::others_exec,
                               ec);
  if (ec) return Fail(Error(ec.message()).Wrap("chmod " + next));
  return platform::RenameFile(next, to);
}

void stopAndWait(platform::Service& service, const Host& host) {
  auto state = service.SendStop();
  if (!state) return;  // not running, or cannot be stopped: nothing to wait for
  platform::ServiceState last = *state;
  // Waits at most 40 times 250 ms, about 10 seconds plus the queries. The caller is not told
  // whether the service stopped and goes on either way. A state that is already STOPPED skips the
  // loop.
  for (int i = 0; i < 40 && last != platform::ServiceState::kStopped; ++i) {
    host.sleep(std::chrono::milliseconds(250));
    auto now = service.QueryState();
    if (!now) break;
    last = *now;
  }
}

}  // namespace tarn::service
