/*
 * These tests check that LinuxHost turns the text files of /proc and /sys into the right Snapshot.
 * The fixture writes a small tree into a temporary directory before each test and passes its paths
 * as LinuxRoots, with fakes answering for statvfs, user names and tools. A test may then change or
 * remove single files before or between calls of Collect, since the reader looks at the tree only
 * then. The LinuxParsers tests call the parsing and rate functions directly with small inputs, and
 * the last test reads the real machine and compares the result with other sources.
 */
#include "sysmetrics/linux_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::sysmetrics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Creates missing parent directories and replaces an existing file, which lets a test swap in a
// second reading of the same path. Binary mode and the explicit length of the view keep newlines
// and embedded NUL bytes as given.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Answers statvfs for the fixture's mounts (recording every call) and knows one user.
class FixtureHostStats : public platform::HostStats {
 public:
  std::vector<std::string> statfs;
  Result<platform::FsSpace> StatFs(const std::string& path) override {
    statfs.push_back(path);
    // Total, free and available differ from each other, so a mix-up of two of them shows in the
    // comparison.
    return platform::FsSpace{1000, 400, 300};
  }
  // An empty name stands for an unknown user; the reader is then expected to show the number
  // instead.
  std::string UserName(uint32_t uid) override { return uid == 1000 ? "alice" : ""; }
  int64_t ClockTicksPerSecond() override { return 100; }
};

// The columns after "cpu" are user, nice, system, idle, iowait, irq, softirq, steal and the two
// guest times. The cpu0 line is the same in both texts, so a reader that picked it instead of the
// total would see no movement.
constexpr std::string_view kStat1 = "cpu  100 20 30 400 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";
constexpr std::string_view kStat2 = "cpu  140 30 50 480 15 8 10 18 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";

class LinuxHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Skipping here returns from SetUp and also keeps the test body from running, so no test sees
    // a half-built tree.
    GTEST_SKIP() << "the /proc and /sys reader serves the Linux build only";
#endif
    const fs::path proc = dir_.path() / "proc", sys = dir_.path() / "sys";
    put(proc / "stat", kStat1);
    put(proc / "meminfo",
        "MemTotal:       16000000 kB\nMemFree:         2000000 kB\nMemAvailable:    9000000 kB\n"
        "Buffers:          100000 kB\nCached:          5000000 kB\nSwapTotal:       1000000 kB\n"
        "SwapFree:         400000 kB\n");
    // "nodev" marks types without a block device. squashfs has no such mark, yet its mount is
    // expected to be left out, so this list alone does not decide.
    put(proc / "filesystems",
        "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\nnodev\tnfs4\n\tsquashfs\nnodev\toverlay\n");
    // Device 8:1 is mounted twice, at "/" and at a longer path, to check that the shortest is
    // kept. "\040" is the kernel's octal escape for a space and must be decoded. The 8:2 line has
    // the optional field "shared:1" before the "-", so the file system type cannot be found at a
    // fixed column.
    put(proc / "self/mountinfo",
        "22 1 8:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
        "23 22 8:1 /srv /mnt/bind\\040copy rw - ext4 /dev/vda1 rw\n"
        "24 22 8:2 / /data\\040x ro,relatime shared:1 - xfs /dev/vdb rw\n"
        "25 22 0:30 / /run rw - tmpfs tmpfs rw\n"
        "26 22 0:40 / /mnt/nfs rw - nfs4 server:/export rw\n"
        "27 22 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n");
    put(proc / "diskstats",
        " 252 0 vda 100 0 800 50 200 0 1600 300 2 1000 0 0 0 0\n"
        " 252 1 vda1 90 0 700 40 190 0 1500 280 0 900 0 0 0 0\n"
        "   7 0 loop0 5 0 10 1 0 0 0 0 0 1 0 0 0 0\n"
        " 251 0 zram0 5 0 10 1 0 0 0 0 0 1 0 0 0 0\n");
    // After the colon come eight receive columns and then eight transmit columns. For eth0 the
    // first four of each are bytes, packets, errors and drops: 1000 10 1 2 and 2000 20 3 4.
    put(proc / "net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
        "  eth0: 1000 10 1 2 0 0 0 0 2000 20 3 4 0 0 0 0\n"
        "  eth1: 7 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0\n");
    const char* tcpHeader =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    // The fourth column is the state in hexadecimal: 0A listening, 01 established, 06 TIME_WAIT,
    // 08 CLOSE_WAIT, 02 SYN_SENT. With the one listener in tcp6 that makes 6 sockets, 2 of them
    // listening; the SYN_SENT one counts in the total only.
    put(proc / "net/tcp", std::string(tcpHeader) +
                              "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:0 0 0\n"
                              "   1: 0100007F:0CEB 0100007F:D431 01 00000000:00000000 00:0 0 0\n"
                              "   2: 0100007F:0CEC 0100007F:D432 06 00000000:00000000 00:0 0 0\n"
                              "   3: 0100007F:0CED 0100007F:D433 08 00000000:00000000 00:0 0 0\n"
                              "   4: 0100007F:0CEE 0100007F:D434 02 00000000:00000000 00:0 0 0\n");
    put(proc / "net/tcp6", std::string(tcpHeader) +
                               "   0: 00000000000000000000000000000000:0016 "
                               "00000000000000000000000000000000:0000 0A 0:0 0:0 0\n");
    put(proc / "net/udp",
        "  sl  local_address rem_address   st\n"
        "  1: 00000000:0044 00000000:0000 07 0\n"
        "  2: 00000000:0045 00000000:0000 07 0\n");
    put(proc / "net/udp6", "  sl  local_address rem_address   st\n");

    // A user process whose name holds ") (", a kernel thread, and one that ended (no stat).
    put(proc / "100/stat",
        "100 (a) (b) S 1 100 100 0 -1 4194560 1 0 0 0 250 50 0 0 20 0 3 0 1000 1000000 200\n");
    // The Uid columns are real, effective, saved and file system id. The real one is 0 and the
    // effective one 1000, so a reader that took the first column would not find "alice".
    put(proc / "100/status", "Name:\ta) (b\nUid:\t0\t1000\t1000\t1000\nVmRSS:\t    2048 kB\n");
    // The length is needed because the arguments are separated by NUL bytes: 5 + 1 + 8 + 1 = 15.
    // Without it the string would end after "sleep".
    put(proc / "100/cmdline", std::string("sleep\0infinity\0", 15));
    put(proc / "100/io", "rchar: 4096\nwchar: 512\nsyscr: 1\n");
    // The target need not exist on the test machine, as the expected value is the text of the
    // link.
    fs::create_symlink("/usr/bin/sleep", proc / "100/exe");
    for (const char* fd : {"0", "1", "2"}) put(proc / "100/fd" / fd, "");
    put(proc / "2/stat", "2 (kthreadd) I 0 0 0 0 -1 2129984 0 0 0 0 0 3 0 0 20 0 1 0 10 0 0\n");
    put(proc / "2/status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
    put(proc / "2/cmdline", "");
    // A process directory without a stat file, as seen when a process ends between the listing and
    // the read. It must be passed over without failing the whole collection.
    fs::create_directories(proc / "300");
    fs::create_directories(proc / "self");

    // Only vda has a "device" entry, as physical disks do in /sys/block; loop0 and zram0 go
    // without one and are expected to be missing from the disk rates.
    fs::create_directories(sys / "block/vda/device");
    fs::create_directories(sys / "block/loop0");
    fs::create_directories(sys / "block/zram0");
    put(sys / "devices/system/cpu/online", "0-3\n");
    // 772 is the kernel's hardware type for loopback and 1 the one for Ethernet.
    put(sys / "class/net/lo/type", "772\n");
    put(sys / "class/net/eth0/type", "1\n");
    put(sys / "class/net/eth0/operstate", "up\n");
    // The kernel gives the speed in Mbit/s, so 1000 must come out as 1,000,000,000 bits per
    // second.
    put(sys / "class/net/eth0/speed", "1000\n");
    put(sys / "class/net/eth0/address", "52:54:00:ab:cd:ef\n");
    put(sys / "class/net/eth1/type", "1\n");
    put(sys / "class/net/eth1/operstate", "down\n");
    fs::create_directories(sys / "class/net/eth1/speed");  // reading it fails, like EINVAL
    // The "run" directory is named but not created. Without run/systemd/system below it the reader
    // takes the machine as one without systemd; the test that needs systemd creates the folder
    // itself.
    roots_ = LinuxRoots{proc.string(), sys.string(), (dir_.path() / "run").string()};
  }

  testing::TempDir dir_;
  LinuxRoots roots_;
  testing::FakePlatform os_;
  FixtureHostStats host_;
};

TEST_F(LinuxHostFixture, ReadsTheFixtureTree) {
  // The fixture files do not change by themselves, so waiting between readings would gain nothing
  // and the interval is zero.
  LinuxHost reader(os_, host_, roots_, std::chrono::milliseconds(0));
  auto got = reader.Collect({});
  ASSERT_TRUE(got) << got.error().Message();
  const Snapshot& s = *got;
  EXPECT_EQ(s.cores, 4);
  EXPECT_FALSE(s.cpuPct);  // /proc/stat did not move over the first interval

  EXPECT_TRUE(s.mem.ok);
  EXPECT_EQ(s.mem.total, 16000000ull * 1024);
  EXPECT_EQ(s.mem.free, 2000000ull * 1024);
  EXPECT_EQ(s.mem.available, 9000000ull * 1024);
  EXPECT_EQ(s.mem.cached, 5000000ull * 1024);
  EXPECT_EQ(s.mem.buffers, 100000ull * 1024);
  EXPECT_EQ(s.mem.swapTotal, 1000000ull * 1024);
  EXPECT_EQ(s.mem.swapFree, 400000ull * 1024);

  // One per device with its shortest mount point; tmpfs, nfs and squashfs left out, and the nfs
  // mount never reaches statvfs.
  EXPECT_THAT(host_.statfs, ElementsAre("/", "/data x"));
  ASSERT_EQ(s.filesystems.size(), 2u);
  EXPECT_EQ(s.filesystems[0].mount, "/");
  EXPECT_EQ(s.filesystems[0].device, "/dev/vda1");
  EXPECT_EQ(s.filesystems[0].fsType, "ext4");
  EXPECT_EQ(s.filesystems[0].total, 1000u);
  EXPECT_EQ(s.filesystems[0].free, 400u);
  EXPECT_EQ(s.filesystems[0].avail, 300u);
  EXPECT_FALSE(s.filesystems[0].readOnly);
  EXPECT_EQ(s.filesystems[1].mount, "/data x");
  EXPECT_TRUE(s.filesystems[1].readOnly);

  ASSERT_EQ(s.diskRates.size(), 1u);  // no partitions, loop or zram devices
  EXPECT_EQ(s.diskRates[0].name, "vda");
  EXPECT_EQ(s.diskRates[0].queueLength, 2);

  ASSERT_EQ(s.nics.size(), 2u);  // loopback left out
  EXPECT_EQ(s.nics[0].name, "eth0");
  EXPECT_EQ(s.nics[0].inBytes, 1000u);
  EXPECT_EQ(s.nics[0].inPackets, 10u);
  EXPECT_EQ(s.nics[0].inErrors, 1u);
  EXPECT_EQ(s.nics[0].inDropped, 2u);
  EXPECT_EQ(s.nics[0].outBytes, 2000u);
  EXPECT_EQ(s.nics[0].outPackets, 20u);
  EXPECT_EQ(s.nics[0].outErrors, 3u);
  EXPECT_EQ(s.nics[0].outDropped, 4u);
  EXPECT_EQ(s.nics[0].speedBps, 1000000000u);
  EXPECT_EQ(s.nics[0].operState, "up");
  EXPECT_EQ(s.nics[0].mac, "52:54:00:AB:CD:EF");
  EXPECT_EQ(s.nics[1].name, "eth1");
  EXPECT_EQ(s.nics[1].speedBps, 0u);
  EXPECT_EQ(s.nics[1].operState, "down");

  EXPECT_TRUE(s.sockets.ok);
  EXPECT_EQ(s.sockets.tcpTotal, 6);
  EXPECT_EQ(s.sockets.listening, 2);
  EXPECT_EQ(s.sockets.established, 1);
  EXPECT_EQ(s.sockets.timeWait, 1);
  EXPECT_EQ(s.sockets.closeWait, 1);
  EXPECT_EQ(s.sockets.udpTotal, 2);

  ASSERT_EQ(s.procs.size(), 2u);  // pid 300 ended before its stat was read
  // The order of the processes is left open, since directory listings have none that is
  // guaranteed, so both are picked out by pid.
  const ProcInfo* user = s.procs[0].pid == 100 ? &s.procs[0] : &s.procs[1];
  const ProcInfo* kthread = s.procs[0].pid == 100 ? &s.procs[1] : &s.procs[0];
  EXPECT_EQ(user->name, "a) (b");
  EXPECT_EQ(user->ppid, 1);
  EXPECT_EQ(user->state, "sleeping");
  EXPECT_EQ(user->user, "alice");  // the effective uid
  EXPECT_EQ(user->cmdline, "sleep infinity");
  EXPECT_EQ(user->executable, "/usr/bin/sleep");
  // 250 user ticks plus 50 system ticks, at 100 ticks per second, are 3 seconds.
  EXPECT_DOUBLE_EQ(user->cpuTicks, 3.0);
  // Comes from VmRSS in the status file. The 200 pages in the stat line would give a different
  // figure with 4 KiB pages.
  EXPECT_EQ(user->rssBytes, 2048u * 1024);
  EXPECT_EQ(user->threads, 3);
  EXPECT_EQ(user->fds, 3);
  EXPECT_TRUE(user->hasIO);
  EXPECT_EQ(user->ioRead, 4096u);
  EXPECT_EQ(user->ioWrite, 512u);
  EXPECT_EQ(kthread->name, "kthreadd");
  EXPECT_EQ(kthread->state, "idle");
  EXPECT_EQ(kthread->user, "0");  // a uid without a name keeps its number
  EXPECT_EQ(kthread->cmdline, "");
  EXPECT_EQ(kthread->executable, "");
  EXPECT_FALSE(kthread->hasIO);
  // Compares the whole map, so the ended process 300 must not add a state of its own.
  EXPECT_EQ(s.procStates, (std::map<std::string, int64_t>{{"idle", 1}, {"sleeping", 1}}));

  EXPECT_TRUE(s.failedServices.empty());
  EXPECT_TRUE(os_.runs.empty());  // no systemd here: systemctl is not run
}

TEST_F(LinuxHostFixture, CpuSharesFromTheDeltasOfTwoReadings) {
  LinuxHost reader(os_, host_, roots_, std::chrono::milliseconds(0));
  ASSERT_TRUE(reader.Collect({}));
  // Must come between the two calls on the same reader, because the shares are computed against
  // the reading it kept from the first one.
  put(dir_.path() / "proc/stat", kStat2);
  auto got = reader.Collect({});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->cpuPct);
  // user 40+10, system 20+2+3, idle 80, iowait 10, steal 10: total 175.
  EXPECT_DOUBLE_EQ(got->cpuPct->user, 100.0 * 50 / 175);
  // irq and softirq count as system time, just as nice counts as user time. The five shares then
  // cover the whole delta, 50 + 25 + 80 + 10 + 10 = 175, and add up to 100.
  EXPECT_DOUBLE_EQ(got->cpuPct->system, 100.0 * 25 / 175);
  EXPECT_DOUBLE_EQ(got->cpuPct->idle, 100.0 * 80 / 175);
  EXPECT_DOUBLE_EQ(got->cpuPct->iowait, 100.0 * 10 / 175);
  EXPECT_DOUBLE_EQ(got->cpuPct->steal, 100.0 * 10 / 175);
}

TEST_F(LinuxHostFixture, FailsOnlyWithoutMeminfo) {
  fs::remove(dir_.path() / "proc/meminfo");
  LinuxHost reader(os_, host_, roots_, std::chrono::milliseconds(0));
  auto got = reader.Collect({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errc::kNotFound)) << got.error().Message();
}

TEST_F(LinuxHostFixture, FailedServicesUnderSystemd) {
  fs::create_directories(dir_.path() / "run/systemd/system");
  // Both runs start with "systemctl", so the map keyed by program could not give them different
  // answers; the handler looks at the subcommand.
  os_.tool_handler = [](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    if (run.argv.at(1) == "list-units") {
      return platform::ToolOutput{
          "backup.service loaded failed failed Nightly backup job\n"
          "web.service    loaded failed failed Web front end\n",
          0};
    }
    // The start types are expected although the status is 1 here, so the reader must not drop the
    // output for a nonzero status. The lines carry no unit names and are matched by position: the
    // first belongs to backup, the second to web.
    return platform::ToolOutput{"enabled\ndisabled\n", 1};
  };
  LinuxHost reader(os_, host_, roots_, std::chrono::milliseconds(0));
  auto got = reader.Collect({});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->failedServices.size(), 2u);
  // The ".service" suffix is cut from the reported name, but the is-enabled call below still needs
  // the full unit name.
  EXPECT_EQ(got->failedServices[0].name, "backup");
  EXPECT_EQ(got->failedServices[0].state, "failed");
  EXPECT_EQ(got->failedServices[0].startType, "enabled");
  EXPECT_EQ(got->failedServices[0].description, "Nightly backup job");
  EXPECT_EQ(got->failedServices[1].startType, "disabled");
  // One call asks for the start types of all failed units together, so the number of runs does not
  // grow with the number of units.
  ASSERT_EQ(os_.tool_runs.size(), 2u);
  EXPECT_THAT(os_.tool_runs[0].argv,
              ElementsAre("systemctl", "list-units", "--type=service", "--state=failed",
                          "--no-legend", "--plain", "--full"));
  EXPECT_EQ(os_.tool_runs[0].limit, std::chrono::seconds(10));
  EXPECT_THAT(os_.tool_runs[1].argv,
              ElementsAre("systemctl", "is-enabled", "backup.service", "web.service"));
}

TEST(LinuxParsers, DiskRatesBetweenTwoReadings) {
  DiskCounters a{"vda", 100, 800, 50, 200, 1600, 300, 2, 1000};
  DiskCounters b{"vda", 110, 1000, 80, 220, 2000, 340, 4, 1500};
  // Over 2 seconds the disk did 10 reads of 200 sectors taking 30 ms and 20 writes of 400 sectors
  // taking 40 ms. Sectors count 512 bytes, so reading gives 200 * 512 / 2 = 51200 bytes per
  // second, and the waits are 30 / 10 = 3 ms and 40 / 20 = 2 ms. Busy time grew by 500 of 2000 ms,
  // which is 25 %. The queue length is not a difference but the later reading's value.
  DiskRates r = DiskRatesBetween(a, b, 2.0);
  EXPECT_DOUBLE_EQ(r.readBps, 200.0 * 512 / 2);
  EXPECT_DOUBLE_EQ(r.writeBps, 400.0 * 512 / 2);
  EXPECT_DOUBLE_EQ(r.readOps, 5);
  EXPECT_DOUBLE_EQ(r.writeOps, 10);
  EXPECT_DOUBLE_EQ(r.readAwaitMs, 3);
  EXPECT_DOUBLE_EQ(r.writeAwaitMs, 2);
  EXPECT_DOUBLE_EQ(r.utilizationPct, 25);
  EXPECT_DOUBLE_EQ(r.queueLength, 4);
  // A counter that went backwards gives 0, an idle disk no await, a busy one at most 100 %.
  DiskRates idle = DiskRatesBetween(b, DiskCounters{"vda", 5, 0, 0, 220, 2000, 340, 0, 9000}, 2);
  EXPECT_EQ(idle.readBps, 0);
  EXPECT_EQ(idle.readAwaitMs, 0);
  // No write finished in between, so there is nothing to divide by and the wait is given as 0.
  EXPECT_EQ(idle.writeAwaitMs, 0);
  // Busy time grew by 7500 ms within 2000 ms, which would be 375 % without the cap.
  EXPECT_EQ(idle.utilizationPct, 100);
}

TEST(LinuxParsers, SmallTexts) {
  // A range counts both ends: 0-3 gives 4 and the single 6 one more.
  EXPECT_EQ(ParseCpuList("0-3,6\n"), 5);
  EXPECT_EQ(ParseCpuList("0\n"), 1);
  EXPECT_EQ(ParseCpuList("garbage"), 0);
  // Two equal readings have a total delta of zero, so there is no result rather than a division by
  // zero.
  EXPECT_FALSE(CpuPctBetween(CpuTimes{}, CpuTimes{}));
  EXPECT_EQ(ProcStateName('D'), "disk_sleep");
  EXPECT_EQ(ProcStateName('t'), "stopped");
  EXPECT_EQ(ProcStateName('Z'), "zombie");
  EXPECT_EQ(ProcStateName('X'), "dead");
  EXPECT_EQ(ProcStateName('W'), "unknown");
  // Without the closing parenthesis the end of the name is unknown and the fields after it cannot
  // be located.
  EXPECT_FALSE(ParsePidStat("12 (truncated"));
  auto mem = ParseMeminfo("MemFree: 1 kB\n");
  ASSERT_FALSE(mem);
  // A text without MemTotal is an invalid argument, which callers can tell from the kNotFound of a
  // missing file.
  EXPECT_TRUE(mem.error().Is(errc::kInvalidArgument));
}

// Once on the machine itself: the figures must match what the OS reports elsewhere.
TEST(LinuxHostReal, MatchesTheMachine) {
#ifdef _WIN32
  GTEST_SKIP() << "the /proc and /sys reader serves the Linux build only";
#endif
  if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc";
  testing::FakePlatform os;
  platform::HostStats host;
  // Uses the default roots and the default interval, so the first Collect already has a CPU delta
  // to report.
  LinuxHost reader(os, host);
  auto got = reader.Collect({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->cores, host.OnlineCpus());
  EXPECT_TRUE(got->cpuPct);

  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  meminfo >> key >> kb;
  // Makes sure the number just read belongs to the total before it is compared.
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(got->mem.total, kb * 1024);

  const auto root = fs::space("/");
  bool sawRoot = false;
  for (const FsInfo& f : got->filesystems) {
    if (f.mount == "/") {
      sawRoot = true;
      // Only the total is compared, because free space may change between the two readings.
      EXPECT_EQ(f.total, root.capacity);
    }
  }
  EXPECT_TRUE(sawRoot);

  // The link's text is this process's own id as this /proc shows it, so it fits the ids the reader
  // finds there.
  const int64_t self = std::stoll(fs::read_symlink("/proc/self").string());
  bool sawSelf = false;
  for (const ProcInfo& p : got->procs) {
    if (p.pid != self) continue;
    sawSelf = true;
    // The kernel cuts process names to 15 characters, and this one has exactly 15. A longer name
    // for the test executable would no longer match here.
    EXPECT_EQ(p.name, "sysmetrics_test");
    EXPECT_THAT(p.cmdline, ::testing::HasSubstr("sysmetrics_test"));
    EXPECT_EQ(p.executable, fs::canonical("/proc/self/exe").string());
    EXPECT_FALSE(p.user.empty());
    // The process reads its own stat file, so it must be running at that moment.
    EXPECT_EQ(p.state, "running");
    EXPECT_GT(p.rssBytes, 0u);
  }
  // Without this check the loop would pass when the process was missing from the list.
  EXPECT_TRUE(sawSelf);
}

}  // namespace
}  // namespace tarn::sysmetrics
