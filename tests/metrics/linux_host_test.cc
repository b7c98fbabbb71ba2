/*
 * Checks the Linux host readers against hand-written proc, sys and etc files, so that exact
 * results can be expected on whatever machine runs the tests. The file readers take a root
 * directory and look below it, which lets a temporary directory stand for the whole system;
 * cpuBusy takes the text of two readings instead. The last test runs a full Collect on the real
 * machine, where only presence, ranges and the host name can be checked. Off Linux the tests skip
 * themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "metrics/host.h"
#include "platform/sysfs.h"
#include "support/temp_dir.h"

namespace tarn::metrics::linuxhost {
namespace {

using ::testing::ElementsAre;

class LinuxHostTree : public ::testing::Test {
 protected:
  // The probe is a link that Linux provides for a running process. A skip raised in SetUp also
  // keeps the test body from running.
  void SetUp() override {
    if (!platform::ReadLink("/proc/self/exe")) GTEST_SKIP() << "not a Linux host";
  }
  // Creates the parent directories first, since ofstream does not make them. The stream is a
  // temporary, closed at the end of the statement, so the text is on disk before a reader runs.
  // Writing the same path again replaces the old content.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = root_.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string root() const { return root_.str(); }
  testing::TempDir root_;
};

TEST_F(LinuxHostTree, OsReleaseMemoryNetworkUptime) {
  // Nothing has been written yet, so this is the fallback for a missing os-release file: a generic
  // name and an empty version.
  EXPECT_EQ(osRelease(root()), (std::pair<std::string, std::string>{"Linux", ""}));
  write("etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n");
  EXPECT_EQ(osRelease(root()),
            (std::pair<std::string, std::string>{"Debian GNU/Linux 12 (bookworm)", "12"}));

  write("proc/meminfo", "MemTotal:        8147100 kB\nMemFree:          512000 kB\n"
                        "MemAvailable:    6110325 kB\n");
  auto m = memory(root());
  ASSERT_TRUE(m);
  // The file counts in kB and the result in whole MB: 8147100 / 1024 = 7956.15 gives 7956, and
  // 6110325 / 1024 = 5967.11 gives 5967. Used is total less available, not total less MemFree, so
  // 1989 MB, exactly a quarter of the total.
  EXPECT_EQ(m->TotalMB, 7956);
  EXPECT_EQ(m->AvailableMB, 5967);
  EXPECT_EQ(m->UsedMB, 1989);
  EXPECT_DOUBLE_EQ(m->UsagePct, 25);

  // The loopback interface must be left out, and the wlan0 row has no space after its colon, so
  // splitting on white space alone would join the name to the first counter. Bytes received are
  // the first counter and bytes sent the ninth.
  write("proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
        "  eth0: 123456789 1000 0 0 0 0 0 0 98765432 900 0 0 0 0 0 0\n"
        "wlan0:5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n");
  auto n = network(root());
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ((*n)[0].Interface, "eth0");
  EXPECT_EQ((*n)[0].BytesIn, 123456789);
  EXPECT_EQ((*n)[0].BytesOut, 98765432);
  EXPECT_EQ((*n)[1].Interface, "wlan0");
  EXPECT_EQ((*n)[1].BytesOut, 7);

  write("proc/uptime", "35999.87 70000.12\n");
  write("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\nbtime 1767225600\n");
  UptimeInfo u = uptime(root(), {});
  // The fraction is cut, not rounded: 35999.87 would round to 36000.
  EXPECT_EQ(u.Seconds, 35999);
  ASSERT_TRUE(u.Boot);
  // Boot time comes from the btime line of proc/stat, in seconds since the Unix epoch.
  EXPECT_EQ(FormatUtc(*u.Boot), "2026-01-01T00:00:00Z");
}

TEST_F(LinuxHostTree, CpuBetweenTwoReadings) {
  const std::string before = "cpu  100 0 100 700 100 0 0 0 0 0\n";
  // Differences by column are user 30, system 30, idle 60, iowait 10, irq 5 and softirq 5,
  // together 140. Idle and iowait make 70 of them, so the CPU was busy for 70 of 140, or 50 %.
  // Adding the guest column's 50 would count that time twice.
  const std::string after = "cpu  130 0 130 760 110 5 5 0 50 0\n";  // guest is inside user
  auto busy = cpuBusy(before, after);
  ASSERT_TRUE(busy);
  EXPECT_NEAR(*busy, 70.0 / 140.0 * 100, 1e-9);
  // Equal readings have a total difference of zero, so there is no share to compute and the result
  // is absent rather than 0.
  EXPECT_FALSE(cpuBusy(before, before));
  EXPECT_FALSE(cpuBusy("garbage", after));
}

TEST_F(LinuxHostTree, TemperatureOfTheLowestZone) {
  EXPECT_FALSE(temperature(root()));  // no zone
  // Zones are ordered by number: as text, thermal_zone10 would sort before thermal_zone2 and give
  // 99 degrees. The files hold thousandths of a degree, so 45678 becomes 45.7 after rounding to
  // one decimal.
  write("sys/class/thermal/thermal_zone10/temp", "99000\n");
  write("sys/class/thermal/thermal_zone2/temp", "45678\n");
  write("sys/class/thermal/cooling_device0/cur_state", "0\n");
  EXPECT_EQ(temperature(root()), 45.7);
  write("sys/class/thermal/thermal_zone2/temp", "0\n");
  // A reading of zero counts as no reading, and the result does not fall back to zone 10, which
  // still holds 99000.
  EXPECT_FALSE(temperature(root()));
}

TEST_F(LinuxHostTree, DisksOfBlockDevices) {
  // Mount points below the tree's root, so statvfs answers for the test's own file system.
  std::filesystem::create_directories(root_.path() / "data dir");
  // Two rows should survive. The proc and tmpfs rows have no block device behind them, the loop
  // device is passed over, and /dev/sda1 is reported once, at its first mount point. The kernel
  // writes a space in a mount point as the octal escape \040, which has to be decoded before the
  // directory can be found.
  write("proc/self/mounts",
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/loop0 /snap/core squashfs ro 0 0\n"
        "/dev/sdb1 /data\\040dir ext4 rw 0 0\n"
        "/dev/sda1 /again ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n");
  auto d = disks(root());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Mount, "/");
  EXPECT_EQ((*d)[1].Mount, "/data dir");
  auto space = platform::VolumeSpaceOf(root());
  ASSERT_TRUE(space);
  // Sizes are in decimal gigabytes of 1e9 bytes, rounded to two places. The mount "/" resolves to
  // the temporary root, so both sides ask about the same file system.
  EXPECT_DOUBLE_EQ((*d)[0].TotalGB, roundTo(static_cast<double>(space->total) / 1e9, 2));
  EXPECT_FALSE((*d)[0].SmartStatus.size());
}

// The third mountinfo field, such as 254:0, leads to the device's directory under sys/dev/block. A
// dm/uuid there that starts with CRYPT- means encrypted; for LVM the devices under slaves are
// examined too. A root on overlay or tmpfs has no such directory, and the answer is absent instead
// of "not encrypted".
TEST_F(LinuxHostTree, EncryptionOfTheRootDevice) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  const std::string plain = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  const Case cases[] = {
      {"plain disk", plain, {{"sys/dev/block/8:1/dev", "8:1\n"}}, "dm-crypt / 0"},
      {"luks", "22 1 254:0 / / rw - ext4 /dev/mapper/root rw\n",
       {{"sys/dev/block/254:0/dm/uuid", "CRYPT-LUKS2-0123abcd-root\n"}}, "dm-crypt / 1"},
      {"lvm on luks", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n22 1 254:1 / / rw - ext4 /dev/mapper/vg-root rw\n",
       {{"sys/dev/block/254:1/dm/uuid", "LVM-abcdef\n"},
        {"sys/dev/block/254:1/slaves/dm-0/dm/uuid", "CRYPT-LUKS2-0123abcd-sda3_crypt\n"}},
       "dm-crypt / 1"},
      {"overlay root", "30 1 0:40 / / rw - overlay overlay rw,lowerdir=/a\n", {}, "absent"},
      {"tmpfs root", "30 1 0:41 / / rw - tmpfs none rw\n", {}, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that device files of an earlier case cannot influence a later
    // one.
    testing::TempDir dir;
    auto put = [&](const std::string& rel, const std::string& text) {
      std::filesystem::path p = dir.path() / rel;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    };
    put("proc/self/mountinfo", c.mountinfo);
    for (const auto& [rel, text] : c.files) put(rel, text);
    auto e = encryption(dir.str());
    // Joins the three fields into one string for comparison; Enabled prints as 0 or 1, so
    // "dm-crypt / 1" reads as provider, volume and state.
    EXPECT_EQ(e ? e->Provider + " " + e->Volume + " " + std::to_string(e->Enabled) : "absent", c.want);
  }
}

TEST(LinuxHost, CollectOnThisMachine) {
  if (!platform::ReadLink("/proc/self/exe")) GTEST_SKIP() << "not a Linux host";
  auto os = platform::MakeNativePlatform();
  Host host(*os);
  Payload p = host.Collect({"d", "o", "2.6.1"}, {});
  auto host_name = os->HostName();
  ASSERT_TRUE(host_name);
  EXPECT_EQ(p.Hostname, *host_name);
  EXPECT_GT(p.Memory.TotalMB, 0);
  EXPECT_GT(p.UptimeSeconds, 0);
  EXPECT_TRUE(p.LastReboot);
  // These four sections have to stay unset on Linux, which differs from being present but empty.
  EXPECT_FALSE(p.Patch);
  EXPECT_FALSE(p.Firewall);
  EXPECT_FALSE(p.Antivirus);
  EXPECT_FALSE(p.EventLogs);
  if (p.InstalledSoftware) {
    EXPECT_LE(p.InstalledSoftware->size(), 500u);
  }
  auto json = EncodePayload(p);
  ASSERT_TRUE(json);
  // Setting the variable to a file path keeps the encoded payload of this machine for inspection;
  // it does not affect the outcome.
  if (const char* dump = std::getenv("TARN_DUMP_PAYLOAD"); dump != nullptr) {
    std::ofstream(dump) << *json << "\n";
  }
}

}  // namespace
}  // namespace tarn::metrics::linuxhost
