/*
 * Runs the console commands in process and checks the text they print, the errors they return and
 * the state-changing calls that reach the agent. A command works through a Console whose steps are
 * replaceable functions, so a test either stubs a step or lets the command talk to a real
 * ipc::Server backed by FakeAgent. Console and server have separate fake platforms over the same
 * temporary directories, which lets a test take rights away from one side alone. Waiting goes
 * through a manual clock, so time limits are checked without real delays.
 */
#include "cli/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include "base/cancel.h"

#include "config/config.h"
#include "config/paths.h"
#include "ipc/client.h"
#include "ipc/server.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tarn::testing::FakePlatform;
using tarn::testing::TempDir;
using namespace std::chrono_literals;

// An agent reduced to its state: status answers from `status`, pause and disconnect change it,
// every state-changing call is recorded.
class FakeAgent final : public ipc::Handler {
 public:
  ipc::StatusResponse Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  ipc::AboutResponse About() override { return {}; }
  ::tarn::Status SetPaused(bool paused) override {
    std::lock_guard lock(mu_);
    calls_.push_back(paused ? "pause" : "resume");
    status_.Paused = paused;
    return Ok();
  }
  Result<ipc::RegisterResult> Register(const std::string&, const std::string&,
                                       const ipc::ProgressCallback&) override {
    return Fail("not used");
  }
  ::tarn::Status Disconnect() override {
    std::lock_guard lock(mu_);
    calls_.push_back("disconnect");
    // Clears the organisation's name along with the registration, so a command that wants to print
    // the name must have read the status before this call.
    status_ = {};
    return Ok();
  }
  ::tarn::Status ImportLegacy(const ipc::LegacyConfig& legacy) override {
    std::lock_guard lock(mu_);
    // Recorded ahead of the refusal check, so a refused import still shows in Calls().
    calls_.push_back("import_legacy");
    if (!import_result_) return import_result_;
    imported_ = legacy;
    status_.Registered = true;
    status_.OrgName = legacy.OrgName;
    return Ok();
  }

  void SetStatus(ipc::StatusResponse s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  void FailImports(std::string why) {
    std::lock_guard lock(mu_);
    // Stays in force for later imports too; each then returns this error and leaves status_ and
    // imported_ as they were.
    import_result_ = Fail(std::move(why));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  ipc::LegacyConfig Imported() {
    std::lock_guard lock(mu_);
    return imported_;
  }

 private:
  // Guards the four fields below, since handler calls may arrive on a thread other than the
  // test's.
  std::mutex mu_;
  ipc::StatusResponse status_;
  ::tarn::Status import_result_ = Ok();
  std::vector<std::string> calls_;
  ipc::LegacyConfig imported_;
};

// Everything a command writes, read back from a file.
class Capture {
 public:
  // Binary mode keeps "\n" from turning into "\r\n" on Windows, so the exact comparisons hold on
  // each platform.
  explicit Capture(const TempDir& dir)
      : path_(dir.File("out.txt")), f_(std::fopen(path_.c_str(), "w+b")) {}
  ~Capture() {
    if (f_ != nullptr) std::fclose(f_);
  }
  std::FILE* file() const { return f_; }
  std::string Text() const {
    // Without the flush the file could lag behind what the command has printed. Nothing is
    // truncated or rewound, so Text() returns all output since the start of the test, and later
    // checks in a test repeat the earlier lines.
    std::fflush(f_);
    return platform::ReadFile(path_).value_or("<unreadable>");
  }

 private:
  // Must stay ahead of f_, whose initialiser opens this path.
  std::string path_;
  std::FILE* f_;
};

// Builds a finished reply; ok = false gives one that arrived but reports failure. `final` is a
// keyword only in certain positions in C++, so it is a legal function name.
ipc::Response final(bool ok) {
  ipc::Response r;
  r.OK = ok;
  r.Done = true;
  return r;
}

// A clock that moves only when the command sleeps.
struct ManualClock {
  std::chrono::steady_clock::time_point t{};
  // Every pause asked for, in order, so a test can check both their number and their length.
  std::vector<std::chrono::milliseconds> sleeps;
};

// Gives each test a console on a fake, elevated platform whose directories lie in a temporary
// directory. No server runs unless the test calls startAgent(), so by default the agent is
// unreachable.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The tests create real files under the derived paths, so the path flavour has to match the
    // host's.
    os_.flavor = platform::PathFlavor::kWindows;
#endif
    os_.env["ProgramData"] = dir_.File("pd");
    os_.env["ProgramFiles"] = dir_.File("pf");
    os_.home = dir_.File("home");
    os_.elevated = true;
    // A canned reply, so that stopping an old agent touches no real process; the command line is
    // still kept in os_.runs.
    os_.tools["taskkill"] = platform::ToolOutput{"", 0};
    console_.steps.now = [this] { return clock_.t; };
    console_.steps.sleep = [this](std::chrono::milliseconds d) {
      clock_.sleeps.push_back(d);
      // Moves time by exactly the pause requested, so a wait loop reaches its limit at once in
      // real time.
      clock_.t += d;
    };
  }
  void TearDown() override {
    // The server was started with this token, so it is told to stop before it is destroyed.
    stop_.Cancel();
    server_.reset();
  }

  // Starts the control-channel server as an elevated agent would, on the same directories.
  Status startAgent() {
    // Flavour, environment and home are copied at this moment; later changes to os_ do not reach
    // the server. Elevation is set separately, so a test can drop os_.elevated and leave the agent
    // elevated.
    server_os_.flavor = os_.flavor;
    server_os_.env = os_.env;
    server_os_.home = os_.home;
    server_os_.elevated = true;
    auto server = std::make_unique<ipc::Server>(server_os_, agent_);
    if (auto st = server->Start(stop_.Token()); !st) return st;
    // Kept only after a successful start; on failure the error goes back to the caller and server_
    // stays empty.
    server_ = std::move(server);
    return Ok();
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void writeLegacy(const config::Config& cfg) {
    ASSERT_TRUE(platform::MakeDirs(config::UserDir(os_), 0700));
    ASSERT_TRUE(platform::WriteFile(config::LegacyPath(os_), config::Encode(cfg)));
  }
  // Fills the five values that an import hands over, each with different content, so that two
  // swapped fields would show in a comparison.
  static config::Config registeredLegacy() {
    config::Config cfg;
    cfg.Registered = true;
    cfg.OrgID = "ORG-7";
    cfg.OrgName = "Legacy Org";
    cfg.DeviceID = "dev-42";
    cfg.AccessToken = "tok-secret";
    cfg.RegisteredAt = Time::At(SysNanos(std::chrono::seconds(1700000000)));
    return cfg;
  }
  // Judges by reading, so a file that is there but cannot be read counts as missing.
  static bool exists(const std::string& path) { return platform::ReadFile(path).has_value(); }

  TempDir dir_;
  FakePlatform os_;         // the console's side
  FakePlatform server_os_;  // the agent's side, same directories
  FakeAgent agent_;
  CancelSource stop_;
  // Declared after the platform, the agent and the cancel source it was given, so it is destroyed
  // before them even if TearDown did not run.
  std::unique_ptr<ipc::Server> server_;
  Capture out_{dir_};
  ManualClock clock_;
  // Built from os_ and from the file that out_ opened, so both must be declared earlier; out_ in
  // turn needs dir_.
  Console console_{os_, "/usr/local/bin/tarn-gui", out_.file()};
};

// With a running agent on a real socket. Skipped where the OS has no Unix-domain sockets (Wine).
class AgentTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto probe = platform::LocalListener::Listen(dir_.File("probe.sock"));
    // Only the "unsupported" error skips the test. After another error the test goes on, and
    // start() reports the problem if it persists. A skip in SetUp() keeps the test body from
    // running.
    if (!probe && probe.error().Is(errc::kUnsupported)) {
      GTEST_SKIP() << "no unix-domain sockets here: " << probe.error().Message();
    }
  }
  // The ASSERT returns from this helper only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start() {
    auto st = startAgent();
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST_F(AgentTest, PauseAndResumeChangeTheAgentsState) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(RunPause(console_, true));
  EXPECT_TRUE(agent_.Status().Paused);
  EXPECT_EQ(out_.Text(), "Collection paused.\n");

  ASSERT_TRUE(RunPause(console_, false));
  EXPECT_FALSE(agent_.Status().Paused);
  EXPECT_EQ(out_.Text(), "Collection paused.\nCollection resumed.\n");
  EXPECT_THAT(agent_.Calls(), ElementsAre("pause", "resume"));
}

TEST_F(AgentTest, PauseWithoutTheAdminTokenReturnsTheAgentsRefusal) {
  ASSERT_NO_FATAL_FAILURE(start());
  os_.elevated = false;  // reaches the machine-wide socket but cannot read the agent's token
  auto st = RunPause(console_, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ipc::kAdminRequired)) << st.error().Message();
  EXPECT_EQ(st.error().Message(), ipc::kAdminRequiredMessage);
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(AgentTest, DisconnectOnAnUnregisteredAgentPrintsGreyLineAndSendsNoRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(RunDisconnect(console_));
  EXPECT_EQ(out_.Text(), "\033[90mNot registered. Nothing to disconnect.\033[0m\n");
  // FakeAgent does not record status queries, so the empty list shows that no state-changing call
  // arrived, not that the agent was never asked.
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

TEST_F(AgentTest, DisconnectNamesTheOrganisationItLeft) {
  ipc::StatusResponse st;
  st.Registered = true;
  st.OrgName = "Acme Ltd";
  agent_.SetStatus(st);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(RunDisconnect(console_));
  EXPECT_THAT(agent_.Calls(), ElementsAre("disconnect"));
  EXPECT_FALSE(agent_.Status().Registered);
  EXPECT_EQ(out_.Text(),
            "\033[1mDisconnected from \033[90m\"Acme Ltd\"\033[0m.\n"
            "\033[90mRun \033[33mtarn register\033[90m to reconnect.\033[0m\n");
}

TEST_F(CommandsTest, UnreachableAgentInAPlainConsoleGivesTheHint) {
  os_.elevated = false;
  bool installed = false;
  // Captures `installed` by reference, so each round of the loop below changes the answer without
  // replacing the step.
  console_.steps.query = [&] { return service::QueryResult{installed, false, "bin"}; };
  struct Case {
    bool installed;
    platform::PathFlavor flavor;
    std::string program;
    std::string want;
  };
  const std::string start = "The Tarn service is installed but not running. Open a terminal with "
                            "\"Run as administrator\" and run: sc start TarnAgent";
  const std::string install = "The Tarn service is not running. Open a terminal with \"Run as "
                              "administrator\" and run: ";
  // The suggested command uses only the last path element of the program, split by the platform's
  // rules: on Windows both "C:\\Program Files\\Tarn\\tarn-gui.exe" and the forward slashes of
  // "D:/tools/tarn.exe" are cut. An installed service gets the start command instead, and the
  // program name plays no part.
  const Case cases[] = {
      {true, platform::PathFlavor::kPosix, "/usr/local/bin/tarn-gui", start},
      {false, platform::PathFlavor::kPosix, "/usr/local/bin/tarn-gui",
       install + "tarn-gui service install"},
      {false, platform::PathFlavor::kPosix, "tarn-gui", install + "tarn-gui service install"},
      {false, platform::PathFlavor::kWindows, "C:\\Program Files\\Tarn\\tarn-gui.exe",
       install + "tarn-gui.exe service install"},
      {false, platform::PathFlavor::kWindows, "D:/tools/tarn.exe",
       install + "tarn.exe service install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + (c.installed ? " (installed)" : ""));
    installed = c.installed;
    os_.flavor = c.flavor;
    console_.program = c.program;
    EXPECT_EQ(ServiceMissingHint(console_), c.want);
    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // three would have different types and could not share one list.
    for (auto run : {+[](const Console& k) { return RunPause(k, true); },
                     +[](const Console& k) { return RunPause(k, false); },
                     +[](const Console& k) { return RunDisconnect(k); }}) {
      auto st = run(console_);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(st.error().Is(ipc::kServiceNotRunning));
    }
  }
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(AgentTest, ElevatedConsoleInstallsAMissingServiceThenPauses) {
  int installs = 0;
  console_.steps.install = [&]() -> Status {
    ++installs;
    // Installing brings up the real server, so the pause that follows has an agent to reach.
    return startAgent();
  };
  ASSERT_TRUE(RunPause(console_, true));
  EXPECT_EQ(installs, 1);
  EXPECT_THAT(agent_.Calls(), ElementsAre("pause"));
  EXPECT_EQ(out_.Text(), "Installing the Tarn service...\n"
                         "\033[32m\u2713\033[0m Tarn service installed and running (" +
                             service::BinPath(os_) + ")\n"
                             "Collection paused.\n");
  // The server answers as soon as the install step returns, so the first status query succeeds and
  // no half-second pause is taken.
  EXPECT_THAT(clock_.sleeps, IsEmpty());
}

TEST_F(CommandsTest, ElevatedConsoleReturnsTheInstallError) {
  console_.steps.install = [] { return Status(Fail("creating service: access is denied")); };
  auto st = RunPause(console_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "creating service: access is denied");
  // The progress line is printed before the step runs. After a failure neither the tick line nor
  // "Collection paused." may follow.
  EXPECT_EQ(out_.Text(), "Installing the Tarn service...\n");
}

TEST_F(CommandsTest, WaitForServiceAsksEveryHalfSecondUntilTheLimit) {
  int calls = 0;
  int answer_at = 0;  // the call that succeeds; 0 for never
  console_.steps.call = [&](std::string_view method,
                            std::string_view params) -> Result<ipc::Response> {
    EXPECT_EQ(method, "status");
    EXPECT_EQ(params, "");
    // Counts first, then compares, so calls are numbered from 1 and an answer_at of 0 never
    // matches.
    if (++calls == answer_at) return final(true);
    return Fail(ipc::kServiceNotRunning, "the Tarn service is not running");
  };

  auto st = waitForService(console_, kServiceStartLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the service was installed but did not start; check the service logs");
  // Each failed query is followed by one 500ms sleep, the last included: 40 queries and 40 sleeps
  // make up 20 seconds on the manual clock.
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(40, 500ms));

  // Through RunService("install"), an answer on the third try ends the wait.
  calls = 0;
  answer_at = 3;
  // Clears the record but not clock_.t, which already stands at 20 seconds, so the next wait has
  // to measure its limit from its own start.
  clock_.sleeps.clear();
  console_.steps.install = [] { return Ok(); };
  ASSERT_TRUE(RunService(console_, "install"));
  EXPECT_EQ(calls, 3);
  // Query, sleep, query, sleep, answer: the successful third query is not followed by a pause.
  EXPECT_EQ(clock_.sleeps.size(), 2u);

  // A reply that is not OK is no answer.
  calls = 0;
  answer_at = 0;
  console_.steps.call = [&](std::string_view, std::string_view) -> Result<ipc::Response> {
    ++calls;
    return final(false);
  };
  EXPECT_FALSE(waitForService(console_, 1s));
  // With a limit of one second the queries fall at 0 and 500ms; at 1s the limit is reached and no
  // third one is made.
  EXPECT_EQ(calls, 2);
}

TEST_F(CommandsTest, ServiceStatusPrintsThreePaddedLines) {
  // The real service manager: nothing is installed on a build machine or in a fresh Wine prefix.
  ASSERT_TRUE(RunService(console_, "status"));
  // Each label is padded to 11 columns, so the values line up: "Installed" takes two spaces,
  // "Running" four and "Binary" five.
  const std::string want = "Installed  false\nRunning    false\nBinary     " +
                           service::BinPath(os_) + "\n";
  EXPECT_EQ(out_.Text(), want);
  // An empty action means status. The output is expected twice because the capture keeps the first
  // run's text.
  ASSERT_TRUE(RunService(console_, ""));
  EXPECT_EQ(out_.Text(), want + want);

  console_.steps.query = [] {
    return service::QueryResult{true, true, "C:\\Program Files\\Tarn\\tarn-agent.exe"};
  };
  ASSERT_TRUE(RunService(console_, "status"));
  EXPECT_EQ(out_.Text(), want + want +
                             "Installed  true\nRunning    true\n"
                             "Binary     C:\\Program Files\\Tarn\\tarn-agent.exe\n");
}

TEST_F(CommandsTest, ServiceInstallAndUninstallReportOrFail) {
  // Without administrator rights the real installer refuses before touching anything.
  os_.elevated = false;
  auto st = RunService(console_, "install");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errc::kPermissionDenied)) << st.error().Message();
  EXPECT_EQ(out_.Text(), "Installing the Tarn service...\n");
  st = RunService(console_, "uninstall");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errc::kPermissionDenied)) << st.error().Message();
  // Unchanged text: uninstall prints nothing until it has succeeded, while install announces
  // itself first.
  EXPECT_EQ(out_.Text(), "Installing the Tarn service...\n");

  // os_.elevated is still false here. The rights check belongs to the step and not to RunService,
  // so a stubbed step goes through.
  console_.steps.uninstall = [] { return Ok(); };
  ASSERT_TRUE(RunService(console_, "uninstall"));
  EXPECT_EQ(out_.Text(), "Installing the Tarn service...\nTarn service removed. Registration "
                         "data stays in " +
                             config::SystemDir(os_) + ".\n");
}

TEST_F(CommandsTest, UnknownServiceActionIsRefused) {
  // Actions match exactly: case matters, and extra words are not cut off.
  for (std::string_view action : {"restart", "Status", "install now", "a\"b"}) {
    SCOPED_TRACE(action);
    auto st = RunService(console_, action);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errc::kInvalidArgument));
    EXPECT_THAT(st.error().Message(), HasSubstr(" (use install, uninstall or status)"));
  }
  EXPECT_EQ(RunService(console_, "restart").error().Message(),
            "unknown action \"restart\" (use install, uninstall or status)");
  // The action is quoted with escapes, so a quote typed by the user appears as \" and cannot be
  // taken for the end of the name.
  EXPECT_EQ(RunService(console_, "a\"b").error().Message(),
            "unknown action \"a\\\"b\" (use install, uninstall or status)");
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(AgentTest, MigrateLegacyImportsARegistrationOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string legacy = config::LegacyPath(os_);
  writeLegacy(registeredLegacy());
  MigrateLegacy(console_);
  EXPECT_THAT(agent_.Calls(), ElementsAre("import_legacy"));
  const config::Config want = registeredLegacy();
  EXPECT_EQ(agent_.Imported(), (ipc::LegacyConfig{want.OrgID, want.OrgName, want.DeviceID,
                                                   want.AccessToken, want.RegisteredAt}));
  // A successful import renames the file instead of deleting it, and the missing original is what
  // makes a second call do nothing.
  EXPECT_FALSE(exists(legacy));
  EXPECT_TRUE(exists(legacy + ".migrated"));

  // Done once: a second call finds no file and sends nothing.
  MigrateLegacy(console_);
  EXPECT_THAT(agent_.Calls(), ElementsAre("import_legacy"));
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(AgentTest, MigrateLegacyMarksTheFileWithoutImportWhenTheAgentIsRegistered) {
  ipc::StatusResponse st;
  st.Registered = true;
  st.OrgName = "Current Org";
  agent_.SetStatus(st);
  ASSERT_NO_FATAL_FAILURE(start());
  writeLegacy(registeredLegacy());
  MigrateLegacy(console_);
  // An existing registration wins over the legacy one. The file is still marked, so later runs do
  // not consider it again.
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_FALSE(exists(config::LegacyPath(os_)));
  EXPECT_TRUE(exists(config::LegacyPath(os_) + ".migrated"));
}

// Needs no agent: an unregistered record ends the carry-over before any request.
TEST_F(CommandsTest, MigrateLegacyLeavesAnUnregisteredFileButStopsTheOldAgent) {
  config::Config cfg = registeredLegacy();
  cfg.Registered = false;
  writeLegacy(cfg);
  ASSERT_TRUE(platform::WriteFile(config::LegacyPIDPath(os_), "4242\n"));
  MigrateLegacy(console_);
  // The process id is read from the file without its trailing newline: "4242\n" becomes the
  // argument "4242".
  EXPECT_THAT(os_.runs, ElementsAre(ElementsAre("taskkill", "/F", "/PID", "4242")));
  EXPECT_FALSE(exists(config::LegacyPIDPath(os_)));
  EXPECT_TRUE(exists(config::LegacyPath(os_)));
  EXPECT_FALSE(exists(config::LegacyPath(os_) + ".migrated"));
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

TEST_F(CommandsTest, MigrateLegacyKeepsTheFileWhenTheAgentIsUnreachable) {
  writeLegacy(registeredLegacy());
  int removals = 0;
  // Counts the removal of the old agent instead of carrying it out. It is expected once even
  // though the import cannot be delivered.
  console_.steps.remove_legacy = [&] { ++removals; };
  MigrateLegacy(console_);
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(exists(config::LegacyPath(os_)));
  EXPECT_FALSE(exists(config::LegacyPath(os_) + ".migrated"));

  // A file that is not a configuration is left alone, and the old agent with it.
  ASSERT_TRUE(platform::WriteFile(config::LegacyPath(os_), "{not json"));
  MigrateLegacy(console_);
  // Still the one removal from the first call: the parse failure ends the migration before that
  // step.
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(exists(config::LegacyPath(os_)));
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(AgentTest, MigrateLegacyKeepsTheFileWhenTheImportIsRefused) {
  agent_.FailImports("saving config: disk full");
  ASSERT_NO_FATAL_FAILURE(start());
  writeLegacy(registeredLegacy());
  MigrateLegacy(console_);
  EXPECT_THAT(agent_.Calls(), ElementsAre("import_legacy"));
  // The file keeps its name after a refusal, so the registration is not lost and a later run can
  // find it again.
  EXPECT_TRUE(exists(config::LegacyPath(os_)));
  EXPECT_FALSE(exists(config::LegacyPath(os_) + ".migrated"));
}

TEST_F(AgentTest, DisconnectCarriesTheLegacyRegistrationOverFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  writeLegacy(registeredLegacy());
  // The agent starts out unregistered, so without the import first this would end at "Nothing to
  // disconnect". The import sets the registration and the name "Legacy Org", which the output then
  // shows.
  ASSERT_TRUE(RunDisconnect(console_));
  EXPECT_THAT(agent_.Calls(), ElementsAre("import_legacy", "disconnect"));
  EXPECT_TRUE(exists(config::LegacyPath(os_) + ".migrated"));
  EXPECT_THAT(out_.Text(), HasSubstr("Disconnected from \033[90m\"Legacy Org\""));
}

}  // namespace
}  // namespace tarn::cli
