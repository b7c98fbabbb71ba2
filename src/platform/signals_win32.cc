// Windows: a console control handler. Ctrl+C and Ctrl+Break request the stop and count as
// handled. For close, logoff and shutdown the system ends the process as soon as the handler
// returns, so the handler requests the stop and then never returns: the process ends when the
// agent has stopped and main returns (exit status 0), or when the system's time limit runs out.
#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/signals.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

std::mutex gMu;
std::optional<CancelSource> gSource;

BOOL WINAPI onConsoleEvent(DWORD event) {
  {
    std::lock_guard lock(gMu);
    if (!gSource) return FALSE;
    gSource->Cancel();
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class Win32StopSignals final : public StopSignals {
 public:
  ~Win32StopSignals() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(gMu);
    gSource.reset();
  }
};

}  // namespace

Result<std::unique_ptr<StopSignals>> ListenForStop(CancelSource source) {
  std::lock_guard lock(gMu);
  if (gSource) return Fail(errc::kUnavailable, "listening for signals: already listening");
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return Fail(Win32Error("listening for signals", GetLastError()));
  }
  gSource = std::move(source);
  return std::unique_ptr<StopSignals>(new Win32StopSignals());
}

}  // namespace tarn::platform
