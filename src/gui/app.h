// The desktop window's state and flow, free of any GUI toolkit: the polled status, the screen
// rule, one frame's input handling, the registration and the elevated actions. The toolkit layer
// (window.h) maps its widgets to a FrameInput each frame and draws from a Snapshot; everything
// that blocks runs on threads started here, which reach the window only through the redraw
// request.
//
// Threads: the window thread owns `current` and the editors; the poller, one thread per
// registration and one per elevated action share the rest under `mu_` (status, messages) and
// `regMu_` (registration), never held together nor across a call out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ipc/protocol.h"
#include "ipc/server.h"
#include "platform/elevation.h"

namespace tarn::gui {

enum Screen : int {
  screenRegister = 0,
  screenNoService = 1,
  screenRegistering = 2,
  screenConnected = 3,
  screenAbout = 4,
};

// The window's status calls give up after this long and count as a failed poll.
inline constexpr std::chrono::seconds kStatusLimit{10};

// What the core asks of the outside world; tests pass fakes.
struct Seams {
  // One control request (ipc::Call). `limit` zero means none.
  std::function<Result<ipc::Response>(std::string_view method, std::string_view params,
                                      const ipc::ProgressCallback& progress,
                                      std::chrono::milliseconds limit)>
      call;
  platform::Elevator* elevator = nullptr;
  // Whether the service is installed (service::Query); asked when the agent does not answer.
  std::function<bool()> serviceInstalled = [] { return false; };
  // The installed program file when it exists, else "".
  std::function<std::string()> installedBinary = [] { return std::string(); };
  std::string selfPath;  // the running program
  std::function<void()> migrateLegacy = [] {};
  std::function<Time()> now = [] { return Time::Now(); };
  std::chrono::milliseconds pollInterval{3000};
};

// One frame's input, as the toolkit layer saw it.
struct FrameInput {
  bool connect = false, pause = false, about = false, disconnect = false, back = false,
       install = false;
  std::array<bool, 4> pinChanged{};  // the PIN editor's text changed this frame
};

// Everything a frame draws from, copied under the lock at once.
struct Snapshot {
  bool serviceUp = false;
  bool polled = false;
  bool installed = false;
  std::string busy;
  std::string errMsg;
  ipc::StatusResponse status;
};

struct RegState {
  int regStep = 0;
  bool regDone = false;
  std::optional<ipc::RegisterResult> regResult;
  std::string regErr;
};

// The first ASCII digit of `text`, or "" when it has none.
std::string FilterPin(std::string_view text);

class App {
 public:
  explicit App(Seams seams);
  // Stops the poller and waits for the other threads (the window itself never gets here: closing
  // it ends the process at once).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The redraw request; set before StartPoller, called from any thread.
  void SetRedraw(std::function<void()> redraw) { redraw_ = std::move(redraw); }
  void StartPoller();

  Snapshot snapshot() const;
  RegState regState() const;
  void setBusy(std::string text);
  void syncScreen();
  // Handles one frame's input; returns the PIN editor that takes the focus, or -1.
  int handleEvents(const FrameInput& in);
  void refreshStatus();
  void runElevated(std::string busy, std::vector<std::string> args);
  std::string adminExe() const;
  std::string getPin() const;
  Time now() const { return seams_.now(); }

  // Window thread only.
  Screen current = screenRegister;
  std::string orgEditor;
  std::array<std::string, 4> pinEditors;
  std::string regOrgID;

 private:
  void pollStatus();
  void startThread(std::function<void()> body);
  void requestRedraw() {
    if (redraw_) redraw_();
  }
  void setErr(std::string text);
  void finishElevated(const Status& st);

  Seams seams_;
  std::function<void()> redraw_;

  mutable std::mutex mu_;
  ipc::StatusResponse status_;
  bool serviceUp_ = false;
  bool installed_ = false;
  bool polled_ = false;
  std::string busy_;
  std::string errMsg_;

  mutable std::mutex regMu_;
  RegState reg_;

  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // under threadsMu_
};

}  // namespace tarn::gui
