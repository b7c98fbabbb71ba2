/*
 * Exercises installing, querying and uninstalling the service, together with the helpers for
 * paths, copying and legacy clean-up. Machine joins a real temporary directory to fakes for the
 * platform, the service manager and machine administration; a test adjusts the fakes, passes
 * host() to an operation, then reads back the recorded calls, the sleeps and the files on disk.
 * The order of the recorded calls matters as much as their content: stopping and waiting come
 * before the update, and starting comes last. The later tests drive single helpers, mostly through
 * tables of cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "config/build.h"
#include "platform/files.h"
#include "service/install_internal.h"
#include "service/service.h"
#include "support/fake_platform.h"
#include "support/fake_service_control.h"
#include "support/temp_dir.h"

namespace tarn::service {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A failed read comes back as its message in angle brackets, so a comparison with the expected
// text fails and prints the reason.
std::string slurp(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : "<" + text.error().Message() + ">";
}

// A machine with a running executable in a download folder and a Program Files folder whose name
// has a blank, all under a temporary directory.
struct Machine {
  // Only the download folder is created. The Program Files folder is left out, so an install has
  // to make its own directories.
  Machine() {
    os.elevated = true;
    os.env["ProgramFiles"] = dir.File("Program Files");
    os.env["SystemDrive"] = dir.File("drive");
    fs::create_directories(dir.path() / "Downloads");
    os.executable = dir.File("Downloads/tarn-gui.exe");
    EXPECT_TRUE(platform::WriteFile(os.executable, "new build"));
    // Depends on the environment set above. A test that changes ProgramFiles later must compute
    // bin again, or it looks at the old path.
    bin = BinPath(os);
  }
  // The sleep callback only records the requested time, so even a full wait for a stop takes no
  // real time. It captures this, so the Machine must outlive the Host.
  Host host() {
    return Host{os, services, admin, stdout,
                [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }

  testing::TempDir dir;
  testing::FakePlatform os;
  testing::FakeServiceControl services;
  testing::FakeMachineAdmin admin;
  std::vector<std::chrono::milliseconds> sleeps;
  std::string bin;
};

using HostOp = Status (*)(const Host&);

TEST(Install, FreshInstallCopiesCreatesSetsRecoveryAndStarts) {
  Machine m;
  ASSERT_TRUE(Install(m.host()));
  EXPECT_EQ(m.bin, m.dir.File("Program Files") + "/Tarn/tarn-agent.exe");
  EXPECT_EQ(slurp(m.bin), "new build");
  EXPECT_FALSE(fs::exists(m.bin + ".new"));
  // The service is looked up twice: first to stop an existing one, then to choose between update
  // and creation. Neither lookup finds it here, so there is no stop and the service is created.
  EXPECT_THAT(m.services.calls, ElementsAre("connect full", "open TarnAgent", "open TarnAgent",
                                            "create TarnAgent", "recovery", "start"));
  ASSERT_TRUE(m.services.created);
  EXPECT_EQ(m.services.created->name, "TarnAgent");
  EXPECT_EQ(m.services.created->display_name, "Tarn Agent");
  EXPECT_EQ(m.services.created->description, "Collects operational metrics and security logs for " +
                                                 std::string(config::VendorDomain) + ".");
  // The path has a blank, so the quoting rules put it in double quotes.
  EXPECT_EQ(m.services.created->command_line, "\"" + m.bin + "\" _agent");
  // Three restarts, five seconds apart, with the reset period at 86400 seconds, which is one day.
  ASSERT_TRUE(m.services.recovery);
  EXPECT_EQ(m.services.recovery->restarts, 3);
  EXPECT_EQ(m.services.recovery->delay, std::chrono::seconds(5));
  EXPECT_EQ(m.services.recovery->reset_period, std::chrono::seconds(86400));
  EXPECT_TRUE(m.sleeps.empty());
}

TEST(Install, ReinstallStopsWaitsReplacesAndUpdates) {
  Machine m;
  m.services.installed = true;
  m.services.state = ServiceState::kRunning;
  m.services.polls_until_stopped = 2;
  m.os.env["ProgramFiles"] = m.dir.File("Apps");  // no blank: the update quotes all the same
  // Computed again because ProgramFiles has just changed. The old build is then written there, so
  // the copy has a file to replace.
  m.bin = BinPath(m.os);
  ASSERT_TRUE(platform::MakeDirs(parentDir(m.bin), 0755));
  ASSERT_TRUE(platform::WriteFile(m.bin, "old build"));

  ASSERT_TRUE(Install(m.host()));
  EXPECT_THAT(m.services.calls,
              ElementsAre("connect full", "open TarnAgent", "stop", "query", "query", "query",
                          "open TarnAgent", "reconfigure", "recovery", "start"));
  // The wait sleeps before each query, the first included, so the three queries above come with
  // three sleeps.
  EXPECT_EQ(m.sleeps.size(), 3u);
  EXPECT_EQ(slurp(m.bin), "new build");
  ASSERT_TRUE(m.services.reconfigured);
  EXPECT_EQ(m.services.reconfigured->command_line, "\"" + m.bin + "\" _agent");
  EXPECT_EQ(m.services.reconfigured->display_name, "Tarn Agent");
  EXPECT_FALSE(m.services.created);
}

TEST(Install, StoppedServiceIsNotWaitedFor) {
  Machine m;
  m.services.installed = true;
  m.services.state = ServiceState::kStopped;
  ASSERT_TRUE(Install(m.host()));
  // The stop is still sent, but no query follows it: a service already stopped ends the wait
  // before the first sleep.
  EXPECT_THAT(m.services.calls, ElementsAre("connect full", "open TarnAgent", "stop",
                                            "open TarnAgent", "reconfigure", "recovery", "start"));
  EXPECT_TRUE(m.sleeps.empty());
}

TEST(Install, StopWaitEndsAfterFortyPollsOrAFailedQuery) {
  Machine m;
  m.services.installed = true;
  m.services.state = ServiceState::kRunning;
  m.services.polls_until_stopped = 1000;  // never stops
  ASSERT_TRUE(Install(m.host()));
  // The wait gives up after forty sleeps and the install still succeeds. The first sleep is 250
  // ms, and at that pace forty of them make ten seconds.
  EXPECT_EQ(m.sleeps.size(), 40u);
  EXPECT_EQ(m.sleeps.front(), std::chrono::milliseconds(250));

  m.sleeps.clear();
  // Set again so that the second install starts from a running service, whatever state the first
  // one left.
  m.services.state = ServiceState::kRunning;
  m.services.query_error = Error("rpc failed");
  ASSERT_TRUE(Install(m.host()));
  // The one sleep comes before the failing query. The error ends the wait but is not returned, so
  // the install goes on and succeeds.
  EXPECT_EQ(m.sleeps.size(), 1u);
}

TEST(Install, RunningFromTheInstalledFileSkipsTheCopy) {
  Machine m;
  ASSERT_TRUE(platform::MakeDirs(parentDir(m.bin), 0755));
  ASSERT_TRUE(platform::WriteFile(m.bin, "installed build"));
  // An old time stamp shows whether the file was replaced.
  const auto old_time = fs::last_write_time(m.bin) - std::chrono::hours(48);
  // The text alone would prove nothing, since copying the file onto itself leaves the same text.
  // Only the time, two days back, shows that the file was not written.
  fs::last_write_time(m.bin, old_time);
  m.os.executable = m.bin;
  m.services.installed = true;
  m.services.state = ServiceState::kRunning;

  ASSERT_TRUE(Install(m.host()));
  EXPECT_EQ(fs::last_write_time(m.bin), old_time);
  EXPECT_EQ(slurp(m.bin), "installed build");
  // Skipping the copy skips nothing else: the service is still updated and started again.
  EXPECT_THAT(m.services.calls, ::testing::Contains("reconfigure"));
  EXPECT_EQ(m.services.calls.back(), "start");
}

TEST(Install, TransientDriveIsAnnouncedAndInstallGoesOn) {
  Machine m;
  // The executable "lies" on E:, which the fake calls removable; the copy then fails because the
  // path does not exist here, which shows that installation went on after the notice.
  m.os.executable = "E:\\tarn-gui.exe";
  m.admin.drives["E:\\"] = platform::DriveKind::kRemovable;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Host h = m.host();
  // Sends the notice to a temporary file instead of stdout, so that its exact text can be
  // compared.
  h.out = out;
  Status st = Install(h);
  // C requires a repositioning call between writing to a stream and reading from it; this one also
  // goes back to the start of the notice.
  std::rewind(out);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "Installing from removable media; the agent will run from " + m.bin + ".\n");
  // The notice does not replace the result: the error of the failed copy is still returned, with
  // its step in front.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("installing binary: "));
}

TEST(Install, FailuresAreWrappedWithTheStep) {
  // One fault for each step. The arrange function sets it on a fresh Machine, and started tells
  // whether the last recorded call should be the start.
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string want_prefix;
    bool started;
  };
  const Case cases[] = {
      {"connect", [](Machine& t) { t.services.connect_error = Error("access is denied"); },
       "connecting to the service manager: access is denied", false},
      {"create", [](Machine& t) { t.services.create_error = Error("name taken"); },
       "creating service: name taken", false},
      {"update",
       [](Machine& t) {
         // The update is reached only when the service exists; without this line the install would
         // create one and miss the fault.
         t.services.installed = true;
         t.services.reconfigure_error = Error("marked for deletion");
       },
       "updating service: marked for deletion", false},
      {"start", [](Machine& t) { t.services.start_error = Error("timeout"); },
       "starting service: timeout", true},
      {"directory",
       [](Machine& t) {
         // A file where the Program Files folder should be.
         EXPECT_TRUE(platform::WriteFile(t.dir.File("Program Files"), "x"));
       },
       "installing binary: creating PF/Tarn: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    c.arrange(t);
    Status st = Install(t.host());
    ASSERT_FALSE(st);
    std::string want = c.want_prefix;
    // The table is built before any Machine exists, so it cannot know the temporary path. PF marks
    // the place: "creating PF/Tarn: " becomes "creating <temporary directory>/Program Files/Tarn:
    // ".
    if (auto pf = want.find("PF"); pf != std::string::npos) {
      want.replace(pf, 2, t.dir.File("Program Files"));
    }
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(want));
    // back() on an empty list is undefined, so a new case must fail only after at least one call
    // has been recorded.
    EXPECT_EQ(t.services.calls.back() == "start", c.started);
  }
}

// Both faults are set at once, and neither appears in the result. The recovery settings and the
// legacy clean-up are extras, and the service has to be started without them.
TEST(Install, FailedRecoveryAndLegacyCleanupDoNotStopInstall) {
  Machine m;
  m.services.recovery_error = Error("not supported");
  m.admin.hives = Fail("registry gone");
  ASSERT_TRUE(Install(m.host()));
  EXPECT_EQ(m.services.calls.back(), "start");
}

TEST(Install, NeedsAdministratorRights) {
  Machine m;
  m.os.elevated = false;
  for (HostOp op : {static_cast<HostOp>(&Install), static_cast<HostOp>(&Uninstall)}) {
    Status st = op(m.host());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "administrator rights required: run with sudo (macOS/Linux) or from an elevated "
              "prompt (Windows)");
    EXPECT_TRUE(st.error().Is(errc::kPermissionDenied));
  }
  // Checked after both operations: the rights are tested before the service manager is contacted
  // or a file is written.
  EXPECT_TRUE(m.services.calls.empty());
  EXPECT_FALSE(fs::exists(m.bin));
}

TEST(Install, UninstallStopsDeletesAndRemovesTheProgram) {
  Machine m;
  ASSERT_TRUE(Install(m.host()));
  // Drops the calls made by the install, so the list below holds only those of the uninstall.
  m.services.calls.clear();
  ASSERT_TRUE(Uninstall(m.host()));
  // The install left the service running, so the uninstall goes through the same stop and wait.
  // The deletion comes only after the last query.
  EXPECT_THAT(m.services.calls, ElementsAre("connect full", "open TarnAgent", "stop", "query",
                                            "query", "query", "delete"));
  EXPECT_FALSE(m.services.installed);
  EXPECT_FALSE(fs::exists(m.bin));
  EXPECT_FALSE(fs::exists(parentDir(m.bin)));
}

TEST(Install, UninstallWithoutTheServiceStillRemovesTheProgram) {
  Machine m;
  ASSERT_TRUE(platform::MakeDirs(parentDir(m.bin), 0755));
  ASSERT_TRUE(platform::WriteFile(m.bin, "orphan"));
  ASSERT_TRUE(Uninstall(m.host()));
  EXPECT_FALSE(fs::exists(m.bin));
  // The folder goes as well because it is empty once the program is removed; a folder with other
  // files in it stays.
  EXPECT_FALSE(fs::exists(parentDir(m.bin)));
  EXPECT_TRUE(m.sleeps.empty());
  // Nothing there at all: still success.
  ASSERT_TRUE(Uninstall(m.host()));
}

TEST(Install, UninstallKeepsAFolderWithOtherFiles) {
  Machine m;
  ASSERT_TRUE(Install(m.host()));
  ASSERT_TRUE(platform::WriteFile(parentDir(m.bin) + "/notes.txt", "keep"));
  ASSERT_TRUE(Uninstall(m.host()));
  EXPECT_FALSE(fs::exists(m.bin));
  EXPECT_TRUE(fs::exists(parentDir(m.bin) + "/notes.txt"));
}

// The service is deleted before the program file. If that deletion fails, the file must stay,
// because the service that remains still points to it.
TEST(Install, FailedDeletionLeavesTheProgram) {
  Machine m;
  ASSERT_TRUE(Install(m.host()));
  m.services.delete_error = Error("access is denied");
  Status st = Uninstall(m.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "deleting service: access is denied");
  EXPECT_TRUE(fs::exists(m.bin));

  // The deletion error is still set, but connecting comes first, so the connection error is the
  // one returned.
  m.services.connect_error = Error("rpc server unavailable");
  st = Uninstall(m.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connecting to the service manager: rpc server unavailable");
}

TEST(Install, QueryReportsInstalledAndRunning) {
  Machine m;
  // The first four fields after the name set up the fake, apart from query_fails, which follows
  // the state; the last two are the expected answers.
  struct Case {
    const char* name;
    bool connect_fails, installed;
    ServiceState state;
    bool query_fails, want_installed, want_running;
  };
  // Errors turn into plain answers. With no connection the service counts as not installed, even
  // though the fake has it; with a failed query it counts as installed but not running. A service
  // that is still starting is not yet running.
  const Case cases[] = {
      {"no manager", true, true, ServiceState::kRunning, false, false, false},
      {"absent", false, false, ServiceState::kStopped, false, false, false},
      {"stopped", false, true, ServiceState::kStopped, false, true, false},
      {"starting", false, true, ServiceState::kStartPending, false, true, false},
      {"running", false, true, ServiceState::kRunning, false, true, true},
      {"unqueryable", false, true, ServiceState::kRunning, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServiceControl sc;
    if (c.connect_fails) sc.connect_error = Error("access is denied");
    sc.installed = c.installed;
    sc.state = c.state;
    if (c.query_fails) sc.query_error = Error("rpc failed");
    m.os.elevated = false;  // needs no rights
    QueryResult r = Query(Host{m.os, sc, m.admin});
    EXPECT_EQ(r.installed, c.want_installed);
    EXPECT_EQ(r.running, c.want_running);
    // The path is filled in for each case, even when there is no service or no connection.
    EXPECT_EQ(r.path, m.bin);
    if (!c.connect_fails) {
      // Unlike an install, a query asks for query access only, which fits its use without
      // administrator rights.
      EXPECT_EQ(sc.calls.front(), "connect query");
    }
  }
}

TEST(BinPath, FollowsProgramFiles) {
  struct Case {
    std::optional<std::string> program_files;
    std::string want;
  };
  // An unset and an empty variable both fall back to the folder on C:. A trailing backslash is not
  // doubled: "D:\Apps\" and "D:\Apps" give the same path.
  const Case cases[] = {
      {std::nullopt, "C:\\Program Files\\Tarn\\tarn-agent.exe"},
      {"", "C:\\Program Files\\Tarn\\tarn-agent.exe"},
      {"D:\\Apps", "D:\\Apps\\Tarn\\tarn-agent.exe"},
      {"D:\\Apps\\", "D:\\Apps\\Tarn\\tarn-agent.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program_files.value_or("<unset>"));
    testing::FakePlatform os;
    // Makes BinPath join with backslashes on whatever system the test runs.
    os.flavor = platform::PathFlavor::kWindows;
    if (c.program_files) os.env["ProgramFiles"] = *c.program_files;
    EXPECT_EQ(BinPath(os), c.want);
  }
}

TEST(TransientDrive, RemovableAndOpticalDrivesOnly) {
  testing::FakeMachineAdmin admin;
  admin.drives["E:\\"] = platform::DriveKind::kRemovable;
  admin.drives["F:\\"] = platform::DriveKind::kCdRom;
  struct Case {
    std::string path;
    bool want;
    std::string what;
  };
  const Case cases[] = {
      {"E:\\tarn-gui.exe", true, "removable media"},
      {"f:\\setup\\tarn-gui.exe", false, ""},  // "f:\" is not the fake's "F:\"
      {"F:\\setup\\tarn-gui.exe", true, "a mounted CD/DVD or ISO image"},
      {"C:\\Users\\me\\Downloads\\tarn-gui.exe", false, ""},
      {"\\\\fileserver\\share\\tarn-gui.exe", false, ""},
      {"/usr/local/bin/tarn-gui", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [transient, what] = transientDrive(admin, c.path);
    EXPECT_EQ(transient, c.want);
    EXPECT_EQ(what, c.what);
  }
  // Five queries for six paths: "/usr/local/bin/tarn-gui" has no volume, so no drive is asked
  // about. Each query is the volume with a backslash added, in the letter case of the path.
  EXPECT_THAT(admin.drive_queries,
              ElementsAre("E:\\", "f:\\", "F:\\", "C:\\", "\\\\fileserver\\share\\"));
}

TEST(VolumeName, DrivesAndShares) {
  struct Case {
    std::string path, want;
  };
  // The result has no trailing separator, and a drive letter keeps its case. A share needs both a
  // server and a share name, so "\\srv" and "\\srv\\x", where the share name is empty, give
  // nothing. "1:" is no drive because a digit is not a drive letter.
  const Case cases[] = {
      {"C:\\x", "C:"},
      {"c:", "c:"},
      {"\\\\srv\\share\\dir", "\\\\srv\\share"},
      {"//srv/share", "//srv/share"},
      {"\\\\srv", ""},
      {"\\\\srv\\\\x", ""},
      {"1:\\x", ""},
      {"relative\\x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volumeName(c.path), c.want);
  }
}

TEST(CopyExecutable, ReplacesThroughANewFile) {
  testing::TempDir dir;
  testing::FakeMachineAdmin admin;
  // The folders a and a/b do not exist yet, so the copy has to create them.
  const std::string from = dir.File("src.exe"), to = dir.File("a/b/tarn-agent.exe");
  ASSERT_TRUE(platform::WriteFile(from, std::string(300000, 'x')));
  ASSERT_TRUE(copyExecutable(admin, from, to));
  EXPECT_EQ(slurp(to), std::string(300000, 'x'));
  EXPECT_FALSE(fs::exists(to + ".new"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
#endif

  // A stale ".new" from an interrupted install is overwritten.
  ASSERT_TRUE(platform::WriteFile(to + ".new", "stale stale stale"));
  // The new text is shorter than the stale one on purpose: if the old content were not cut off,
  // the result would read "v2ale stale stale".
  ASSERT_TRUE(platform::WriteFile(from, "v2"));
  ASSERT_TRUE(copyExecutable(admin, from, to));
  EXPECT_EQ(slurp(to), "v2");

  // A missing source leaves the destination as it was and no ".new" behind.
  Status st = copyExecutable(admin, dir.File("absent.exe"), to);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errc::kNotFound));
  EXPECT_EQ(slurp(to), "v2");
  EXPECT_FALSE(fs::exists(to + ".new"));
}

TEST(CleanupLegacy, EndsAndDeletesEveryProfilesAgent) {
  testing::TempDir dir;
  testing::FakePlatform os;
  testing::FakeMachineAdmin admin;
  // Profiles are looked for in Users below SystemDrive, so this keeps the clean-up inside the
  // temporary directory.
  os.env["SystemDrive"] = dir.str();
  os.executable = "/opt/tarn/tarn-gui";
  os.tools["taskkill"] = platform::ToolOutput{"", 128};  // its failure is ignored
  admin.hives = std::vector<std::string>{".DEFAULT", "S-1-5-21-1000", "S-1-5-21-1000_Classes"};
  // Deleting the value in this hive fails with not found, yet the attempt still appears in
  // admin.deleted below.
  admin.run_value_errors.insert_or_assign("S-1-5-21-1000_Classes",
                                          Error(errc::kNotFound, "not found"));
  // The legacy agents run our program from the users' own folders; 31337 is something else the
  // PID file names, and 4711 is gone.
  admin.images.insert_or_assign(4242, "/home/alice/.local/bin/tarn-gui");
  admin.images.insert_or_assign(17, "tarn-gui");
  admin.images.insert_or_assign(31337, "/usr/sbin/sshd");
  admin.images.insert_or_assign(4711, Fail(errc::kNotFound, "no process 4711"));
  struct Profile {
    std::string user, pid_text;
  };
  // Two of these lead to a kill: " 4242\r\n" is trimmed, "+17" is read as 17, and both processes
  // run tarn-gui. Zero, a negative number, plain words and an empty file name no process to end.
  // 31337 runs another program and 4711 no longer exists. The PID file is deleted in all eight
  // cases.
  const Profile profiles[] = {{"alice", " 4242\r\n"}, {"bob", "0"},     {"carol", "not a pid"},
                              {"dave", "-7"},         {"erin", ""},     {"frank", "+17"},
                              {"mallory", "31337"},   {"oscar", "4711"}};
  for (const Profile& p : profiles) {
    fs::create_directories(dir.path() / "Users" / p.user / ".tarn");
    ASSERT_TRUE(platform::WriteFile(dir.File("Users/" + p.user + "/.tarn/agent.pid"), p.pid_text));
  }
  fs::create_directories(dir.path() / "Users" / "guest");  // no legacy agent
  ASSERT_TRUE(platform::WriteFile(dir.File("Users/desktop.ini"), "x"));

  testing::FakeServiceControl services;
  CleanupLegacy(Host{os, services, admin});
  EXPECT_TRUE(services.calls.empty());

  using Deleted = std::pair<std::string, std::string>;
  EXPECT_THAT(admin.deleted,
              ElementsAre(Deleted{".DEFAULT", "TarnAgent"}, Deleted{"S-1-5-21-1000", "TarnAgent"},
                          Deleted{"S-1-5-21-1000_Classes", "TarnAgent"}));
  std::vector<std::vector<std::string>> runs = os.runs;
  // Directory order is unspecified, so the runs are sorted before comparing. They sort as text,
  // which puts "17" before "4242".
  std::sort(runs.begin(), runs.end());
  EXPECT_THAT(runs, ElementsAre(std::vector<std::string>{"taskkill", "/F", "/PID", "17"},
                                std::vector<std::string>{"taskkill", "/F", "/PID", "4242"}));
  for (const Profile& p : profiles) {
    SCOPED_TRACE(p.user);
    EXPECT_FALSE(fs::exists(dir.path() / "Users" / p.user / ".tarn" / "agent.pid"));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "Users" / "guest"));
  EXPECT_TRUE(fs::exists(dir.path() / "Users" / "desktop.ini"));
}

// The PID file names this test process itself, so the real system answers what it runs.
TEST(CleanupLegacy, EndsOnlyAProcessRunningAProgramOfOurName) {
#ifdef _WIN32
  const int self = _getpid();
  const std::string ours = "C:\\Program Files\\Tarn\\SERVICE_TEST.EXE";  // case differs
#else
  // The program name must match the file name of this test binary, so renaming the test target
  // breaks the first case. The folder may differ, since only file names are compared.
  const int self = ::getpid();
  const std::string ours = "/opt/tarn/service_test";
#endif
  struct Case {
    std::string executable;
    bool ended;
  };
  // An empty executable path has no file name to compare, so it matches no process and nothing is
  // ended.
  const Case cases[] = {{ours, true}, {"/opt/tarn/tarn-gui", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    testing::TempDir dir;
    testing::FakePlatform os;
    testing::FakeMachineAdmin admin;
    testing::FakeServiceControl services;
#ifdef _WIN32
    os.flavor = platform::PathFlavor::kWindows;
#endif
    os.env["SystemDrive"] = dir.str();
    os.executable = c.executable;
    // The fake only records the command, so the test process survives the order to end itself.
    os.tools["taskkill"] = platform::ToolOutput{"", 0};
    fs::create_directories(dir.path() / "Users" / "alice" / ".tarn");
    const std::string pid_file = dir.File("Users/alice/.tarn/agent.pid");
    ASSERT_TRUE(platform::WriteFile(pid_file, std::to_string(self)));
    CleanupLegacy(Host{os, services, admin});
    if (c.ended) {
      EXPECT_THAT(os.runs, ElementsAre(std::vector<std::string>{"taskkill", "/F", "/PID",
                                                                std::to_string(self)}));
    } else {
      EXPECT_TRUE(os.runs.empty());
    }
    EXPECT_FALSE(fs::exists(pid_file));  // deleted either way
  }
}

// Users own their profiles: a ".tarn" folder or PID file that is a link would have the elevated
// clean-up read and delete files elsewhere.
TEST(CleanupLegacy, SkipsProfilesWhoseFolderOrPIDFileIsALink) {
  testing::TempDir dir;
  testing::FakePlatform os;
  testing::FakeMachineAdmin admin;
  testing::FakeServiceControl services;
  os.env["SystemDrive"] = dir.str();
  os.executable = "/opt/tarn/tarn-gui";
  // The process carries our program name, so the name check would let it be ended; only the check
  // for links can hold back the other three profiles.
  admin.images.insert_or_assign(4242, "/opt/tarn/tarn-gui");
  os.tools["taskkill"] = platform::ToolOutput{"", 0};
  const fs::path users = dir.path() / "Users";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / ".tarn");
  fs::create_directories(users / "alice" / ".tarn");
  fs::create_directories(users / "bob");
  fs::create_directories(users / "carol" / ".tarn");
  // Each link leads to a PID file that would otherwise count. The one in alice's folder points to
  // this file, while bob's folder link and dave's profile link both reach the copy in
  // elsewhere/.tarn.
  ASSERT_TRUE(platform::WriteFile((elsewhere / "agent.pid").string(), "4242"));
  ASSERT_TRUE(platform::WriteFile((elsewhere / ".tarn" / "agent.pid").string(), "4242"));
  ASSERT_TRUE(platform::WriteFile((users / "carol" / ".tarn" / "agent.pid").string(), "4242"));
  std::error_code ec;
  fs::create_symlink(elsewhere / "agent.pid", users / "alice" / ".tarn" / "agent.pid", ec);
  // A successful call clears ec, so going on after a failure would hide it. Each step therefore
  // runs only if the one before it worked.
  if (!ec) fs::create_directory_symlink(elsewhere / ".tarn", users / "bob" / ".tarn", ec);
  if (!ec) fs::create_directory_symlink(elsewhere, users / "dave", ec);
  // Some systems refuse to create links without extra rights; the test is then skipped, not
  // failed.
  if (ec) GTEST_SKIP() << "cannot create links here: " << ec.message();

  CleanupLegacy(Host{os, services, admin});

  // Only carol's real file was acted on.
  EXPECT_THAT(os.runs, ElementsAre(std::vector<std::string>{"taskkill", "/F", "/PID", "4242"}));
  EXPECT_FALSE(fs::exists(users / "carol" / ".tarn" / "agent.pid"));
  EXPECT_EQ(slurp((elsewhere / "agent.pid").string()), "4242");
  EXPECT_EQ(slurp((elsewhere / ".tarn" / "agent.pid").string()), "4242");
  // symlink_status looks at the link itself. A check that follows links would not tell whether the
  // link was replaced by a real file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(users / "alice" / ".tarn" / "agent.pid")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(users / "bob" / ".tarn")));
}

TEST(SameProgramName, ComparesTheFileNameAsTheSystemDoes) {
  using platform::PathFlavor;
  struct Case {
    PathFlavor flavor;
    std::string_view a, b;
    bool want;
  };
  // On Windows both slashes separate and letter case is ignored; on POSIX the backslash is part of
  // the name, so the file in "/home/a\tarn-gui" is "a\tarn-gui". Only the last part counts, which
  // is why "C:\tarn-agent.exe\evil.exe" does not match. Two empty names, as in "C:\x\" and
  // "C:\y\", are not a match either.
  const Case cases[] = {
      {PathFlavor::kWindows, "C:\\Users\\a\\TARN-Agent.exe", "C:/Program Files/Tarn/tarn-agent.exe",
       true},
      {PathFlavor::kWindows, "tarn-agent.exe", "D:\\x\\tarn-agent.exe", true},
      {PathFlavor::kWindows, "C:\\tarn-agent.exe\\evil.exe", "C:\\tarn-agent.exe", false},
      {PathFlavor::kWindows, "C:\\x\\tarn-agent.exe.bak", "C:\\tarn-agent.exe", false},
      {PathFlavor::kWindows, "C:\\x\\", "C:\\y\\", false},
      {PathFlavor::kPosix, "/home/a/tarn-gui", "/opt/tarn/tarn-gui", true},
      {PathFlavor::kPosix, "/home/a/Tarn-Gui", "/opt/tarn/tarn-gui", false},
      {PathFlavor::kPosix, "/home/a\\tarn-gui", "tarn-gui", false},
      {PathFlavor::kPosix, "", "", false},
  };
  for (const Case& c : cases) {
    // The views are turned into strings because operator+ does not join a string literal and a
    // string_view.
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(sameProgramName(c.flavor, c.a, c.b), c.want);
  }
}

#ifndef _WIN32
TEST(PosixStandIn, HasNoServiceManager) {
  testing::TempDir dir;
  testing::FakePlatform os;
  os.elevated = true;
  os.executable = dir.File("tarn-gui");
  os.env["ProgramFiles"] = dir.File("pf");
  ASSERT_TRUE(platform::WriteFile(os.executable, "bin"));
  // The casts select the overloads that take only a Platform, which use the system's own service
  // manager in place of a fake.
  for (auto* op : {static_cast<Status (*)(platform::Platform&)>(&Install),
                   static_cast<Status (*)(platform::Platform&)>(&Uninstall)}) {
    Status st = (*op)(os);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("not supported on this platform"));
    EXPECT_TRUE(st.error().Is(errc::kUnsupported));
  }
  // The error came before the copy, so no program file was left at the install path.
  EXPECT_FALSE(fs::exists(BinPath(os)));
  // A query has no error to return here: the unsupported service manager shows as not installed
  // and not running, and the path is still given.
  QueryResult q = Query(os);
  EXPECT_FALSE(q.installed);
  EXPECT_FALSE(q.running);
  EXPECT_EQ(q.path, dir.File("pf") + "/Tarn/tarn-agent.exe");

  // From a console, the agent runs directly.
  Status st = RunAgent(CancelToken(), [](const CancelToken&) -> Status { return Fail("ran"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ran");
}
#endif

}  // namespace
}  // namespace tarn::service
