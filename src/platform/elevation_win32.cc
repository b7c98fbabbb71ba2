// Elevation through the Windows prompt: ShellExecuteExW with the "runas" verb.
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <mutex>

#include "base/unique_handle.h"
#include "platform/elevation.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// Checked in 64-bit builds only; with 4-byte pointers the first operand is already true.
static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112,
              "SHELLEXECUTEINFOW has its documented 64-bit layout");

struct HandleTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  // Win32 calls signal "no handle" with either null or INVALID_HANDLE_VALUE, so both count as
  // invalid.
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// shell32.dll is loaded from the system directory only (never from the current or the program's
// directory), once, on first use.
Result<ShellExecuteExFn> shellExecuteEx() {
  // The outcome of the single load is shared by all calls. A failure is kept too: later calls
  // return the same error without trying again.
  static std::once_flag once;
  static ShellExecuteExFn fn = nullptr;
  static DWORD err = 0;
  std::call_once(once, [] {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 == nullptr) {
      err = GetLastError();
      return;
    }
    fn = reinterpret_cast<ShellExecuteExFn>(
        reinterpret_cast<void*>(GetProcAddress(shell32, "ShellExecuteExW")));
    // The error is read inside the once block because the thread's last error may have changed by
    // the time a later caller reports it.
    if (fn == nullptr) err = GetLastError();
  });
  if (fn == nullptr) return Fail(Win32Error("loading shell32.dll", err));
  return fn;
}

// With an output size of 0 the conversion only counts the wide characters needed, and returns 0
// for malformed UTF-8. Empty text is accepted first because the API rejects a length of 0.
bool validText(const std::string& s) {
  return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                          static_cast<int>(s.size()), nullptr, 0) > 0;
}

class Win32Elevator final : public Elevator {
 public:
  Result<std::optional<uint32_t>> RunElevated(const ElevatedCommand& command) override {
    // A NUL inside the path would end lpFile early and name a different program, so it is refused
    // before the prompt appears.
    if (command.program.empty() || !validText(command.program) ||
        command.program.find('\0') != std::string::npos) {
      return Fail(errc::kInvalidArgument, "program path " + command.program + " is not valid text");
    }
    auto fn = shellExecuteEx();
    if (!fn) return Fail(fn.error());
    // `info` stores bare pointers into these strings, so they must live until the call returns.
    const std::wstring verb = L"runas", file = Widen(command.program),
                       params = Widen(command.parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag hProcess stays null, and there would be nothing to wait for or read an
    // exit code from.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = verb.c_str();
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!(*fn)(&info)) {
      DWORD err = GetLastError();
      if (err == ERROR_CANCELLED) return Fail(errc::kCancelled, "the user declined the prompt");
      // The caller says what failed ("starting elevated process: ..."): only the reason here.
      return Fail(*Win32Error(command.program, err).Cause());
    }
    // The launch succeeded but gave no process handle, so the exit code is unknown rather than an
    // error.
    if (info.hProcess == nullptr) return std::optional<uint32_t>();
    UniqueHandle<HandleTraits> process(info.hProcess);
    // The wait has to come first: GetExitCodeProcess on a running process succeeds and yields
    // STILL_ACTIVE (259).
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.Get(), &code)) return std::optional<uint32_t>();
    return std::optional<uint32_t>(code);
  }
};

}  // namespace

std::unique_ptr<Elevator> MakeNativeElevator() { return std::make_unique<Win32Elevator>(); }

}  // namespace tarn::platform
