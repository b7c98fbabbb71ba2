/*
 * Checks the host probes against canned PowerShell and wevtutil output, from the raw tool text to
 * the encoded JSON payload. The Windows fixture gives a fake platform a fixed clock, a host name
 * and a handler that picks an answer by searching the command text, so a test changes what a probe
 * sees by editing the answer map or replacing the handler. The same fake records its tool runs,
 * which lets tests check command text, time limits and run counts as well as results. Event
 * decoding and string normalisation are also tested directly, and a last test runs against the
 * native platform.
 */
#include "metrics/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2026-01-01T10:00:00Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1767261600)};

// PowerShell 5.1's answers, chosen by a distinctive part of each command.
std::map<std::string, std::string> windowsAnswers() {
  // The rows carry the shapes the probes must cope with: nulls among numbers, a zero-sized drive,
  // an array or a bare object for a single row, and indented output with CRLF line ends. Keys need
  // enough text to tell similar commands apart, so the two Win32_DiskDrive queries are separated
  // by the first property they select.
  return {
      {"Caption", R"({"Caption":"Microsoft Windows 11 Pro ","DisplayVersion":"23H2"})"},
      {"LastBootUpTime", R"({"Boot":"2026-01-01T08:00:00.0000000Z"})"},
      {"LoadPercentage", R"([{"LoadPercentage":null},{"LoadPercentage":10},{"LoadPercentage":15}])"},
      {"MSAcpi_ThermalZoneTemperature", R"([{"CurrentTemperature":3010},{"CurrentTemperature":3100}])"},
      {"TotalVisibleMemorySize", R"({"TotalVisibleMemorySize":16777216,"FreePhysicalMemory":4194304})"},
      {"Win32_LogicalDisk",
       R"([{"DeviceID":"C:","Size":512105787392,"FreeSpace":128026446848},{"DeviceID":"D:","Size":0,"FreeSpace":0}])"},
      {"Win32_DiskDrive | Select-Object Status", R"([{"Status":"OK"},{"Status":"Pred Fail"}])"},
      {"Get-NetAdapterStatistics",
       "{\r\n    \"Name\":  \"Ethernet\",\r\n    \"ReceivedBytes\":  123456789,\r\n    \"SentBytes\":  98765432\r\n}\r\n"},
      {"Win32_QuickFixEngineering", R"([{"On":"2025-12-10"},{"On":null},{"On":"2025-09-02"}])"},
      {"Microsoft.Update.Session", R"({"Count":3})"},
      {"Get-NetFirewallProfile",
       R"([{"Name":"Domain","Enabled":1},{"Name":"Private","Enabled":0},{"Name":"Public","Enabled":0}])"},
      {"Get-MpComputerStatus",
       R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":false,"Sig":"2025-12-31"})"},
      {"Uninstall",
       R"({"DisplayName":"Git","DisplayVersion":"2.44.0","Publisher":"The Git Development Community","InstallDate":"20240301"})"},
      {"Win32_EncryptableVolume", R"({"ProtectionStatus":1})"},
      {"Win32_DiskDrive | Select-Object DeviceID",
       R"([{"DeviceID":"\\\\.\\PHYSICALDRIVE0","Model":"Samsung SSD 980","Status":"OK"}])"},
  };
}

// Events follow one another without a common root element, so the text as a whole is not one XML
// document. Against kNow they are three, two and six minutes old; only the first two reach the
// payload. The Data element with an empty Name has no key to be stored under and is left out of
// the expected data.
const std::string kSecurityXml =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4625</EventID><Level>0</Level>"
    "<TimeCreated SystemTime='2026-01-01T09:57:00.1234567Z'/><Channel>Security</Channel></System>"
    "<EventData><Data Name='TargetUserName'>bob</Data><Data Name='IpAddress'>10.0.0.9</Data>"
    "<Data Name=''>x</Data></EventData></Event>\r\n"
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>4741</EventID>"
    "<Level>2</Level><TimeCreated SystemTime='2026-01-01T09:58:00Z'/><Channel>Security</Channel>"
    "</System></Event>\r\n"
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>4624</EventID>"
    "<Level>0</Level><TimeCreated SystemTime='2026-01-01T09:54:00Z'/><Channel>Security</Channel>"
    "</System></Event>\r\n";
// Thirty seconds old at kNow. It has no line break at the end, unlike the Security text, so
// decoding can't depend on one.
const std::string kSystemXml =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>7045</EventID>"
    "<Level>4</Level><TimeCreated SystemTime='2026-01-01T09:59:30Z'/><Channel>System</Channel></System>"
    "<EventData><Data Name='ServiceName'>evil</Data></EventData></Event>";

class WindowsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.flavor = platform::PathFlavor::kWindows;
    // Uptime and event age are measured from this clock, so a fixed value keeps the expected
    // numbers stable.
    os_.clock = kNow;
    os_.host_name = std::string("WS-01");
    answers_ = windowsAnswers();
    // The handler reads answers_ at each call instead of copying it, so a test can change an
    // answer after its Host has been built.
    os_.tool_handler = [this](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
      if (run.argv[0] == "wevtutil") {
        return platform::ToolOutput{run.argv[2] == "Security" ? kSecurityXml : kSystemXml, 0};
      }
      const std::string& cmd = run.argv.back();
      // The map is walked in key order and the first key found in the command wins. A shorter key
      // sorts before a longer one that starts with it, so adding "MSAcpi" overrides
      // "MSAcpi_ThermalZoneTemperature" without removing it.
      for (const auto& [key, out] : answers_) {
        if (cmd.find(key) != std::string::npos) return platform::ToolOutput{out, 0};
      }
      // An unmatched command is a failure, which is a different case from a tool that succeeds and
      // prints nothing.
      return Fail(errc::kNotFound, "no answer for " + cmd);
    };
  }
  // The run whose command contains `part`.
  const platform::ToolRun* runOf(const std::string& part) {
    // Returns the first match in run order, or null if there is none. The pointer refers into
    // os_.tool_runs, so it must not be kept across further probes or a clear.
    for (const auto& r : os_.tool_runs) {
      if (r.argv.back().find(part) != std::string::npos) return &r;
    }
    return nullptr;
  }
  testing::FakePlatform os_;
  std::map<std::string, std::string> answers_;
};

TEST_F(WindowsHost, CollectGivesTheGoldenPayload) {
  Host host(os_);
  Payload p = host.Collect({"dev-1", "org-1", "2.6.1"}, {});
  auto json = EncodePayload(p);
  ASSERT_TRUE(json) << json.error().Message();
  // The comparison is on exact text, so key order and rounding count. CPU load skips the null: (10
  // + 15) / 2 = 12.5. The temperature is 3010 tenths of a kelvin: 301.0 - 273.15 = 27.85, shown as
  // 27.9. Memory goes from KB to MB by 1024: 16777216 becomes 16384. Disk sizes are divided by
  // 10^9: 512105787392 becomes 512.11. D: has size 0 and is dropped. One drive that isn't OK
  // decides smart_status, one enabled profile turns the firewall on, and the latest hotfix date is
  // used.
  EXPECT_EQ(*json,
            R"({"device_id":"dev-1","company_id":"org-1","timestamp":"2026-01-01T10:00:00Z",)"
            R"("agent_version":"2.6.1","hostname":"WS-01","os_name":"Microsoft Windows 11 Pro",)"
            R"("os_version":"23H2","cpu":{"usage_pct":12.5,"temperature_c":27.9},)"
            R"("memory":{"total_mb":16384,"used_mb":12288,"available_mb":4096,"usage_pct":75},)"
            R"("disks":[{"mount":"C:","total_gb":512.11,"used_gb":384.08,"available_gb":128.03,)"
            R"("usage_pct":75,"smart_status":"pred fail"}],)"
            R"("network":[{"interface":"Ethernet","bytes_in":123456789,"bytes_out":98765432}],)"
            R"("uptime_seconds":7200,"last_reboot":"2026-01-01T08:00:00Z",)"
            R"("patch":{"last_date":"2025-12-10","missing_critical_count":3},)"
            R"("firewall":{"enabled":true,"provider":"Windows Defender Firewall"},)"
            R"("antivirus":{"installed":true,"enabled":true,"real_time":false,)"
            R"("name":"Microsoft Defender Antivirus","defs_date":"2025-12-31"},)"
            R"("installed_software":[{"name":"Git","version":"2.44.0",)"
            R"("vendor":"The Git Development Community","install_date":"2024-03-01"}],)"
            R"("event_logs":[{"event_id":4625,"channel":"Security","level":"Information",)"
            R"("category":"Logon","timestamp":"2026-01-01T09:57:00.1234567Z",)"
            R"("description":"An account failed to log on",)"
            R"("data":{"target_user_name":"bob","ip_address":"10.0.0.9"}},)"
            R"({"event_id":4741,"channel":"Security","level":"Error","category":"Other",)"
            R"("timestamp":"2026-01-01T09:58:00Z","description":"Security event"},)"
            R"({"event_id":7045,"channel":"System","level":"Information",)"
            R"("category":"Service Installation","timestamp":"2026-01-01T09:59:30Z",)"
            R"("description":"A new service was installed in the system","data":{"service_name":"evil"}}]})");
  // Tool runs of one payload: 13 PowerShell queries and two wevtutil queries.
  EXPECT_EQ(os_.tool_runs.size(), 15u);
  // Slow queries have limits of their own; a change that puts every command on the common probe
  // limit fails here.
  EXPECT_EQ(runOf("Microsoft.Update.Session")->limit, kPendingUpdatesLimit);
  EXPECT_EQ(runOf("Get-NetFirewallProfile")->limit, kFirewallLimit);
  EXPECT_EQ(runOf("LoadPercentage")->limit, kProbeLimit);
  EXPECT_EQ(runOf("Uninstall")->limit, std::chrono::seconds(120));
  for (const auto& r : os_.tool_runs) {
    if (r.argv[0] == "wevtutil") {
      EXPECT_EQ(r.limit, kProbeLimit);
      // The channel is at index 2, so the arguments that are the same for both channels are
      // compared from index 4 on. Reading in reverse makes the 50 events the newest ones.
      EXPECT_THAT(std::vector<std::string>(r.argv.begin() + 4, r.argv.end()),
                  ElementsAre("/f:XML", "/rd:true", "/c:50"));
    }
  }
}

TEST_F(WindowsHost, NothingAnsweredGivesNullsAndAbsentRecords) {
  // Wine: every tool exits 0 and prints nothing.
  os_.tool_handler = [](const platform::ToolRun&) -> Result<platform::ToolOutput> {
    // The run counts as a success, so the probes have to recognise absence from the empty text and
    // not from an error.
    return platform::ToolOutput{"", 0};
  };
  Host host(os_);
  auto json = EncodePayload(host.Collect({"d", "o", "2.6.1"}, {}));
  ASSERT_TRUE(json);
  // Absence takes several forms here. Lists become null, numbers become 0, and last_reboot becomes
  // the year 1 timestamp, while temperature, patch, firewall and antivirus lose their keys
  // altogether. The host name is still filled in because it comes from the platform, not from a
  // tool.
  EXPECT_EQ(*json,
            R"({"device_id":"d","company_id":"o","timestamp":"2026-01-01T10:00:00Z",)"
            R"("agent_version":"2.6.1","hostname":"WS-01","os_name":"Windows","os_version":"",)"
            R"("cpu":{"usage_pct":0},"memory":{"total_mb":0,"used_mb":0,"available_mb":0,"usage_pct":0},)"
            R"("disks":null,"network":null,"uptime_seconds":0,"last_reboot":"0001-01-01T00:00:00Z",)"
            R"("installed_software":null,"event_logs":null})");
  Posture p = host.PostureFacts({});
  EXPECT_FALSE(p.Patch);
  EXPECT_FALSE(p.Firewall);
  EXPECT_FALSE(p.Antivirus);
  EXPECT_FALSE(host.DiskEncryption({}));
  EXPECT_THAT(host.DrivesHealth({}), IsEmpty());
  EXPECT_FALSE(host.Temperature({}));
}

// Each case swaps one answer and flattens the probe's result to a string, so records of different
// types share one table and an absent result can be compared like a value.
TEST_F(WindowsHost, ProbeRules) {
  struct Case {
    const char* name;
    std::string key, answer;
    std::function<std::string(Host&)> probe;
    std::string want;
  };
  auto temp = [](Host& h) {
    auto t = h.Temperature({});
    return t ? std::to_string(*t).substr(0, 4) : std::string("absent");
  };
  auto av = [](Host& h) {
    auto a = h.antivirus({});
    if (!a) return std::string("absent");
    return a->Name + " enabled=" + std::to_string(a->Enabled) + " rt=" + std::to_string(a->RealTime) +
           " defs=" + a->DefsDate;
  };
  auto enc = [](Host& h) {
    auto e = h.DiskEncryption({});
    return e ? e->Provider + " " + e->Volume + " " + std::to_string(e->Enabled) : std::string("absent");
  };
  auto fw = [](Host& h) {
    auto f = h.firewall({});
    return f ? std::to_string(f->Enabled) : std::string("absent");
  };
  auto patch = [](Host& h) {
    auto p = h.patches({});
    return p ? p->LastDate + "/" + std::to_string(p->MissingCriticalCount) : std::string("absent");
  };
  auto smart = [](Host& h) { return h.smart({}).value_or("absent"); };
  // Boot is reported apart from the seconds, because 0 seconds can mean either a boot time in the
  // future or no boot time at all.
  auto up = [](Host& h) {
    auto u = h.Uptime({});
    return std::to_string(u.Seconds) + (u.Boot ? " boot" : " none");
  };
  const std::string kSC = "SecurityCenter2";
  // Unusable input must not turn into a reading: temperature 0 is absent, not -273.15, and
  // encryption status 2 or null is absent, while 0 is a real "off". A boot at 11:00 against a
  // clock of 10:00 gives 0 seconds, not -3600, and keeps the boot time. In the patches case only
  // the dates are missing; the update count keeps its usual answer of 3, which is enough to keep
  // the record.
  const Case cases[] = {
      {"temperature zero", "MSAcpi", R"({"CurrentTemperature":0})", temp, "absent"},
      {"temperature none", "MSAcpi", "", temp, "absent"},
      {"temperature failure", "MSAcpi", "Get-CimInstance : Not supported", temp, "absent"},
      {"smart all ok", "Win32_DiskDrive | Select-Object Status", R"([{"Status":"OK"},{"Status":""}])", smart, "ok"},
      {"smart no drives", "Win32_DiskDrive | Select-Object Status", "", smart, "absent"},
      {"defender off falls through, state 397568 on", "Get-MpComputerStatus",
       R"({"AntivirusEnabled":false,"RealTimeProtectionEnabled":false,"Sig":null})", av,
       "Contoso AV enabled=1 rt=1 defs="},
      {"encryption 0", "Win32_EncryptableVolume", R"({"ProtectionStatus":0})", enc, "BitLocker C: 0"},
      {"encryption 2", "Win32_EncryptableVolume", R"({"ProtectionStatus":2})", enc, "absent"},
      {"encryption null", "Win32_EncryptableVolume", R"({"ProtectionStatus":null})", enc, "absent"},
      {"encryption nothing", "Win32_EncryptableVolume", "", enc, "absent"},
      {"firewall all off (true/false form)", "Get-NetFirewallProfile",
       R"([{"Name":"Domain","Enabled":false},{"Name":"Public","Enabled":false}])", fw, "0"},
      {"firewall no profile", "Get-NetFirewallProfile", "", fw, "absent"},
      {"patches: no dates and no count", "Win32_QuickFixEngineering", R"([{"On":null}])", patch,
       "/3"},
      {"uptime: boot after now (clock set back)", "LastBootUpTime",
       R"({"Boot":"2026-01-01T11:00:00.0000000Z"})", up, "0 boot"},
      {"uptime: failure", "LastBootUpTime", "oops", up, "0 none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the full set again stops one case's override from leaking into the next.
    answers_ = windowsAnswers();
    answers_[c.key] = c.answer;
    // The first row has an empty name and must be passed over for the second. This answer only
    // matters to the antivirus probe, which turns to it when Defender isn't enabled.
    answers_[kSC] = R"([{"displayName":"","productState":0},{"displayName":"Contoso AV","productState":397568}])";
    Host host(os_);
    EXPECT_EQ(c.probe(host), c.want);
  }
  // Security Center: 393472 is off; no named product is absent.
  answers_ = windowsAnswers();
  answers_["Get-MpComputerStatus"] = "";
  // In hex the "on" state 397568 is 0x61100 and this "off" state is 0x60100, so they differ only
  // in bit 0x1000. A product that is off is still reported, with both flags at 0.
  answers_[kSC] = R"({"displayName":"Contoso AV","productState":393472})";
  Host host(os_);
  EXPECT_EQ(av(host), "Contoso AV enabled=0 rt=0 defs=");
  // The same Host is asked again and must give the new result, so the antivirus probe can't cache
  // its first answer.
  answers_[kSC] = R"({"displayName":null,"productState":397568})";
  EXPECT_EQ(av(host), "absent");
  // Patches: nothing at all is absent.
  answers_["Win32_QuickFixEngineering"] = "";
  answers_["Microsoft.Update.Session"] = "";
  // With the date case above, this fixes the rule: the record exists if either query yields
  // something and is absent only when both are empty.
  EXPECT_EQ(patch(host), "absent");
}

TEST_F(WindowsHost, SystemDriveIsPastedOnlyAsADriveLetter) {
  struct Case {
    const char* value;
    const char* want;
  };
  // The value ends up inside a single-quoted PowerShell string, where a quote of its own would end
  // the string early. Only a letter and a colon may get through: "C:';x" gives "C:", and an empty
  // value or "1:" falls back to "C:".
  const Case cases[] = {{"D:", "D:"}, {"C:';x", "C:"}, {"", "C:"}, {"1:", "C:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    os_.env["SystemDrive"] = c.value;
    // Clearing the runs makes back() below refer to a command from this case.
    os_.tool_runs.clear();
    Host host(os_);
    auto e = host.DiskEncryption({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Volume, c.want);
    // Searching with both quotes included proves that nothing follows the drive letter inside the
    // string.
    EXPECT_NE(os_.tool_runs.back().argv.back().find("DriveLetter='" + std::string(c.want) + "'"),
              std::string::npos);
  }
}

TEST_F(WindowsHost, DrivesHealthNormalisesTheStatus) {
  Host host(os_);
  auto d = host.DrivesHealth({});
  ASSERT_EQ(d.size(), 1u);
  // The JSON answer doubles its backslashes; once decoded, the device is \\.\PHYSICALDRIVE0, which
  // this literal spells with C++ escapes.
  EXPECT_EQ(d[0].Device, "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(d[0].Status, "ok");
}

TEST(Events, DecodeRules) {
  // The system clock's tick differs between platforms, so the time is converted to the nanoseconds
  // the decoder takes.
  const SysNanos now = std::chrono::time_point_cast<std::chrono::nanoseconds>(kNow);
  auto got = decodeWevtutil(kSecurityXml, now);
  ASSERT_EQ(got.size(), 2u);  // the six-minute-old 4624 is dropped
  EXPECT_EQ(got[0].Category, "Logon");
  EXPECT_EQ(got[0].Level, "Information");
  EXPECT_EQ(got[0].Data.front(), (std::pair<std::string, std::string>{"target_user_name", "bob"}));
  // Cut-off XML yields no events instead of an error, just as empty output does.
  EXPECT_THAT(decodeWevtutil("<Event><System>", now), IsEmpty());
  EXPECT_THAT(decodeWevtutil("", now), IsEmpty());
}

TEST(Events, AtMostAHundred) {
  testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  os.clock = kNow;
  std::string many;
  for (int i = 0; i < 50; ++i) {
    many += "<Event><System><EventID>4624</EventID><TimeCreated SystemTime='2026-01-01T09:59:00Z'/>"
            "<Channel>Security</Channel></System></Event>";
  }
  // The answer holds 2 x 50 = 100 recent events and is returned for each wevtutil query, so two
  // channels offer 200 and the cap has to cut them. These events have no namespace, Level or
  // EventData, and still decode.
  os.tools["wevtutil"] = platform::ToolOutput{many + many, 0};
  auto got = Host(os).events({});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
}

TEST(NormaliseSmart, Table) {
  // Blank text, including spaces only, means unknown. Otherwise the status is trimmed and
  // lower-cased, "passed" and "verified" are folded into "ok", and other wordings are kept, so
  // "Pred Fail" stays readable as "pred fail".
  const std::pair<const char*, const char*> cases[] = {
      {"", "unknown"}, {"  ", "unknown"}, {"OK", "ok"},         {" Passed ", "ok"},
      {"VERIFIED", "ok"}, {"Pred Fail", "pred fail"}, {"Degraded", "degraded"}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normaliseSmart(in), want);
  }
}

TEST(ToSnake, Table) {
  // An underscore goes before a capital inside the word but not before the first letter, and a
  // digit doesn't start a new part: "Param1" becomes "param1". Names already in this form pass
  // through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"TargetUserName", "target_user_name"}, {"IpAddress", "ip_address"},
      {"NewProcessId", "new_process_id"},     {"Param1", "param1"},
      {"already_snake", "already_snake"},     {"", ""}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(toSnake(in), want);
  }
}

}  // namespace
}  // namespace tarn::metrics

namespace tarn::metrics {
namespace {

// The native platform: under Wine, powershell, netsh and wevtutil exit 0 and print nothing.
TEST(NativeWindowsHost, CollectAndPostureGiveNullsAndAbsentRecords) {
  // No answers are canned here, so the expectations below depend on the real tools printing
  // nothing, as they do under Wine.
  auto os = platform::MakeNativePlatform();
  if (os->Flavor() != platform::PathFlavor::kWindows) GTEST_SKIP() << "Windows only";
  Host host(*os);
  Payload p = host.Collect({"d", "o", "2.6.1"}, {});
  // A list may be missing or present but empty; either one passes.
  EXPECT_FALSE(p.Disks && !p.Disks->empty());
  EXPECT_FALSE(p.InstalledSoftware && !p.InstalledSoftware->empty());
  EXPECT_FALSE(p.EventLogs && !p.EventLogs->empty());
  EXPECT_FALSE(p.Firewall);
  Posture posture = host.PostureFacts({});
  EXPECT_FALSE(posture.Firewall);
  EXPECT_FALSE(posture.Patch);
  EXPECT_FALSE(posture.Antivirus);
  // Only successful encoding is checked, since the time and host name come from the real machine
  // and the text can't be fixed in advance.
  EXPECT_TRUE(EncodePayload(p));
}

}  // namespace
}  // namespace tarn::metrics
