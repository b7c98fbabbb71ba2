/*
 * Drives the window's App without drawing anything: tests fill in a FrameInput, pass it to
 * handleEvents and read back the screen, the snapshot and the registration state. Fixture connects
 * App through its seams to a scripted agent and to an elevator that blocks until told its answer.
 * Registrations and elevated commands finish outside the calling thread, so tests wait with
 * eventually before checking their results. A further handleEvents call with empty input is then
 * what moves the screen on after a registration.
 */
#include "gui/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "elevate/elevate.h"

namespace tarn::gui {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for `cond`.
template <typename F>
bool eventually(F cond) {
  // 500 rounds of 10 ms make the 5 s; the check after the loop catches a condition that came true
  // during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// An elevator that records each command and holds it until released with an answer.
class HeldElevator : public platform::Elevator {
 public:
  Result<std::optional<uint32_t>> RunElevated(const platform::ElevatedCommand& c) override {
    std::unique_lock lock(mu_);
    commands.push_back(c);
    // Waiting gives up the mutex, so Count and Release work while a command is held. An answer
    // released before the command arrives is kept in answer_, and the predicate then lets the
    // command through at once.
    cv_.wait(lock, [&] { return answer_.has_value(); });
    auto a = std::move(*answer_);
    // Clearing the answer makes the next command wait for one of its own.
    answer_.reset();
    return a;
  }
  void Release(Result<std::optional<uint32_t>> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return commands.size();
  }
  // Tests read this directly once Count has returned 1, when the command is already stored and its
  // thread is waiting.
  std::vector<platform::ElevatedCommand> commands;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::optional<uint32_t>>> answer_;
};

// A scripted agent behind the call seam.
struct FakeAgent {
  std::mutex mu;
  bool up = true;
  ipc::StatusResponse status;
  int statusCalls = 0;
  std::vector<std::string> registerParams;
  std::vector<ipc::RegisterProgress> progress;
  std::string registerError;  // fail the registration with this
  // Runs after the progress records are sent and before the outcome is decided, so a test can hold
  // a registration at that point by blocking here.
  std::function<void()> duringRegister = [] {};

  Result<ipc::Response> Call(std::string_view method, std::string_view params,
                             const ipc::ProgressCallback& cb) {
    std::unique_lock lock(mu);
    if (!up) return Fail("the Tarn service is not running");
    if (method == "status") {
      ++statusCalls;
      return ipc::Response{true, ipc::Encode(status), "", std::nullopt, true};
    }
    registerParams.emplace_back(params);
    // The script is copied under the lock and then played without it. Otherwise a callback or a
    // blocked duringRegister would hold up every status call for as long as the registration
    // lasts.
    auto steps = progress;
    auto err = registerError;
    auto during = duringRegister;
    lock.unlock();
    for (const auto& p : steps) cb(p);
    during();
    if (!err.empty()) return Fail(err);
    // Taken again because status is shared with the status branch. From here on a status call
    // reports the device as registered; the error return above leaves it unchanged.
    lock.lock();
    status.Registered = true;
    status.OrgName = "Acme";
    return ipc::Response{true, ipc::Encode(ipc::RegisterResult{"acme", "Acme", "d1"}), "",
                         std::nullopt, true};
  }
};

struct Fixture {
  FakeAgent agent;
  HeldElevator elevator;
  bool installed = false;
  // Declared last, so it is destroyed first, while the agent and elevator that its seams refer to
  // still exist.
  std::unique_ptr<App> app;
  Fixture() {
    Seams s;
    // The seams capture this, so a Fixture has to stay at the address where it was built. The
    // timeout argument is ignored.
    s.call = [this](std::string_view m, std::string_view p, const ipc::ProgressCallback& cb,
                    std::chrono::milliseconds) { return agent.Call(m, p, cb); };
    s.elevator = &elevator;
    s.serviceInstalled = [this] { return installed; };
    s.selfPath = "/self/tarn-gui";
    app = std::make_unique<App>(std::move(s));
  }
};

TEST(Screen, RuleOverCurrentPolledReachableRegistered) {
  struct Case {
    Screen from;
    bool poll, up, registered;
    Screen want;
  };
  // The rows fix an order of precedence. Nothing changes before a poll or while registering; then
  // an unreachable service gives screenNoService, an unregistered device screenRegister, and a
  // registered one screenConnected unless About is open. For example, About with the service up
  // but unregistered goes to screenRegister.
  const Case cases[] = {
      {screenRegister, false, false, false, screenRegister},  // before the first poll
      {screenConnected, false, false, false, screenConnected},
      {screenRegistering, true, false, false, screenRegistering},  // registration decides
      {screenRegistering, true, true, true, screenRegistering},
      {screenRegister, true, false, false, screenNoService},
      {screenConnected, true, false, true, screenNoService},
      {screenAbout, true, false, true, screenNoService},
      {screenRegister, true, true, true, screenConnected},
      {screenNoService, true, true, true, screenConnected},
      {screenConnected, true, true, true, screenConnected},
      {screenAbout, true, true, true, screenAbout},  // About kept while registered
      {screenAbout, true, true, false, screenRegister},
      {screenConnected, true, true, false, screenRegister},
      {screenNoService, true, true, false, screenRegister},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.agent.up = c.up;
    f.agent.status.Registered = c.registered;
    if (c.poll) f.app->refreshStatus();
    // Set after the poll, so that whatever refreshStatus does to the screen cannot affect the row.
    f.app->current = c.from;
    f.app->syncScreen();
    EXPECT_EQ(f.app->current, c.want) << c.from << " " << c.poll << c.up << c.registered;
  }
}

TEST(Status, FailedPollAsksWhetherInstalledAndZeroesStatus) {
  Fixture f;
  f.agent.status.Registered = true;
  f.agent.status.OrgName = "Acme";
  f.app->refreshStatus();
  auto s = f.app->snapshot();
  // The installed seam still answers false here, so a successful poll alone must count as
  // installed.
  EXPECT_TRUE(s.serviceUp && s.installed && s.polled);
  EXPECT_EQ(s.status.OrgName, "Acme");
  f.agent.up = false;
  f.installed = true;
  f.app->refreshStatus();
  s = f.app->snapshot();
  EXPECT_FALSE(s.serviceUp);
  EXPECT_TRUE(s.installed);
  // The earlier "Acme" must not linger once the service stops answering.
  EXPECT_EQ(s.status, ipc::StatusResponse{});
}

TEST(Connect, ValidationMessagesAndNoRequest) {
  struct Case {
    std::string code;
    std::array<std::string, 4> pin;
    std::string want;
  };
  const Case cases[] = {
      {"", {"1", "2", "3", "4"}, "Organization ID is required"},
      {"", {"1", "", "", ""}, "Organization ID is required"},  // the code's message first
      {"acme", {"1", "2", "3", ""}, "Enter all 4 PIN digits"},
      {"acme", {"", "", "", ""}, "Enter all 4 PIN digits"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.app->orgEditor = c.code;
    f.app->pinEditors = c.pin;
    FrameInput in;
    in.connect = true;
    in.about = true;  // the rest of the frame's input is dropped
    f.app->handleEvents(in);
    EXPECT_EQ(f.app->snapshot().errMsg, c.want);
    EXPECT_EQ(f.app->current, screenRegister);
    // Validation has to stop the request before it reaches the agent.
    EXPECT_TRUE(f.agent.registerParams.empty());
  }
}

TEST(Pin, FilterAndFocus) {
  struct Case {
    int box;
    std::string typed;
    std::string kept;
    int focus;
  };
  // A focus of -1 means stay put. Box 2 with "12" keeps the first digit and moves to box 3, and
  // "x5" loses the letter before its digit is kept. The Arabic-Indic digit is dropped because only
  // ASCII digits count.
  const Case cases[] = {
      {0, "7", "7", 1},  {0, "a", "", -1},  {1, "\xd9\xa3", "", -1},  // Arabic-Indic three
      {2, "12", "1", 3}, {3, "9", "9", -1},                           // the fourth box keeps it
      {1, "", "", -1},                                                // deleting never moves back
      {0, "x5", "5", 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.app->pinEditors[c.box] = c.typed;
    FrameInput in;
    in.pinChanged[c.box] = true;
    EXPECT_EQ(f.app->handleEvents(in), c.focus) << c.typed;
    EXPECT_EQ(f.app->pinEditors[c.box], c.kept) << c.typed;
  }
}

TEST(Register, StepsThenConnectedWithTheCodeUntrimmed) {
  Fixture f;
  f.app->refreshStatus();  // reachable, not registered
  for (int step = 0; step < 4; ++step) {
    f.agent.progress.push_back({step, 4, "x", "in_progress", ""});
    f.agent.progress.push_back({step, 4, "x", "complete", ""});
  }
  std::mutex mu;
  std::vector<int> seen;
  std::condition_variable cv;
  bool release = false;
  // Keeps the call from returning after all eight records are delivered, which lets the test see
  // every step complete while the registration is still open.
  f.agent.duringRegister = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  f.app->orgEditor = " acme ";
  f.app->pinEditors = {"1", "2", "3", "4"};
  FrameInput in;
  in.connect = true;
  f.app->handleEvents(in);
  EXPECT_EQ(f.app->current, screenRegistering);
  EXPECT_EQ(f.app->regOrgID, " acme ");
  // Completing step 3, the last of four, gives 3 + 1 = 4. That alone must not leave the
  // registering screen; only regDone does.
  ASSERT_TRUE(eventually([&] { return f.app->regState().regStep == 4; }));
  f.app->handleEvents({});
  EXPECT_EQ(f.app->current, screenRegistering);
  {
    // The flag changes under the same mutex the waiting thread uses, so the wake-up cannot be lost
    // between its check and its wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return f.app->regState().regDone; }));
  // The status was refreshed before the registration counted as done.
  EXPECT_TRUE(f.app->snapshot().status.Registered);
  f.app->handleEvents({});
  EXPECT_EQ(f.app->current, screenConnected);
  EXPECT_EQ(f.app->regState().regResult->OrgName, "Acme");
  ASSERT_EQ(f.agent.registerParams.size(), 1u);
  // The spaces around the code are sent as typed, and the four boxes are joined into one string.
  EXPECT_EQ(f.agent.registerParams[0], R"({"org_id":" acme ","pin":"1234"})");
}

TEST(Register, ProgressRecordsToStep) {
  Fixture f;
  // A complete record counts as its step plus one, any other state shown here as the step itself:
  // step 2 complete gives 3, while step 3 pending gives 3 too.
  const std::vector<std::pair<ipc::RegisterProgress, int>> table = {
      {{0, 4, "", "in_progress", ""}, 0}, {{0, 4, "", "complete", ""}, 1},
      {{1, 4, "", "in_progress", ""}, 1}, {{2, 4, "", "complete", ""}, 3},
      {{3, 4, "", "complete", ""}, 4},    {{3, 4, "", "pending", ""}, 3},
  };
  for (const auto& [p, want] : table) {
    f.agent.progress = {p};
    f.app->orgEditor = "acme";
    f.app->pinEditors = {"1", "2", "3", "4"};
    // The previous round ended in a successful registration, so the screen is put back by hand
    // before connecting again.
    f.app->current = screenRegister;
    FrameInput in;
    in.connect = true;
    f.app->handleEvents(in);
    ASSERT_TRUE(eventually([&] { return f.app->regState().regDone; }));
    EXPECT_EQ(f.app->regState().regStep, want);
  }
}

TEST(Register, FailureShowsTheAgentsErrorAndKeepsEditors) {
  Fixture f;
  f.app->refreshStatus();
  f.agent.registerError = "invalid organization ID or PIN";
  f.app->orgEditor = "acme";
  f.app->pinEditors = {"1", "2", "3", "4"};
  FrameInput in;
  in.connect = true;
  f.app->handleEvents(in);
  ASSERT_TRUE(eventually([&] { return f.app->regState().regDone; }));
  // The failure is recorded by the background work; this empty frame takes the window back to the
  // form, with the editors kept for another try.
  f.app->handleEvents({});
  EXPECT_EQ(f.app->current, screenRegister);
  EXPECT_EQ(f.app->snapshot().errMsg, "invalid organization ID or PIN");
  EXPECT_EQ(f.app->orgEditor, "acme");
  EXPECT_EQ(f.app->getPin(), "1234");
}

TEST(Elevated, EachActionWhileHeld) {
  struct Case {
    FrameInput in;
    bool paused;
    Screen screen;
    std::string busy;
    std::string program;
    std::vector<std::string> args;
  };
  FrameInput pause, disconn, install;
  pause.pause = true;
  disconn.disconnect = true;
  install.install = true;
  const Case cases[] = {
      {pause, false, screenConnected, "Pausing…", "/self/tarn-gui", {"pause"}},
      {pause, true, screenConnected, "Resuming…", "/self/tarn-gui", {"resume"}},
      {disconn, false, screenConnected, "Disconnecting…", "/self/tarn-gui", {"disconnect"}},
      {install,
       false,
       screenNoService,
       "Installing the service…",
       "/self/tarn-gui",
       {"service", "install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    Fixture f;
    f.agent.status.Registered = true;
    // The polled pause state decides what the one pause input does: "pause" when false, "resume"
    // when true.
    f.agent.status.Paused = c.paused;
    f.app->refreshStatus();
    f.app->current = c.screen;
    f.app->handleEvents(c.in);
    // The busy text is set before handleEvents returns, so it needs no waiting, unlike the
    // command's arrival at the elevator.
    EXPECT_EQ(f.app->snapshot().busy, c.busy);
    ASSERT_TRUE(eventually([&] { return f.elevator.Count() == 1; }));
    EXPECT_EQ(f.elevator.commands[0].program, c.program);
    EXPECT_EQ(f.elevator.commands[0].args, c.args);

    // While held: the other actions are ignored, About and Back work.
    FrameInput all;
    all.pause = all.disconnect = all.install = all.connect = true;
    // Valid entries make sure that the held command, and not validation, is what blocks the
    // connect.
    f.app->orgEditor = "acme";
    f.app->pinEditors = {"1", "2", "3", "4"};
    f.app->handleEvents(all);
    FrameInput about;
    about.about = true;
    f.app->handleEvents(about);
    EXPECT_EQ(f.app->current, screenAbout);
    FrameInput back;
    back.back = true;
    f.app->handleEvents(back);
    // Holds for the install row as well, although it began on screenNoService, because the polled
    // status is reachable and registered.
    EXPECT_EQ(f.app->current, screenConnected);
    // A wrongly started second command would arrive on another thread, so it gets a moment to show
    // up before the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.elevator.Count(), 1u);
    EXPECT_TRUE(f.agent.registerParams.empty());

    // Noted before the release, so a higher count later proves that the status was polled again
    // once the action ended, even though it was cancelled.
    const int calls = f.agent.statusCalls;
    f.elevator.Release(Fail(errc::kCancelled, std::string(elevate::kPromptCancelled)));
    ASSERT_TRUE(eventually([&] { return f.app->snapshot().busy.empty(); }));
    ASSERT_TRUE(eventually([&] { return f.agent.statusCalls > calls; }));
    EXPECT_EQ(f.app->snapshot().errMsg, "the administrator prompt was cancelled");
  }
}

TEST(Elevated, FailureThenSuccessClearsTheMessage) {
  Fixture f;
  f.app->runElevated("Pausing…", {"pause"});
  // This may run before the command reaches the elevator; the stored answer is picked up when it
  // does.
  f.elevator.Release(std::optional<uint32_t>(1));
  ASSERT_TRUE(eventually([&] { return f.app->snapshot().busy.empty(); }));
  EXPECT_EQ(f.app->snapshot().errMsg, "the elevated command failed (exit code 1)");
  f.app->runElevated("Pausing…", {"pause"});
  f.elevator.Release(std::optional<uint32_t>(0));
  ASSERT_TRUE(eventually([&] { return f.app->snapshot().busy.empty(); }));
  // The text left by exit code 1 must be gone after a run that succeeds.
  EXPECT_EQ(f.app->snapshot().errMsg, "");
}

TEST(AdminExe, InstalledBinaryWhenPresent) {
  Seams s;
  s.selfPath = "/self";
  // With no installedBinary seam set, the program's own path is used.
  EXPECT_EQ(App(s).adminExe(), "/self");
  s.installedBinary = [] { return std::string("/opt/Tarn/tarn-agent.exe"); };
  EXPECT_EQ(App(s).adminExe(), "/opt/Tarn/tarn-agent.exe");
}

}  // namespace
}  // namespace tarn::gui
