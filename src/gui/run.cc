/*
 * Connects the App to the real platform by filling its Seams with functions over `os`, then runs
 * the window on the calling thread. Those functions hold `os` by reference, so it must live as
 * long as the App, that is, until the process ends.
 */
#include "gui/run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "elevate/elevate.h"
#include "gui/window.h"
#include "ipc/client.h"
#include "service/service.h"

namespace tarn::gui {

// _Exit runs no destructors and no atexit handlers, so buffered output is flushed by hand first.
[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int Run(platform::Platform& os) {
  // Lives until the process ends: the window never returns after it opens.
  static auto elevator = platform::MakeNativeElevator();
  Seams s;
  s.call = [&os](std::string_view method, std::string_view params,
                 const ipc::ProgressCallback& progress, std::chrono::milliseconds limit) {
    return ipc::CallWithin(os, method, params, progress, limit);
  };
  s.elevator = elevator.get();
  s.serviceInstalled = [&os] { return service::Query(os).installed; };
  s.installedBinary = [&os] {
    std::string path = service::BinPath(os);
    // With an error_code a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? path : std::string();
  };
  s.selfPath = os.ExecutablePath();
  s.migrateLegacy = [&os, self = s.selfPath] {
    cli::Console c{os, self};
    cli::MigrateLegacy(c);
  };
  static App* app = new App(std::move(s));  // never destroyed: the process ends with _Exit
  return RunWindow(*app);
}

}  // namespace tarn::gui
