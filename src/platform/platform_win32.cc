// The Windows platform: the product's real implementation.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <aclapi.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "platform/handles_win32.h"
#include "platform/hardware_address.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/tool_run_internal.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// Uses the usual two calls: the first is expected to fail and only stores the needed size,
// terminator included; the second stores the length without it. For "pc1" the sizes are 4 and then
// 3, so the resize cuts the buffer to the name. An empty domain ends as "", not as an error.
Result<std::string> computerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  if (!GetComputerNameExW(format, buf.data(), &size)) {
    return Fail(Win32Error("reading computer name", GetLastError()));
  }
  buf.resize(size);
  return Narrow(buf);
}

// Reads an HKLM value of the 64-bit view with the RRF type filter `flags`.
Result<std::vector<BYTE>> regValue(std::string_view key, std::string_view name, DWORD flags) {
  std::wstring wkey = Widen(key), wname = Widen(name);
  // The first call passes no buffer and only learns the size and whether the value exists with an
  // accepted type.
  DWORD size = 0;
  LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(),
                            flags | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr, &size);
  std::string what = "registry value " + std::string(key) + "\\" + std::string(name);
  if (st != ERROR_SUCCESS) {
    // A value whose type the filter rejects is reported like a missing one, which is what the
    // interface promises.
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_UNSUPPORTED_TYPE) {
      return Fail(errc::kNotFound, what + ": not found");
    }
    return Fail(Win32Error(what, static_cast<DWORD>(st)));
  }
  // Two spare bytes leave room for one more wide character. If the value grows beyond that between
  // the calls, the second call fails and its error is returned.
  std::vector<BYTE> data(size + 2);
  size = static_cast<DWORD>(data.size());
  st = RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(), flags | RRF_SUBKEY_WOW6464KEY,
                    nullptr, data.data(), &size);
  if (st != ERROR_SUCCESS) return Fail(Win32Error(what, static_cast<DWORD>(st)));
  // Cuts the buffer to the bytes really delivered, so callers can rely on size().
  data.resize(size);
  return data;
}

// Where a bare program name is found: the system directory, then the absolute folders of PATH.
// Never the working directory (the service runs as LocalSystem wherever it was started from),
// and never a relative PATH entry. A name with a folder part is taken as given.
bool isFile(const std::wstring& path) {
  // A folder named like the program must not end the search, so directories are ruled out along
  // with missing paths.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Builds a list of file names and a list of folders, then returns the first combination that is an
// existing file. The system directory comes first, so a program there wins over one of the same
// name on PATH.
std::optional<std::wstring> findProgram(const std::wstring& name) {
  if (name.empty()) return std::nullopt;
  // Not checked for existence here; a wrong path shows up as an error from CreateProcessW.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    return name;
  }
  std::vector<std::wstring> names{name};
  // A dot anywhere counts as an extension: "tool" tries tool.exe and then tool.com, while
  // "tool.v2" is looked up only as written.
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) {
    names = {name + L".exe", name + L".com"};
  }
  std::vector<std::wstring> dirs;
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  // A result of MAX_PATH or more is the size that would have been needed, not a length, so the
  // buffer then holds no usable path.
  if (n > 0 && n < MAX_PATH) dirs.emplace_back(sys, n);
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring path(size, L'\0');
    // The first call counted the terminator and this one does not, so the resize drops it.
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    size_t start = 0;
    // Each round takes the text up to the next semicolon. For "C:\\a;bin" it keeps C:\\a, drops
    // the relative bin, and stops once `start` is one past the end. Empty entries fail the
    // absolute test.
    while (start <= path.size()) {
      size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring dir = path.substr(start, end - start);
      // An entry may be wrapped in quotes; they must come off before the test below looks at the
      // drive letter.
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
        dir = dir.substr(1, dir.size() - 2);
      }
      // Absolute only: "C:\\..." or a "\\\\server\\share" path.
      const bool absolute = (dir.size() >= 3 && dir[1] == L':' &&
                             (dir[2] == L'\\' || dir[2] == L'/')) ||
                            (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
      if (absolute) dirs.push_back(std::move(dir));
      start = end + 1;
    }
  }
  // Folders are the outer loop, so a .com file in an earlier folder wins over a .exe file in a
  // later one.
  for (const std::wstring& dir : dirs) {
    for (const std::wstring& file : names) {
      std::wstring full = dir;
      if (full.back() != L'\\' && full.back() != L'/') full += L'\\';
      full += file;
      if (isFile(full)) return full;
    }
  }
  return std::nullopt;
}

// An inbound pipe whose read end allows overlapped reads (an anonymous pipe does not) and whose
// write end the child inherits.
Result<std::pair<HANDLE, HANDLE>> outputPipe() {
  // Process id and counter together give each run its own pipe name, also when several threads run
  // tools at once.
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\tarn-tool-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  // The first-instance flag makes creation fail if the name already exists, rather than joining a
  // pipe made by someone else. With no security attributes, this end is not inherited by the
  // child.
  HANDLE rd = CreateNamedPipeW(name.c_str(),
                               PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                   FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
                               0, nullptr);
  if (rd == INVALID_HANDLE_VALUE) return Fail(Win32Error("creating pipe", GetLastError()));
  // Closes the read end if opening the write end fails. On success both raw handles pass to the
  // caller, who must close them.
  UniqueWinHandle readEnd(rd);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE wr = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (wr == INVALID_HANDLE_VALUE) return Fail(Win32Error("creating pipe", GetLastError()));
  return std::pair<HANDLE, HANDLE>{readEnd.Release(), wr};
}

class Win32Platform final : public Platform {
 public:
  PathFlavor Flavor() const override { return PathFlavor::kWindows; }

  std::optional<std::string> Getenv(std::string_view name) override {
    std::wstring wname = Widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // Only ERROR_ENVVAR_NOT_FOUND means unset; another zero result is returned as an empty value.
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(n);
    return Narrow(buf);
  }

  std::string HomeDir() override {
    auto profile = Getenv("USERPROFILE");
    return profile ? *profile : std::string();
  }

  Result<std::string> HostName() override { return computerName(ComputerNameDnsHostname); }
  Result<std::string> DnsDomain() override { return computerName(ComputerNameDnsDomain); }

  // Being unable to open or query the token counts as not elevated.
  bool IsElevated() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueWinHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size)) {
      return false;
    }
    return elevation.TokenIsElevated != 0;
  }

  Status SetDacl(const std::string& path, std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wsddl = Widen(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
      return Fail(Win32Error("parsing security descriptor", GetLastError()));
    }
    // The access list and the owner found below point into this descriptor, so it must stay
    // allocated until SetNamedSecurityInfoW has returned.
    UniqueLocal owner(sd);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      return Fail(Win32Error("reading security descriptor", GetLastError()));
    }
    // A descriptor without an access list is refused, because applying a null one would grant
    // everyone full access.
    if (!present || dacl == nullptr) {
      return Fail(Win32Error("reading security descriptor", ERROR_OBJECT_NOT_FOUND));
    }
    // An owner in the descriptor ("O:BA") is set too, in the same step.
    PSID sdOwner = nullptr;
    BOOL ownerDefaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &sdOwner, &ownerDefaulted);
    // The protected flag stops entries inherited from the parent folder from being added to the
    // list.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (sdOwner != nullptr) what |= OWNER_SECURITY_INFORMATION;
    std::wstring wpath = Widen(path);
    DWORD st = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, what, sdOwner, nullptr, dacl,
                                     nullptr);
    if (st != ERROR_SUCCESS) return Fail(Win32Error("setting access list on " + path, st));
    return Ok();
  }

  // The child runs in a job object that ends with the run, so a limit or a cancellation ends
  // everything the tool started. Its output arrives through an overlapped pipe: one wait covers
  // output, the child's exit, cancellation (an event the token's callback sets) and the deadline.
  Result<ToolOutput> RunTool(const ToolRun& run) override {
    if (run.argv.empty()) return Fail(errc::kInvalidArgument, "running tool: empty command");
    const std::string& tool = run.argv[0];
    const auto deadline = internal::ToolDeadline(run.limit);
    // Manual reset: once cancelled, the event stays set, so a later wait sees it too.
    UniqueWinHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancelled) return Fail(Win32Error("creating event", GetLastError()));
    HANDLE cancelledEvent = cancelled.Get();
    auto onCancel = [cancelledEvent] { SetEvent(cancelledEvent); };
    // Declared after `cancelled`, so the callback is unregistered before the event handle is
    // closed.
    CancelRegistration reg(run.cancel, onCancel);
    if (run.cancel.Cancelled()) return Fail(internal::ToolCancelled(tool));

    std::optional<std::wstring> program = findProgram(Widen(tool));
    if (!program) return Fail(Error(errc::kNotFound, "program not found").Wrap("running " + tool));

    auto pipe = outputPipe();
    if (!pipe) return Fail(pipe.error());
    UniqueWinHandle readEnd(pipe->first), writeEnd(pipe->second);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Inheritable, because the child uses it as both standard input and standard error: it reads
    // end of file at once and its error text is discarded.
    UniqueWinHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                    nullptr));
    UniqueWinHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      // Closing the last job handle kills what is still in the job. This applies to a normal
      // return as well, so helpers the tool left behind end with the run.
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.Get();
    si.hStdOutput = writeEnd.Get();
    si.hStdError = nul.Get();
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, so it gets a buffer of its own.
    std::wstring cmd = Widen(JoinWindowsArgs(run.argv));
    // The resolved path is passed separately, so Windows does not do its own search, which would
    // include the working directory. The child starts suspended so that it cannot start processes
    // before it is in the job.
    if (!CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
      return Fail(Win32Error("running " + tool, GetLastError()));
    }
    UniqueWinHandle process(pi.hProcess), thread(pi.hThread);
    // Without a job (a parent job that forbids nesting) only the child itself can be ended.
    const bool inJob = job && AssignProcessToJobObject(job.Get(), process.Get());
    // Must follow the assignment: a process started before it would be outside the job and survive
    // TerminateJobObject.
    ResumeThread(thread.Get());
    // As long as this process holds a write end, the pipe never breaks and `reading` would stay
    // true after the child is gone.
    writeEnd.Reset();
    nul.Reset();

    UniqueWinHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = readDone.Get();
    ToolOutput out;
    char buf[65536];
    // `reading` means the pipe may still deliver, `pending` that one read is in flight and owns
    // `buf` and `ov`, and `exited` that the child has ended. The loop needs both the end of output
    // and the exit, in whichever order they come.
    bool reading = true, pending = false, exited = false;
    std::optional<Error> stopped;
    while (reading || !exited) {
      // At most one read is in flight, since a second would share the same buffer and OVERLAPPED.
      if (reading && !pending) {
        ResetEvent(ov.hEvent);
        DWORD n = 0;
        // A read that completes at once has its bytes in `buf` already, so the loop takes them and
        // tries again without waiting.
        if (ReadFile(readEnd.Get(), buf, sizeof buf, &n, &ov)) {
          out.out.append(buf, n);
          continue;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
          pending = true;
        } else {
          reading = false;  // ERROR_BROKEN_PIPE: every writer is gone
          continue;
        }
      }
      HANDLE handles[3];
      DWORD count = 0;
      // The wait reports the lowest signalled index, so the order is a priority: cancellation,
      // then output, then exit.
      handles[count++] = cancelledEvent;
      // MAXDWORD marks a source that is not in the array and matches no returned slot. After the
      // output has ended, the array is cancellation and process, so `readSlot` is MAXDWORD and
      // `exitSlot` is 1.
      const DWORD readSlot = pending ? count : MAXDWORD;
      if (pending) handles[count++] = ov.hEvent;
      const DWORD exitSlot = !exited ? count : MAXDWORD;
      if (!exited) handles[count++] = process.Get();
      DWORD timeout = INFINITE;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        // Rounded up so the wait does not end just before the deadline. The cap of INFINITE - 1
        // keeps a very long limit from turning into an endless wait, and a passed deadline becomes
        // 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        timeout = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
      }
      const DWORD w = WaitForMultipleObjects(count, handles, FALSE, timeout);
      if (w == WAIT_OBJECT_0) {
        stopped = internal::ToolCancelled(tool);
        break;
      }
      if (w == WAIT_TIMEOUT) {
        stopped = internal::ToolTimedOut(tool, run.limit);
        break;
      }
      if (w == WAIT_FAILED) {
        stopped = Win32Error("running " + tool, GetLastError());
        break;
      }
      const DWORD slot = w - WAIT_OBJECT_0;
      if (slot == readSlot) {
        DWORD n = 0;
        pending = false;
        // Failure here is usually the pipe breaking while the read was waiting; either way no
        // further read is started.
        if (GetOverlappedResult(readEnd.Get(), &ov, &n, FALSE)) {
          out.out.append(buf, n);
        } else {
          reading = false;
        }
      } else if (slot == exitSlot) {
        exited = true;
      }
    }
    if (stopped) {
      if (inJob) TerminateJobObject(job.Get(), 1);
      // Covers the case without a job; with one, the process is already being ended and the result
      // is ignored.
      TerminateProcess(process.Get(), 1);
    }
    // Only true after a break: the loop ends normally with `reading` false, and by then no read is
    // outstanding.
    if (pending) {
      // The read must finish before its buffer goes away.
      CancelIoEx(readEnd.Get(), &ov);
      DWORD n = 0;
      GetOverlappedResult(readEnd.Get(), &ov, &n, TRUE);
    }
    if (stopped) {
      // Termination is asynchronous, so this gives the process up to 5 seconds to be gone before
      // the caller continues. The error is returned whether or not it made it.
      WaitForSingleObject(process.Get(), 5000);
      return Fail(*stopped);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.Get(), &code);
    // Exit codes are unsigned on Windows; a crash code such as 0xC0000005 comes out as the
    // negative number -1073741819.
    out.exit_code = static_cast<int>(code);
    return out;
  }

  Result<std::string> ReadRegistryString(std::string_view key, std::string_view name) override {
    // Both string types are accepted, and the no-expand flag returns text like %SystemRoot% as
    // stored.
    auto data = regValue(key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
    if (!data) return Fail(data.error());
    // The size is in bytes, so it is halved to count characters. The view borrows from `data`, and
    // stored terminators are stripped below before the conversion.
    std::wstring_view w(reinterpret_cast<const wchar_t*>(data->data()),
                        data->size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return Narrow(w);
  }

  Result<uint32_t> ReadRegistryDword(std::string_view key, std::string_view name) override {
    auto data = regValue(key, name, RRF_RT_REG_DWORD);
    if (!data) return Fail(data.error());
    uint32_t v = 0;
    // Copying avoids reading the byte buffer through an integer pointer, and the minimum keeps the
    // copy inside both objects.
    std::memcpy(&v, data->data(), std::min(sizeof v, data->size()));
    return v;
  }

  Result<uint64_t> ReadRegistryQword(std::string_view key, std::string_view name) override {
    auto data = regValue(key, name, RRF_RT_REG_QWORD);
    if (!data) return Fail(data.error());
    uint64_t v = 0;
    std::memcpy(&v, data->data(), std::min(sizeof v, data->size()));
    return v;
  }

  Result<std::vector<NetInterface>> Interfaces() override {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG st = ERROR_BUFFER_OVERFLOW;
    // The call updates `size` when the buffer is too small. Adapters can appear between two calls,
    // so it is retried, at most four times in all; the starting value of `st` only lets the loop
    // begin.
    for (int tries = 0; tries < 4 && st == ERROR_BUFFER_OVERFLOW; ++tries) {
      buf.resize(size);
      st = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (st != NO_ERROR) return Fail(Win32Error("listing interfaces", st));
    std::vector<NetInterface> out;
    // The records are linked by pointers inside `buf`, which must not be resized or freed during
    // the walk.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
         a = a->Next) {
      NetInterface ni;
      ni.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string(a->AdapterName);
      ni.up = a->OperStatus == IfOperStatusUp;
      ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      ni.mac = HardwareAddressText(a->PhysicalAddress,
                                   std::min<size_t>(a->PhysicalAddressLength,
                                                    sizeof a->PhysicalAddress));
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        wchar_t text[64];
        DWORD len = 64;
        // Needs Winsock to be started, which MakeNativePlatform does. An address that cannot be
        // converted is left out and the adapter is still listed.
        if (WSAAddressToStringW(u->Address.lpSockaddr, u->Address.iSockaddrLength, nullptr, text,
                                &len) == 0) {
          std::string addr = Narrow(text);
          // Scope ids ("fe80::1%12") are local detail, not part of the address.
          if (auto pct = addr.find('%'); pct != std::string::npos) addr.resize(pct);
          ni.addresses.push_back(addr);
        }
      }
      out.push_back(std::move(ni));
    }
    return out;
  }

  std::string ExecutablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      // A path that does not fit is cut and the returned length equals the buffer size, so only a
      // smaller result is complete. The buffer doubles until then: 260, 520, 1040 characters.
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return "";
      if (n < buf.size()) {
        buf.resize(n);
        return Narrow(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

// The static initializer runs once, even with concurrent first calls. A failed start is not
// reported here; adapters would then be listed without addresses.
std::unique_ptr<Platform> MakeNativePlatform() {
  // Address-to-text conversion needs Winsock started; the agent keeps it for its lifetime.
  static const bool wsa = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)wsa;
  return std::make_unique<Win32Platform>();
}

}  // namespace tarn::platform

#include <shellapi.h>

namespace tarn::platform {
// The narrow `argv` is in the process code page and can lose characters, so it serves only as the
// fallback when the wide command line cannot be split.
std::vector<std::string> ProcessArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(wargv[i]));
  // The pointer array and its strings are one allocation, so it is freed once, after the last
  // copy.
  LocalFree(wargv);
  return out;
}
}  // namespace tarn::platform
