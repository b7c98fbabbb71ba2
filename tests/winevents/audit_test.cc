/*
 * Tests how the audit health checks are derived. auditpol's CSV report is parsed into a map from
 * subcategory GUID to setting, auditChecks turns that map into passed or failed checks, regCheck
 * judges one registry value, and Health joins these with a Sysmon check. FakePlatform supplies
 * registry values and tool output and records the tool runs, so arguments, time limits and order
 * can be checked as well. The last test follows the checks into a telemetry document.
 */
#include "winevents/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/console_text.h"
#include "support/fake_platform.h"
#include "winevents/testdata.h"

namespace tarn::winevents {
namespace {

using tarn::testing::FakePlatform;
using ::testing::ElementsAre;
using winevents::testing::Fixture;

using IdOk = std::pair<std::string, bool>;

// Reduces checks to id and verdict in their original order, so one comparison covers content and
// sequence.
std::vector<IdOk> idOk(const std::vector<health::Check>& checks) {
  std::vector<IdOk> out;
  for (const auto& c : checks) out.emplace_back(c.ID, c.OK);
  return out;
}

// The tests append a backslash and the value name to this key to form the index into the fake
// registry maps.
constexpr const char* kAuditKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\Audit";
constexpr const char* kScriptKey =
    "SOFTWARE\\Policies\\Microsoft\\Windows\\PowerShell\\ScriptBlockLogging";

// Sends each fixture through the whole chain: decode to UTF-8, parse, derive checks. The last
// three fixtures all end with no checks, but only the translated one sets foreign, so an empty
// result alone does not mean another language.
TEST(AuditChecks, FromAuditpolReports) {
  struct Case {
    const char* fixture;
    std::vector<IdOk> want;
    bool foreign;
  };
  const Case cases[] = {
      {"auditpol/english.csv",
       {{"windows.audit.process_creation", false},
        {"windows.audit.logon", true},
        {"windows.audit.security_system_extension", true},
        {"windows.audit.other_object_access_events", false},
        {"windows.audit.user_account_management", true},
        {"windows.audit.security_group_management", true},
        {"windows.audit.audit_policy_change", true},
        {"windows.audit.special_logon", false}},
       false},
      // Lower-case GUIDs still match; a missing subcategory gives no check.
      {"auditpol/lowercase_missing.csv",
       {{"windows.audit.process_creation", false},
        {"windows.audit.logon", true},
        {"windows.audit.security_system_extension", true},
        {"windows.audit.other_object_access_events", false},
        {"windows.audit.user_account_management", true},
        {"windows.audit.security_group_management", true},
        {"windows.audit.audit_policy_change", true}},
       false},
      // Translated settings decide nothing, "Sin auditoría" included.
      {"auditpol/spanish_cp850.csv", {}, true},
      {"auditpol/access_denied.txt", {}, false},
      {"auditpol/broken_quote.csv", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string text = Fixture(c.fixture);
    // An empty fixture would also yield no checks, and the cases that expect none would pass
    // without testing anything.
    ASSERT_FALSE(text.empty());
    bool foreign = false;
    EXPECT_EQ(idOk(auditChecks(parseAuditpolCSV(platform::ToolTextToUtf8(text)), &foreign)),
              c.want);
    EXPECT_EQ(foreign, c.foreign);
  }
}

TEST(AuditChecks, NamesAndDetails) {
  auto checks =
      auditChecks(parseAuditpolCSV(platform::ToolTextToUtf8(Fixture("auditpol/english.csv"))));
  // Stops the test before checks[7] could be read out of range.
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(checks[7].Name, "Audit Special Logon");
  EXPECT_EQ(checks[7].Detail, "needed for 4672 privileged logons");
  EXPECT_EQ(checks[0].Detail,
            "needed for 4688 process creation (1,425 process_creation rules without Sysmon)");
}

// The fourth field is the key and the fifth the setting. The first line gets no special treatment:
// a heading drops out because its fourth field is not a GUID. Quoting errors are stricter than
// short records: a short record is skipped alone, while one stray quote empties the whole map,
// even when earlier records were good.
TEST(ParseAuditpolCSV, ReadsRfc4180) {
  struct Case {
    std::string name, in;
    std::map<std::string, std::string> want;
  };
  // Keys come out in upper case whatever the input used, so the lower-case row expects this same
  // string.
  const std::string g = "{0CCE9215-69AE-11D9-BED3-505054503030}";
  const Case cases[] = {
      {"quoted fields with commas and quotes",
       "H,T,\"Log,on\",\"" + g + "\",\" Success \"\"x\"\" \",,1\r\n",
       {{g, "Success \"x\""}}},
      {"lf only and blank lines", "\n\nH,T,S," + g + ",Failure\n\n", {{g, "Failure"}}},
      {"short records skipped", "a,b,c,{x}\r\nH,T,S," + g + ",Success", {{g, "Success"}}},
      {"fourth field not a GUID", "H,T,S,GUID,Success\r\n", {}},
      {"lower case GUID upper-cased",
       "H,T,S,{0cce9215-69ae-11d9-bed3-505054503030},Success\r\n",
       {{g, "Success"}}},
      {"unterminated quote", "H,T,S," + g + ",\"Success\r\n", {}},
      {"text after closing quote", "H,T,\"S\"x," + g + ",Success\r\n", {}},
      {"bare quote anywhere spoils all", "H,T,S," + g + ",Success\r\nH,T,S\"," + g + ",x\r\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAuditpolCSV(c.in), c.want);
  }
}

// Both type and value count: an integer 1 of either width passes, while the text "1", other
// integers, a missing value and a missing key all fail.
TEST(RegCheck, PassesOnlyForIntegerOne) {
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, which is why the rows spell
    // out the value name instead of using v.
    void (*setup)(FakePlatform&);
    bool ok;
  };
  const std::string v = "ProcessCreationIncludeCmdLine_Enabled";
  const Case cases[] = {
      {"DWORD 1",
       [](FakePlatform& os) {
         os.registry_dwords[std::string(kAuditKey) + "\\ProcessCreationIncludeCmdLine_Enabled"] = 1;
       },
       true},
      {"QWORD 1",
       [](FakePlatform& os) {
         os.registry_qwords[std::string(kAuditKey) + "\\ProcessCreationIncludeCmdLine_Enabled"] = 1;
       },
       true},
      {"text 1",
       [](FakePlatform& os) {
         os.registry_strings[std::string(kAuditKey) + "\\ProcessCreationIncludeCmdLine_Enabled"] =
             "1";
       },
       false},
      {"DWORD 0",
       [](FakePlatform& os) {
         os.registry_dwords[std::string(kAuditKey) + "\\ProcessCreationIncludeCmdLine_Enabled"] = 0;
       },
       false},
      {"DWORD 2",
       [](FakePlatform& os) {
         os.registry_dwords[std::string(kAuditKey) + "\\ProcessCreationIncludeCmdLine_Enabled"] = 2;
       },
       false},
      {"missing value",
       [](FakePlatform& os) { os.registry_dwords[std::string(kAuditKey) + "\\Other"] = 1; }, false},
      {"missing key", [](FakePlatform&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each row keeps a value set by one case from satisfying the next.
    FakePlatform os;
    c.setup(os);
    health::Check got =
        regCheck(os, "windows.cmdline_in_4688", "Command line in process creation events",
                 kAuditKey, v, "enable it");
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.ID, "windows.cmdline_in_4688");
    // The value name is appended to the advice in parentheses, whether the check passed or failed.
    EXPECT_EQ(got.Detail, "enable it (ProcessCreationIncludeCmdLine_Enabled)");
  }
}

// Runs Health against scripted tools and registry values. Log lines pile up in lines_ over several
// runs, so a test that loops has to clear them itself.
class HealthTest : public ::testing::Test {
 protected:
  // Each call makes its own HealthLog, so nothing a log remembers carries over to the next run. A
  // test about repeated messages must build one log and pass it to Health directly.
  std::vector<health::Check> run() {
    HealthLog log;
    log.write = [this](const std::string& line) { lines_.push_back(line); };
    return Health(os_, CancelToken(), log);
  }
  // Tools are matched by argv[0], and one that is not in the map behaves like a program that is
  // not installed. The handler holds its own copy of the map because it is called after this
  // method has returned.
  void answer(std::map<std::string, Result<platform::ToolOutput>> byTool) {
    os_.tool_handler = [byTool](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
      auto it = byTool.find(run.argv.at(0));
      if (it == byTool.end())
        return Fail(errc::kNotFound, "running " + run.argv[0] + ": not found");
      return it->second;
    };
  }
  FakePlatform os_;
  std::vector<std::string> lines_;
};

// Three fixed checks come first and the eight from auditpol follow, eleven in all, so the audit
// check at position 7 of the report appears here at 10. Only the command-line value is set in the
// registry, which is why script block logging fails.
TEST_F(HealthTest, FixedChecksThenAuditChecksInOrder) {
  os_.registry_dwords[std::string(kAuditKey) + "\\ProcessCreationIncludeCmdLine_Enabled"] = 1;
  answer(
      {{"wevtutil",
        platform::ToolOutput{"name: Microsoft-Windows-Sysmon/Operational\r\nenabled: true\r\n", 0}},
       {"auditpol", platform::ToolOutput{Fixture("auditpol/english.csv"), 0}}});
  auto checks = run();
  ASSERT_EQ(checks.size(), 11u);
  EXPECT_EQ(idOk(checks)[0], IdOk("windows.sysmon", true));
  EXPECT_EQ(idOk(checks)[1], IdOk("windows.cmdline_in_4688", true));
  EXPECT_EQ(idOk(checks)[2], IdOk("windows.ps_scriptblock", false));
  EXPECT_EQ(checks[3].ID, "windows.audit.process_creation");
  EXPECT_EQ(checks[10].ID, "windows.audit.special_logon");
  EXPECT_EQ(checks[0].Name, "Sysmon");
  // Detail carries the advice even though this check passed.
  EXPECT_EQ(checks[0].Detail,
            "install Sysmon (built into Windows 11 as an optional feature) for process, registry, "
            "file, network and DNS events");
  EXPECT_EQ(checks[1].Detail,
            "enable \"Include command line in process creation events\" so 4688 carries "
            "CommandLine (ProcessCreationIncludeCmdLine_Enabled)");
  EXPECT_EQ(checks[2].Name, "PowerShell script block logging");
  EXPECT_EQ(checks[2].Detail,
            "enable script block logging for event 4104 (181 ps_script rules) "
            "(EnableScriptBlockLogging)");
  EXPECT_TRUE(lines_.empty());

  std::vector<std::vector<std::string>> argv;
  for (const auto& r : os_.tool_runs) argv.push_back(r.argv);
  // The nested match fixes the order of the runs and also proves that no third tool was started.
  EXPECT_THAT(argv,
              ElementsAre(ElementsAre("wevtutil", "gl", "Microsoft-Windows-Sysmon/Operational"),
                          ElementsAre("auditpol", "/get", "/category:*", "/r")));
  EXPECT_EQ(os_.tool_runs[0].limit, std::chrono::seconds(30));
  EXPECT_EQ(os_.tool_runs[1].limit, std::chrono::seconds(60));
}

// Without a usable auditpol report the three fixed checks remain and one line says why. wevtutil
// is not found in these cases either, but that only fails the Sysmon check and logs nothing.
TEST_F(HealthTest, FailedAuditpolLeavesTheFixedChecks) {
  struct Case {
    const char* name;
    std::optional<platform::ToolOutput> auditpol;  // nullopt: not found
    std::string line;
  };
  const Case cases[] = {
      {"not found", std::nullopt, "tarn: auditpol: running auditpol: not found\n"},
      {"access denied", platform::ToolOutput{Fixture("auditpol/access_denied.txt"), 1314},
       "tarn: auditpol: exit status 1314\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    std::map<std::string, Result<platform::ToolOutput>> byTool;
    // Leaving the entry out makes the handler answer "not found".
    if (c.auditpol) byTool.emplace("auditpol", *c.auditpol);
    answer(byTool);
    auto checks = run();
    EXPECT_THAT(idOk(checks),
                ElementsAre(IdOk("windows.sysmon", false), IdOk("windows.cmdline_in_4688", false),
                            IdOk("windows.ps_scriptblock", false)));
    EXPECT_THAT(lines_, ElementsAre(c.line));
  }
}

// Exit status 0 is not enough: the output has to name the channel. Case is ignored, but the whole
// name must match, so "Operational2" does not pass as a longer form of it.
TEST_F(HealthTest, SysmonNeedsItsChannelDescribed) {
  struct Case {
    const char* name;
    platform::ToolOutput gl;
    bool ok;
  };
  const Case cases[] = {
      {"empty output of a stub", {"", 0}, false},
      {"described, other case", {"NAME: microsoft-windows-sysmon/operational\r\n", 0}, true},
      {"not installed", {"", 15007}, false},
      {"another channel", {"name: Microsoft-Windows-Sysmon/Operational2\r\n", 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer({{"wevtutil", c.gl}});
    // Sysmon is the first check, hence index 0.
    EXPECT_EQ(run().at(0).OK, c.ok);
  }
}

TEST_F(HealthTest, TranslatedSettingsAreLoggedOncePerLog) {
  answer({{"auditpol", platform::ToolOutput{Fixture("auditpol/spanish_cp850.csv"), 0}}});
  HealthLog log;
  log.write = [this](const std::string& line) { lines_.push_back(line); };
  // Both calls share one log, which is what keeps the second from repeating the line. Each returns
  // just the three fixed checks.
  EXPECT_EQ(Health(os_, CancelToken(), log).size(), 3u);
  EXPECT_EQ(Health(os_, CancelToken(), log).size(), 3u);
  EXPECT_THAT(lines_,
              ElementsAre("tarn: auditpol: settings not in English; audit checks left out\n"));
}

// The dots in a check id become levels of the document, while the list of missing items uses
// display names in check order.
TEST(HealthDoc, NestsCheckIDsAndListsGapsInOrder) {
  FakePlatform os;
  os.tool_handler = [](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    if (run.argv[0] == "auditpol") return platform::ToolOutput{Fixture("auditpol/english.csv"), 0};
    return platform::ToolOutput{"", 0};
  };
  HealthLog log;
  telemetry::Doc d = health::Doc(Health(os, CancelToken(), log), {});
  EXPECT_EQ(*d.Get("tarn.telemetry.checks.windows.audit.logon"), telemetry::Value(true));
  EXPECT_EQ(*d.Get("tarn.telemetry.checks.windows.sysmon"), telemetry::Value(false));
  // Six is three fixed checks, failing for want of registry values and wevtutil output, plus the
  // three that the English report fails.
  EXPECT_EQ(*d.Get("tarn.telemetry.gaps"), telemetry::Value(6));
  EXPECT_EQ(
      *d.Get("tarn.telemetry.missing"),
      telemetry::Value(telemetry::StringList{
          "Sysmon", "Command line in process creation events", "PowerShell script block logging",
          "Audit Process Creation", "Audit Other Object Access Events", "Audit Special Logon"}));
}

}  // namespace
}  // namespace tarn::winevents
