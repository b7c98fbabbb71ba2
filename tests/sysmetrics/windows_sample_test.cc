/*
 * Tests the path from PowerShell output to a Snapshot in two halves. The parsing tests feed JSON
 * text straight to parseWindowsSample, covering a full sample, small edge cases and inputs that
 * must be refused. The collecting tests call collectSnapshot on a fake platform whose tool handler
 * supplies the output, exit status or error, so no PowerShell is started. Parsing reports failure
 * through its Result, while collecting returns a Snapshot either way and reports trouble through
 * the line callback, so the two halves check failure differently.
 */
#include "sysmetrics/windows_sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/powershell.h"
#include "support/fake_platform.h"

namespace tarn::sysmetrics {
namespace {

// Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. An unreadable
// file therefore records a failure and yields "", which parseWindowsSample rejects, so the calling
// test stops at its own ASSERT.
std::string fixture(const std::string& name) {
  auto text = platform::ReadFile(std::string(TARN_TESTDATA_DIR) + "/sysmetrics/" + name);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

TEST(ParseWindowsSample, FullSampleFieldByField) {
  // PowerShell 5.1 ConvertTo-Json -Compress output with a BOM, bare one-element lists, nulls,
  // property names in other cases, \u0027 escapes, a UInt64 maximum, a non-ASCII name and one
  // byte that is not UTF-8.
  auto got = parseWindowsSample(fixture("windows_sample_full.json"));
  ASSERT_TRUE(got) << got.error().Message();
  const Snapshot& s = *got;
  EXPECT_EQ(s.cores, 4);
  ASSERT_TRUE(s.cpuPct);
  EXPECT_EQ(s.cpuPct->user, 15.5);
  EXPECT_EQ(s.cpuPct->system, 7.25);
  EXPECT_EQ(s.cpuPct->idle, 77);
  EXPECT_EQ(s.cpuPct->iowait, 0);

  EXPECT_TRUE(s.mem.ok);
  // Total and free memory are scaled from kilobytes to bytes, hence the factor 1024.
  EXPECT_EQ(s.mem.total, 16658020ull * 1024);
  EXPECT_EQ(s.mem.free, 8123456ull * 1024);
  EXPECT_EQ(s.mem.available, 8500000000ull);
  EXPECT_EQ(s.mem.cached, 1200000000ull);
  EXPECT_EQ(s.mem.swapTotal, 2432ull << 20);
  // Free swap is allocation minus use, both in megabytes. The half megabyte must survive: 312.5 MB
  // is 327680000 bytes, leaving 2222456832 of 2550136832. Truncating the use to 312 first would
  // give another result.
  EXPECT_EQ(s.mem.swapFree, (2432ull << 20) - static_cast<uint64_t>(312.5 * 1024 * 1024));

  ASSERT_EQ(s.filesystems.size(), 1u);
  EXPECT_EQ(s.filesystems[0].mount, "C:");
  EXPECT_EQ(s.filesystems[0].device, "C:");
  EXPECT_EQ(s.filesystems[0].fsType, "ntfs");
  EXPECT_EQ(s.filesystems[0].total, 511101767680ull);
  EXPECT_EQ(s.filesystems[0].free, 200000000000ull);
  EXPECT_EQ(s.filesystems[0].avail, 200000000000ull);
  EXPECT_FALSE(s.filesystems[0].readOnly);

  ASSERT_EQ(s.diskRates.size(), 2u);
  const DiskRates& d = s.diskRates[0];
  EXPECT_EQ(d.name, "0 C:");
  EXPECT_EQ(d.readBps, 10240);
  EXPECT_EQ(d.writeBps, 20480);
  EXPECT_EQ(d.readOps, 3);
  EXPECT_EQ(d.writeOps, 5);
  EXPECT_DOUBLE_EQ(d.readAwaitMs, 1.5);
  EXPECT_DOUBLE_EQ(d.writeAwaitMs, 2);
  EXPECT_EQ(d.utilizationPct, 3);
  EXPECT_EQ(d.queueLength, 1);
  EXPECT_EQ(s.diskRates[1].utilizationPct, 0);

  ASSERT_EQ(s.nics.size(), 1u);
  const NicCounters& n = s.nics[0];
  EXPECT_EQ(n.name, "Ethernet");
  // This is 2^64 - 1. Reading it as a signed integer would overflow and passing it through a
  // double would round it to 2^64, so the parser has to keep unsigned integers exact.
  EXPECT_EQ(n.inBytes, 18446744073709551615ull);
  EXPECT_EQ(n.outBytes, 2000u);
  EXPECT_EQ(n.inPackets, 13u);
  EXPECT_EQ(n.outPackets, 27u);
  EXPECT_EQ(n.inDropped, 5u);
  EXPECT_EQ(n.inErrors, 6u);
  EXPECT_EQ(n.outDropped, 7u);
  EXPECT_EQ(n.outErrors, 8u);
  EXPECT_EQ(n.speedBps, 1000000000u);
  EXPECT_EQ(n.operState, "up");
  EXPECT_EQ(n.mac, "00-15-5D-01-02-0A");

  EXPECT_TRUE(s.sockets.ok);
  // The total is the sum over the connection states: 30 + 12 + 2 + 1 = 45. UDP is counted apart.
  EXPECT_EQ(s.sockets.tcpTotal, 45);
  EXPECT_EQ(s.sockets.listening, 30);
  EXPECT_EQ(s.sockets.established, 12);
  EXPECT_EQ(s.sockets.timeWait, 2);
  EXPECT_EQ(s.sockets.closeWait, 1);
  EXPECT_EQ(s.sockets.udpTotal, 14);

  ASSERT_EQ(s.procs.size(), 2u);
  const ProcInfo& sys = s.procs[0];
  EXPECT_EQ(sys.pid, 4);
  EXPECT_EQ(sys.ppid, 0);
  EXPECT_EQ(sys.name, "System");
  EXPECT_EQ(sys.executable, "");
  EXPECT_EQ(sys.cpuTicks, 1234.5);
  EXPECT_EQ(sys.rssBytes, 143360u);
  EXPECT_EQ(sys.threads, 180);
  EXPECT_EQ(sys.fds, 3000);
  EXPECT_EQ(sys.ioRead, 123u);
  EXPECT_EQ(sys.ioWrite, 456u);
  EXPECT_TRUE(sys.hasIO);
  const ProcInfo& tool = s.procs[1];
  EXPECT_EQ(tool.pid, 5120);
  EXPECT_EQ(tool.ppid, 4);
  EXPECT_EQ(tool.name, "j\xC3\xB6rg's tool");
  EXPECT_EQ(tool.executable, "C:\\Tools\\tool.exe");
  // The trailing bytes are U+FFFD, the replacement character. An invalid byte in one name is
  // replaced and the rest of the sample survives, instead of the whole parse failing.
  EXPECT_EQ(tool.user, "HOST\\caf\xEF\xBF\xBD");
  EXPECT_EQ(tool.cmdline, "\"C:\\Tools\\tool.exe\" --x <y>");
  EXPECT_EQ(tool.cpuTicks, 2);
  EXPECT_FALSE(tool.hasIO);
  EXPECT_EQ(tool.state, "");
  // Both processes count as running although their own state field stays empty. With no processes
  // the map is empty rather than holding a zero, as the "empty object" case checks.
  EXPECT_EQ(s.procStates, (std::map<std::string, int64_t>{{"running", 2}}));

  ASSERT_EQ(s.failedServices.size(), 1u);
  EXPECT_EQ(s.failedServices[0].name, "Spooler");
  EXPECT_EQ(s.failedServices[0].state, "stopped");
  EXPECT_EQ(s.failedServices[0].startType, "auto");
  EXPECT_EQ(s.failedServices[0].description, "Print Spooler");
}

TEST(ParseWindowsSample, EdgeCases) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const Snapshot&)> check;
  };
  // Each input holds just the fields its rule needs, since absent sections are accepted. Two
  // results are derived: an Available of 0 falls back to free memory, 2 KB giving 2048, and an
  // idle time of 130 percent would make utilization 100 - 130 = -30, which is held at 0.
  const Case cases[] = {
      {"no page file",
       R"({"Mem":{"TotalKB":1,"FreeKB":1},"PageFileMB":{"Allocated":null,"Used":null}})",
       [](const Snapshot& s) {
         EXPECT_EQ(s.mem.swapTotal, 0u);
         EXPECT_EQ(s.mem.swapFree, 0u);
       }},
      {"usage above allocation", R"({"PageFileMB":{"Allocated":100,"Used":200}})",
       [](const Snapshot& s) {
         EXPECT_EQ(s.mem.swapTotal, 100u << 20);
         // The fields are unsigned, so a plain 100 - 200 would wrap to a huge value; free swap
         // stops at 0 instead.
         EXPECT_EQ(s.mem.swapFree, 0u);
         EXPECT_FALSE(s.mem.ok);  // no total
       }},
      {"Available 0", R"({"Mem":{"TotalKB":4,"FreeKB":2,"Available":0}})",
       [](const Snapshot& s) { EXPECT_EQ(s.mem.available, 2048u); }},
      {"idle above 100", R"({"Disks":[{"Name":"0","PercentIdleTime":130}]})",
       [](const Snapshot& s) { EXPECT_EQ(s.diskRates.at(0).utilizationPct, 0); }},
      {"SynSent and listen",
       R"({"Tcp":[{"Name":"SynSent","Count":3},{"Name":"listen","Count":4}]})",
       [](const Snapshot& s) {
         // States without a counter of their own still enter the total, 3 + 4 = 7. State names are
         // matched with their letter case, so "listen" adds nothing to the listening count, unlike
         // property names, which may vary in case.
         EXPECT_EQ(s.sockets.tcpTotal, 7);
         EXPECT_EQ(s.sockets.listening, 0);
         EXPECT_TRUE(s.sockets.ok);
       }},
      {"no sockets", R"({"Tcp":[],"Udp":0})",
       [](const Snapshot& s) { EXPECT_FALSE(s.sockets.ok); }},
      {"adapter without statistics, statistics without adapter",
       R"({"Adapters":[{"Name":"Wi-Fi","Status":"Disconnected"}],"NetStats":[{"Name":"vEthernet"}]})",
       [](const Snapshot& s) {
         // Statistics decide which interfaces exist; an adapter entry merely adds speed, status
         // and address to them. Wi-Fi has no counters and is dropped, while vEthernet stays with
         // those details empty.
         ASSERT_EQ(s.nics.size(), 1u);
         EXPECT_EQ(s.nics[0].name, "vEthernet");
         EXPECT_EQ(s.nics[0].speedBps, 0u);
         EXPECT_EQ(s.nics[0].operState, "");
         EXPECT_EQ(s.nics[0].mac, "");
       }},
      {"process without its Win32_Process half",
       R"({"Procs":[{"Id":9,"Name":"gone","Rss":5,"IoRead":null,"IoWrite":null,"Ppid":null,"Cmd":null}]})",
       [](const Snapshot& s) {
         // Null details leave the process in the list with defaults. hasIO tells unknown I/O
         // counters apart from real zeros.
         ASSERT_EQ(s.procs.size(), 1u);
         EXPECT_EQ(s.procs[0].name, "gone");
         EXPECT_EQ(s.procs[0].ppid, 0);
         EXPECT_EQ(s.procs[0].cmdline, "");
         EXPECT_FALSE(s.procs[0].hasIO);
       }},
      {"null Cpu", R"({"Cpu":null})", [](const Snapshot& s) { EXPECT_FALSE(s.cpuPct); }},
      {"Cpu without Idle", R"({"Cpu":{"Total":5,"User":5}})",
       [](const Snapshot& s) { EXPECT_FALSE(s.cpuPct); }},
      {"integer in a real field", R"({"Procs":[{"Id":1,"Cpu":7}]})",
       [](const Snapshot& s) { EXPECT_EQ(s.procs.at(0).cpuTicks, 7); }},
      {"empty object", "{}",
       [](const Snapshot& s) {
         EXPECT_FALSE(s.mem.ok);
         EXPECT_TRUE(s.procStates.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseWindowsSample(c.json);
    // Must be fatal, because the next line dereferences the result. A failed ASSERT inside a check
    // lambda, by contrast, leaves just that lambda and the loop goes on.
    ASSERT_TRUE(got) << got.error().Message();
    c.check(*got);
  }
}

TEST(ParseWindowsSample, WrongTypesFailTheWholeSample) {
  // Null or absent values get defaults in EdgeCases, but a present value of the wrong type rejects
  // the sample, even when it is a single field deep in a list.
  const char* cases[] = {
      R"({"Procs":[{"Id":1,"Threads":2.5}]})",  // a fraction in an integer field
      R"({"Mem":{"TotalKB":-1}})",              // negative in an unsigned field
      R"({"Cores":9223372036854775808})",       // beyond a signed integer
      R"({"Udp":"14"})",                        // text for a number
      R"({"Procs":[{"Name":5}]})",              // a number for text
      R"({"Volumes":"C:"})",                    // text for a list
      R"({"Mem":[1]})",                         // a list for an object
      "not json",
      "",
      "[1,2]",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    auto got = parseWindowsSample(json);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errc::kInvalidArgument)) << got.error().Message();
  }
}

TEST(CollectSnapshot, OnePowerShellRunWithItsLimitAndToken) {
  testing::FakePlatform os;
  os.tool_handler = [](const platform::ToolRun&) -> Result<platform::ToolOutput> {
    return platform::ToolOutput{R"({"Cores":2,"Mem":{"TotalKB":8}})", 0};
  };
  CancelSource source;
  std::vector<std::string> lines;
  Snapshot s =
      collectSnapshot(os, source.Token(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(s.cores, 2);
  // A nonzero total is enough for mem.ok; free memory is absent here.
  EXPECT_TRUE(s.mem.ok);
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(os.tool_runs.size(), 1u);
  const platform::ToolRun& run = os.tool_runs[0];
  // ElementsAre fixes the number and order of the arguments. The prefix and the script must form
  // one string, as the single value after -Command.
  EXPECT_THAT(run.argv,
              ::testing::ElementsAre("powershell", "-NoProfile", "-NonInteractive", "-Command",
                                     std::string(platform::kPowerShellUtf8Prefix) +
                                         std::string(kWindowsSampleScript)));
  EXPECT_EQ(run.limit, std::chrono::seconds(50));
  // Checked before Cancel() so that the later true can be put down to this source, not to a token
  // that was cancelled from the start.
  EXPECT_FALSE(run.cancel.Cancelled());
  source.Cancel();
  EXPECT_TRUE(run.cancel.Cancelled());  // the loop's token reached the run
}

TEST(CollectSnapshot, FailuresGiveOneLineAndTheEmptySnapshot) {
  struct Case {
    const char* name;
    Result<platform::ToolOutput> answer;
    const char* line;  // "" when nothing may be written
  };
  // The "exit 1" case carries "{}", which would parse, proving that the exit status is checked
  // before the output is used. Run failures and parse failures have different prefixes, and
  // cancellation is silent.
  const Case cases[] = {
      {"not found", Fail(errc::kNotFound, "powershell: not found"),
       "tarn: windows sample: powershell: not found\n"},
      {"exit 1", platform::ToolOutput{"{}", 1}, "tarn: windows sample: exit status 1\n"},
      {"timed out", Fail(errc::kTimedOut, "powershell: timed out after 50 s"),
       "tarn: windows sample: powershell: timed out after 50 s\n"},
      {"bad output", platform::ToolOutput{R"({"Cores":1.5})", 0},
       "tarn: parsing windows sample: Cores: 1.5 is not an integer\n"},
      {"cancelled", Fail(errc::kCancelled, "powershell: cancelled"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform os;
    // The handler refers to the current case but returns a copy of its answer. It is used within
    // this iteration, so the reference stays valid.
    os.tool_handler = [&](const platform::ToolRun&) { return c.answer; };
    std::vector<std::string> lines;
    Snapshot s = collectSnapshot(os, {}, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_FALSE(s.mem.ok);
    EXPECT_FALSE(s.cpuPct);
    EXPECT_TRUE(s.procs.empty());
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      // Requires exactly one callback call, with the line feed already part of the text.
      EXPECT_THAT(lines, ::testing::ElementsAre(c.line));
    }
  }
}

}  // namespace
}  // namespace tarn::sysmetrics
