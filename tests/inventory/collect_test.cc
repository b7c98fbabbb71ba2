/*
 * Tests how one inventory pass gathers what a machine has installed and running. On Windows the
 * facts come from the registry and two PowerShell runs whose JSON is decoded; on Linux services
 * come from systemctl, users and ports from files under a root directory, which a temporary tree
 * can replace. A Collection keeps the items of the kinds that worked in its snapshot and an error
 * for those that failed, so one broken source does not hide the others.
 */
#include "inventory/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "hostinfo/hostinfo.h"
#include "platform/sysfs.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::inventory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> keys(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.Key);
  return out;
}

std::vector<std::string> kinds(const Collection& c) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.snapshot) out.push_back(k);
  return out;
}

// An absent field reads as T{}, the same as a stored false, zero or empty text, so tests where
// absence matters count the field instead. A field held as another type makes std::get throw,
// which fails the test.
template <typename T>
T field(const Item& it, const std::string& name) {
  auto f = it.fields.find(name);
  if (f == it.fields.end()) return T{};
  return std::get<T>(f->second);
}

// The script's output as PowerShell 5.1 prints it (compressed).
const std::string kScriptOut =
    R"({"Services":[{"Name":"Spooler","State":"running","StartMode":"auto","DisplayName":"Print Spooler"},)"
    R"({"Name":"WinRM","State":"stopped","StartMode":"manual","DisplayName":"Windows Remote Management"}],)"
    R"("Users":[{"Name":"alice","Enabled":true,"Sid":"S-1-5-21-1-2-3-1001"},{"Name":"Guest","Enabled":false,"Sid":"S-1-5-21-1-2-3-501"}],)"
    R"("Admins":["Administrator","Alice"],)"
    R"("Tcp":[{"Ip":"0.0.0.0","Port":445,"Pid":4,"Name":"System"},{"Ip":"0.0.0.0","Port":445,"Pid":4,"Name":"System"},)"
    R"({"Ip":"::","Port":135,"Pid":1020,"Name":"svchost"}],)"
    R"("Udp":[{"Ip":"0.0.0.0","Port":5353,"Pid":5120,"Name":null},{"Ip":"0.0.0.0","Port":123,"Pid":0,"Name":"Idle"}]})";

// If from is not found, find gives npos and replace throws out_of_range, so a fragment that no
// longer matches the script output fails the test instead of leaving the text unchanged.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(DecodeWinInventory, ServicesUsersAndPorts) {
  Collection c;
  decodeWinInventory(kScriptOut, c);
  EXPECT_THAT(c.failures, IsEmpty());
  const auto& svc = c.snapshot.at("service");
  EXPECT_THAT(keys(svc), ElementsAre("Spooler", "WinRM"));
  EXPECT_EQ(field<std::string>(svc[1], "tarn.service.start_type"), "manual");
  EXPECT_EQ(field<std::string>(svc[1], "service.state"), "stopped");
  EXPECT_EQ(field<std::string>(svc[0], "tarn.service.description"), "Print Spooler");

  const auto& users = c.snapshot.at("user");
  EXPECT_THAT(keys(users), ElementsAre("alice", "Guest"));
  EXPECT_EQ(field<std::string>(users[0], "user.id"), "S-1-5-21-1-2-3-1001");
  EXPECT_TRUE(field<bool>(users[0], "tarn.user.admin"));  // listed as Alice
  EXPECT_TRUE(field<bool>(users[0], "tarn.user.enabled"));
  EXPECT_FALSE(field<bool>(users[1], "tarn.user.admin"));
  EXPECT_FALSE(field<bool>(users[1], "tarn.user.enabled"));

  // Keys read protocol/address:port/process, in output order with TCP first: 5353 stays before
  // 123. The doubled entry for port 445 collapses into one item.
  const auto& ports = c.snapshot.at("port");
  EXPECT_THAT(keys(ports), ElementsAre("tcp/0.0.0.0:445/System", "tcp/:::135/svchost",
                                       "udp/0.0.0.0:5353/", "udp/0.0.0.0:123/Idle"));
  EXPECT_EQ(field<int64_t>(ports[2], "process.pid"), 5120);
  // A null name leaves the key's last part empty and the name field out; PID 0 drops only the PID,
  // and Idle stays in the key.
  EXPECT_EQ(ports[2].fields.count("process.name"), 0u);
  EXPECT_EQ(ports[3].fields.count("process.pid"), 0u);
}

// Some kinds need more than one part. Without Admins the admin flag is unknown, so the users are
// dropped; a null Tcp drops the ports although Udp is there, rather than giving a partial list.
TEST(DecodeWinInventory, AFailedPartLeavesOnlyItsKindOut) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> kinds;
  };
  // Moving the old array under x keeps the JSON well formed once null has taken its place.
  const Case cases[] = {
      {"users null", replaced(kScriptOut, R"("Users":[{"Name":"alice","Enabled":true,"Sid":"S-1-5-21-1-2-3-1001"},{"Name":"Guest","Enabled":false,"Sid":"S-1-5-21-1-2-3-501"}])", R"("Users":null)"),
       {"port", "service"}},
      {"admins null", replaced(kScriptOut, R"("Admins":["Administrator","Alice"])", R"("Admins":null)"),
       {"port", "service"}},
      {"tcp null", replaced(kScriptOut, R"("Tcp":[)", R"("Tcp":null,"x":[)"), {"service", "user"}},
      {"services null", replaced(kScriptOut, R"("Services":[)", R"("Services":null,"x":[)"),
       {"port", "user"}},
      {"nothing printed (Wine)", "", {}},
      {"not json", "Get-LocalUser : not recognized", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection got;
    decodeWinInventory(c.out, got);
    EXPECT_EQ(kinds(got), c.kinds);
    // The script covers three kinds, and each must end up either collected or failed: with Users
    // null, two are collected and one fails.
    EXPECT_EQ(got.failures.size(), 3 - c.kinds.size());
  }
}

TEST(Collect, WindowsThroughPowerShell) {
  testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  os.registry_strings[std::string(hostinfo::kCurrentVersionKey) + "\\CurrentBuild"] = "22631";
  os.registry_dwords[std::string(hostinfo::kCurrentVersionKey) + "\\UBR"] = 4170;
  os.tool_handler = [](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    if (run.argv.back().find("Uninstall") != std::string::npos) {
      // A single package comes as a bare object, not an array, and is still read, even with 1
      // instead of 0 beside the output.
      return platform::ToolOutput{R"({"DisplayName":"Büro Suite","DisplayVersion":"2.1","Publisher":"Acme"})", 1};
    }
    return platform::ToolOutput{kScriptOut, 0};
  };
  CancelSource cancel;
  Collection c = Collect(os, "/", cancel.Token());
  EXPECT_THAT(kinds(c), ElementsAre("kernel", "package", "port", "service", "user"));
  EXPECT_EQ(field<std::string>(c.snapshot.at("kernel")[0], "host.os.kernel"), "22631.4170");
  EXPECT_EQ(c.snapshot.at("package")[0].Key, "Büro Suite");
  EXPECT_EQ(field<std::string>(c.snapshot.at("package")[0], "tarn.package.vendor"), "Acme");
  ASSERT_EQ(os.tool_runs.size(), 2u);
  EXPECT_EQ(os.tool_runs[0].limit, kSoftwareLimit);
  EXPECT_EQ(os.tool_runs[1].limit, kScriptLimit);
  // The script switches the console to UTF-8 without a byte order mark before it prints, so names
  // outside ASCII reach the decoder intact.
  EXPECT_TRUE(os.tool_runs[1].argv.back().starts_with(
      "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);$ErrorActionPreference="));
  // Cancelling after the pass shows that the run got a token tied to the caller's source, not a
  // fresh one.
  cancel.Cancel();
  EXPECT_TRUE(os.tool_runs[1].cancel.Cancelled());
}

TEST(Collect, WindowsWithAPowerShellThatPrintsNothing) {
  testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  // The run itself succeeds, yet empty output counts as a failure for each kind it should fill.
  // The kernel, with no registry values set, is left out without being listed as a failure.
  os.tools["powershell"] = platform::ToolOutput{"", 0};
  Collection c = Collect(os, "/", {});
  EXPECT_THAT(kinds(c), IsEmpty());
  std::vector<std::string> failed;
  for (const auto& [k, e] : c.failures) failed.push_back(k);
  EXPECT_THAT(failed, ElementsAre("package", "port", "service", "user"));
}

TEST(Collect, CancelledWhileRunning) {
  testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  CancelSource cancel;
  os.tool_handler = [&](const platform::ToolRun&) -> Result<platform::ToolOutput> {
    // Cancelling inside the handler copies a stop that arrives while the tool runs. The flag lets
    // a caller tell an interrupted pass from one whose sources failed.
    cancel.Cancel();
    return Fail(errc::kCancelled, "powershell: cancelled");
  };
  Collection c = Collect(os, "/", cancel.Token());
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(c.snapshot.count("package"), 0u);
}

TEST(ParseSystemdServices, UnitFilesAndUnits) {
  const std::string files =
      "cron.service                               enabled         enabled\n"
      "getty@.service                             enabled         enabled\n"
      "rsync.service                              disabled        enabled\n"
      "systemd-journald.service                   static          -\n";
  const std::string units =
      "cron.service                 loaded    active   running Regular background program processing daemon\n"
      "getty@tty1.service           loaded    active   running Getty on tty1\n"
      "\xE2\x97\x8F nfs.service      not-found inactive dead    nfs.service\n"
      "systemd-journald.service     loaded    active   running Journal Service\n";
  // Unit files give the start type, loaded units the state and description. The template getty@ is
  // left out, while its instance getty@tty1 is kept without a start type; nfs, not found and
  // marked with a bullet, is dropped. The state is the fourth column, running, not the third,
  // active. A unit file with no loaded unit, such as rsync, counts as dead.
  auto items = parseSystemdServices(files, units);
  EXPECT_THAT(keys(items), ElementsAre("cron", "getty@tty1", "rsync", "systemd-journald"));
  EXPECT_EQ(field<std::string>(items[0], "service.state"), "running");
  EXPECT_EQ(field<std::string>(items[0], "tarn.service.start_type"), "enabled");
  EXPECT_EQ(field<std::string>(items[0], "tarn.service.description"),
            "Regular background program processing daemon");
  EXPECT_EQ(items[1].fields.count("tarn.service.start_type"), 0u);
  EXPECT_EQ(field<std::string>(items[2], "service.state"), "dead");
  EXPECT_EQ(field<std::string>(items[2], "tarn.service.start_type"), "disabled");
  EXPECT_EQ(field<std::string>(items[3], "tarn.service.start_type"), "static");
}

class LinuxTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = root_.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Targets such as socket:[1002] do not exist as files; a dangling link is enough, since its text
  // can be read without following it.
  void link(const std::string& rel, const std::string& target) {
    std::filesystem::path p = root_.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  void SetUp() override {
    // A readable /proc/self/exe shows that links work here; skipping in SetUp keeps the test body
    // from running.
    if (!platform::ReadLink("/proc/self/exe")) GTEST_SKIP() << "no symbolic links here";
  }
  testing::TempDir root_;
};

TEST_F(LinuxTree, UsersAndAdministrators) {
  write("etc/passwd",
        "root:x:0:0:root:/root:/bin/bash\n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "alice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n"
        "bob:x:1001:27:Bob:/home/bob:/bin/zsh\n"
        "carol:x:1002:1002::/home/carol:/bin/false\n"
        "dave:x:1003:1003::/home/dave:/bin/sh\n");
  // Here root is an administrator without sudo or wheel, alice through the sudo list, bob through
  // his primary group 27, carol and dave through wheel. Carol keeps the admin flag although
  // /bin/false disables her account, so the two flags are independent.
  write("etc/group", "root:x:0:\nsudo:x:27:alice\nwheel:x:10:carol,dave\nalice:x:1000:\n");
  auto users = linuxUsers(root_.str());
  ASSERT_TRUE(users) << users.error().Message();
  EXPECT_THAT(keys(*users), ElementsAre("root", "daemon", "alice", "bob", "carol", "dave"));
  std::vector<std::string> admins, enabled;
  for (const Item& u : *users) {
    if (field<bool>(u, "tarn.user.admin")) admins.push_back(u.Key);
    if (field<bool>(u, "tarn.user.enabled")) enabled.push_back(u.Key);
  }
  EXPECT_THAT(admins, ElementsAre("root", "alice", "bob", "carol", "dave"));
  EXPECT_THAT(enabled, ElementsAre("root", "alice", "bob", "dave"));
  EXPECT_EQ(field<std::string>((*users)[2], "user.id"), "1000");

  // Without the group file the admin flags cannot be worked out, so the call fails rather than
  // reporting nobody.
  std::filesystem::remove(root_.path() / "etc/group");
  EXPECT_FALSE(linuxUsers(root_.str()));
}

TEST_F(LinuxTree, ListeningSocketsAndTheirOwners) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  write("proc/net/tcp",
        head +
            "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1001 1 0 100 0 0 10 0\n"
            "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1 0 100 0 0 10 0\n"
            "   2: 0100007F:0CEA 0100007F:A2B4 01 00000000:00000000 00:00000000 00000000  1000        0 1003 1 0 20 4 30 10 -1\n");
  write("proc/net/tcp6",
        head +
            "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1004 1 0 100 0 0 10 0\n"
            "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1005 1 0 100 0 0 10 0\n"
            "   2: 0000000000000000FFFF00000100007F:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1006 1 0 100 0 0 10 0\n");
  // UDP has no listening state: 07 marks an unconnected socket, which counts, and 01 one with a
  // fixed peer, which does not.
  write("proc/net/udp",
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  100: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 1007 2 0 0\n"
        "  101: 0100007F:0035 08080808:0035 01 00000000:00000000 00:00000000 00000000   104        0 1008 2 0 0\n");
  // udp6 missing: IPv6 off for UDP reads as empty.
  write("proc/700/comm", "sshd\n");
  // The number in the link is the inode from the socket tables; it joins a port to its process.
  link("proc/700/fd/3", "socket:[1002]");
  link("proc/700/fd/4", "socket:[1005]");
  write("proc/1200/comm", "java\n");
  link("proc/1200/fd/10", "socket:[1001]");
  link("proc/1200/fd/11", "socket:[1004]");
  link("proc/1200/fd/12", "/dev/null");
  write("proc/90/comm", "systemd\n");
  link("proc/90/fd/40", "socket:[1002]");  // inherited: the lower PID owns it
  write("proc/1300/comm", "avahi-daemon\n");
  link("proc/1300/fd/7", "socket:[1007]");
  write("proc/55/comm", "private\n");  // no fd directory: owns nothing

  auto ports = linuxPorts(root_.str());
  ASSERT_TRUE(ports) << ports.error().Message();
  // Order follows the tables: tcp, tcp6, udp. Inode 1002 is held by 90 and 700 and goes to 90,
  // while 1005 belongs to 700 alone, so port 22 shows two owners. No process holds 1006, so its
  // key ends in a slash.
  EXPECT_THAT(keys(*ports),
              ElementsAre("tcp/127.0.0.1:3306/java", "tcp/0.0.0.0:22/systemd", "tcp/::1:8080/java",
                          "tcp/:::22/sshd", "tcp/::ffff:127.0.0.1:631/", "udp/0.0.0.0:5353/avahi-daemon"));
  EXPECT_EQ(field<int64_t>((*ports)[0], "process.pid"), 1200);
  EXPECT_EQ(field<int64_t>((*ports)[1], "process.pid"), 90);
  EXPECT_EQ(field<int64_t>((*ports)[2], "server.port"), 8080);
  EXPECT_EQ((*ports)[4].fields.count("process.pid"), 0u);

  // A missing udp6 is tolerated, but a missing udp table fails the whole call.
  std::filesystem::remove(root_.path() / "proc/net/udp");
  auto missing = linuxPorts(root_.str());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errc::kNotFound));
}

TEST_F(LinuxTree, ServicesOnlyWhenSystemdRuns) {
  testing::FakePlatform os;
  os.tools["systemctl"] = platform::ToolOutput{"cron.service enabled enabled\n", 0};
  // The systemd directory is looked up under the root first; without it the kind is unsupported,
  // although systemctl would answer.
  auto none = linuxServices(os, root_.str(), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errc::kUnsupported));
  EXPECT_THAT(os.runs, IsEmpty());

  std::filesystem::create_directories(root_.path() / "run/systemd/system");
  auto got = linuxServices(os, root_.str(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(keys(*got), ElementsAre("cron"));
  // Tool runs add up over both calls, so two also shows that the first call started none.
  ASSERT_EQ(os.tool_runs.size(), 2u);
  EXPECT_EQ(os.tool_runs[0].limit, kSystemctlLimit);
  EXPECT_THAT(os.tool_runs[1].argv, ElementsAre("systemctl", "list-units", "--type=service", "--all",
                                                "--plain", "--no-legend", "--no-pager"));

  os.tools["systemctl"] = Fail(errc::kTimedOut, "systemctl: timed out after 30 s");
  EXPECT_FALSE(linuxServices(os, root_.str(), {}));
}

#ifndef _WIN32
// The real machine: sockets this test binds appear with its own PID and name.
TEST(LinuxPorts, SeesThisProcessListening) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0), udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  // The port stays zero, so the system picks a free one at each bind and the same address serves
  // both sockets.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto port = [](int fd) {
    sockaddr_in b{};
    socklen_t n = sizeof b;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &n);
    return ntohs(b.sin_port);
  };
  auto comm = platform::ReadLink("/proc/self/exe");
  ASSERT_TRUE(comm);
  // The kernel keeps at most 15 characters of a process name, so a longer executable name must be
  // cut the same way to match.
  std::string name = std::filesystem::path(*comm).filename().string().substr(0, 15);
  // Ports are read while both sockets are open; once closed, they leave the socket tables.
  auto ports = linuxPorts("/");
  ::close(tcp);
  ::close(udp);
  ASSERT_TRUE(ports) << ports.error().Message();
  std::vector<std::string> k = keys(*ports);
  const std::string tcpKey = "tcp/127.0.0.1:" + std::to_string(port(tcp)) + "/" + name;
  bool foundTcp = false, foundUdp = false;
  for (const Item& it : *ports) {
    if (it.Key.starts_with("tcp/127.0.0.1:") && it.Key.ends_with("/" + name)) {
      foundTcp = field<int64_t>(it, "process.pid") == ::getpid();
    }
    if (it.Key.starts_with("udp/127.0.0.1:") && it.Key.ends_with("/" + name)) {
      foundUdp = field<int64_t>(it, "process.pid") == ::getpid();
    }
  }
  EXPECT_TRUE(foundTcp);
  EXPECT_TRUE(foundUdp);
}
#endif

}  // namespace
}  // namespace tarn::inventory

namespace tarn::inventory {
namespace {

// The native platform: under Wine, powershell exits 0 and prints nothing, so every kind but the
// kernel is left out, within the tools' limits.
TEST(Collect, NativeWindowsPlatform) {
  auto os = platform::MakeNativePlatform();
  if (os->Flavor() != platform::PathFlavor::kWindows) GTEST_SKIP() << "Windows only";
  auto start = std::chrono::steady_clock::now();
  Collection c = Collect(*os, "/", {});
  // One software run and one script run, each with its own limit, bound the time of the whole
  // pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSoftwareLimit + kScriptLimit);
  for (const char* kind : {"package", "service", "user", "port"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(c.snapshot.count(kind), 0u);
    EXPECT_EQ(c.failures.count(kind), 1u);
  }
}

}  // namespace
}  // namespace tarn::inventory
