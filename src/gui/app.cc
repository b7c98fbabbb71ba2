/*
 * Holds the window's state and moves it from screen to screen. On each frame handleEvents applies
 * the polled status, acts on the clicks and hands blocking work to a thread. Such a thread stores
 * its outcome under a mutex and asks for a redraw, and a later frame picks it up through snapshot
 * or regState. A registration ends in reg_, which handleEvents reads to leave the registering
 * screen; an elevated action ends in finishElevated.
 */
#include "gui/app.h"

#include "elevate/elevate.h"

namespace tarn::gui {

std::string FilterPin(std::string_view text) {
  for (char c : text) {
    if (c >= '0' && c <= '9') return std::string(1, c);
  }
  return {};
}

App::App(Seams seams) : seams_(std::move(seams)) {}

App::~App() {
  std::vector<std::thread> threads;
  {
    // The flag is set under the mutex the poller waits with, so the poller cannot test it, miss
    // the notification and sleep out a whole interval.
    std::lock_guard lock(threadsMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // The list is taken under the lock but joined without it. The loop repeats until a swap finds
  // nothing, so a thread added meanwhile is joined too.
  for (;;) {
    {
      std::lock_guard lock(threadsMu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

// Finished threads stay in the list; only the destructor joins them.
void App::startThread(std::function<void()> body) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back(std::move(body));
}

void App::StartPoller() {
  startThread([this] { pollStatus(); });
}

void App::pollStatus() {
  seams_.migrateLegacy();
  for (;;) {
    refreshStatus();
    std::unique_lock lock(threadsMu_);
    // wait_for returns the predicate's value: true ends the poller, false means the interval
    // passed and the next poll is due.
    if (stopCv_.wait_for(lock, seams_.pollInterval, [this] { return stopping_; })) return;
  }
}

Snapshot App::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{serviceUp_, polled_, installed_, busy_, errMsg_, status_};
}

RegState App::regState() const {
  std::lock_guard lock(regMu_);
  return reg_;
}

void App::setBusy(std::string text) {
  {
    std::lock_guard lock(mu_);
    busy_ = std::move(text);
  }
  requestRedraw();
}

void App::setErr(std::string text) {
  std::lock_guard lock(mu_);
  errMsg_ = std::move(text);
}

void App::refreshStatus() {
  ipc::StatusResponse status;
  bool up = false;
  bool installed = false;
  // An answer shows that the service is installed and up, so serviceInstalled is asked only after
  // a failed call. Data that does not decode leaves a default status with the service still up.
  auto resp = seams_.call("status", "", {}, kStatusLimit);
  if (resp) {
    up = installed = true;
    if (!resp->Data.empty()) {
      if (auto decoded = ipc::DecodeStatusResponse(resp->Data)) status = std::move(*decoded);
    }
  } else {
    installed = seams_.serviceInstalled();
  }
  {
    // The calls above ran without the lock; the results go in together, so a snapshot never mixes
    // two polls.
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    serviceUp_ = up;
    installed_ = installed;
    polled_ = true;
  }
  requestRedraw();
}

void App::syncScreen() {
  Snapshot s = snapshot();
  // Before the first poll nothing is known, and a running registration leaves its screen only by
  // its own outcome, in handleEvents.
  if (!s.polled || current == screenRegistering) return;
  if (!s.serviceUp) {
    current = screenNoService;
  } else if (s.status.Registered) {
    // The about screen stays open while the device is registered; only the two screens that no
    // longer fit give way.
    if (current == screenRegister || current == screenNoService) current = screenConnected;
  } else {
    current = screenRegister;
  }
}

std::string App::getPin() const {
  return pinEditors[0] + pinEditors[1] + pinEditors[2] + pinEditors[3];
}

std::string App::adminExe() const {
  std::string installed = seams_.installedBinary();
  return installed.empty() ? seams_.selfPath : installed;
}

void App::finishElevated(const Status& st) {
  // Both at once, so no frame shows the action neither running nor answered.
  {
    std::lock_guard lock(mu_);
    busy_.clear();
    errMsg_ = st ? std::string() : st.error().Message();
  }
  requestRedraw();
  // Polls at once, so the effect of the action shows without waiting for the poller's next round.
  refreshStatus();
}

void App::runElevated(std::string busy, std::vector<std::string> args) {
  setBusy(std::move(busy));
  startThread([this, args = std::move(args)] {
    finishElevated(elevate::Run(*seams_.elevator, adminExe(), args));
  });
}

int App::handleEvents(const FrameInput& in) {
  syncScreen();
  const bool busy = !snapshot().busy.empty();
  int focus = -1;

  // Validation stops this frame's remaining input, as a click that was not taken.
  bool stop = false;
  if (in.connect && !busy) {
    const std::string code = orgEditor;
    const std::string pin = getPin();
    if (code.empty()) {
      setErr("Organization ID is required");
      stop = true;
    } else if (pin.size() < 4) {
      setErr("Enter all 4 PIN digits");
      stop = true;
    } else {
      setErr("");
      regOrgID = code;
      {
        // Must come before the screen changes: the check further down would otherwise find regDone
        // from an earlier attempt and leave the registering screen at once.
        std::lock_guard lock(regMu_);
        reg_ = RegState{};
      }
      current = screenRegistering;
      // The thread gets its own copies of the code and the PIN, because the editors belong to the
      // window thread.
      startThread([this, code, pin] {
        ipc::RegisterRequest req{code, pin};
        auto resp = seams_.call(
            "register", ipc::Encode(req),
            [this](const ipc::RegisterProgress& p) {
              {
                std::lock_guard lock(regMu_);
                // A completed step moves on to the next: step 1 with "complete" gives 2, with
                // another status 1.
                reg_.regStep = p.Step + (p.Status == "complete" ? 1 : 0);
              }
              requestRedraw();
            },
            std::chrono::milliseconds::zero());
        if (!resp || !resp->OK) {
          {
            std::lock_guard lock(regMu_);
            reg_.regDone = true;
            // A refusal without a message still has to read as a failure.
            reg_.regErr = resp ? std::string("registration failed") : resp.error().Message();
          }
          // This also requests the redraw that lets the window see regDone.
          refreshStatus();
          return;
        }
        // A result that does not decode still counts as a registration, with default values.
        ipc::RegisterResult result;
        if (!resp->Data.empty()) {
          if (auto decoded = ipc::DecodeRegisterResult(resp->Data)) result = std::move(*decoded);
        }
        // The status first, so the connected screen never draws from the unregistered one.
        refreshStatus();
        {
          std::lock_guard lock(regMu_);
          reg_.regDone = true;
          reg_.regResult = std::move(result);
        }
        requestRedraw();
      });
    }
  }
  if (stop) return focus;

  if (in.pause && !busy) {
    if (snapshot().status.Paused) {
      runElevated("Resuming…", {"resume"});
    } else {
      runElevated("Pausing…", {"pause"});
    }
  }
  if (in.about) current = screenAbout;
  if (in.back) current = screenConnected;
  if (in.disconnect && !busy) runElevated("Disconnecting…", {"disconnect"});
  // Unlike the other elevated actions this one runs selfPath rather than adminExe, since there may
  // be no installed file yet.
  if (in.install && !busy) {
    setBusy("Installing the service…");
    startThread([this] {
      finishElevated(elevate::Run(*seams_.elevator, seams_.selfPath, {"service", "install"}));
    });
  }

  if (current == screenRegistering) {
    RegState r = regState();
    if (r.regDone) {
      // The error is copied to errMsg_, where the register screen shows it; reg_ keeps it until
      // the next attempt resets it.
      if (!r.regErr.empty()) {
        setErr(r.regErr);
        current = screenRegister;
      } else {
        current = screenConnected;
      }
    }
  }

  for (int i = 0; i < 4; ++i) {
    if (!in.pinChanged[i]) continue;
    // A letter is filtered to "", which empties the box and moves no focus. A digit in box 0 sends
    // the focus to box 1; box 3 has no successor.
    std::string digit = FilterPin(pinEditors[i]);
    if (digit != pinEditors[i]) pinEditors[i] = digit;
    if (!digit.empty() && i < 3) focus = i + 1;
  }
  return focus;
}

}  // namespace tarn::gui
