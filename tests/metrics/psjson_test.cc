/*
 * Pins down how PowerShell output becomes JSON that collectors can read. psJSON wraps a command,
 * runs it through the platform and returns the decoded list; the fake platform supplies the output
 * and records the call. The member readers then pull single values out of an entry and tolerate
 * loosely typed ones.
 */
#include "metrics/psjson.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace tarn::metrics {
namespace {

// ConvertTo-Json prints a bare object for a single result and nothing for none, so both forms are
// turned into a list here and callers can always iterate. A leading byte-order mark is dropped
// before parsing.
TEST(DecodePSJSON, AlwaysAList) {
  struct Case {
    const char* name;
    std::string in;
    size_t size;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"white space", " \r\n\t", 0},
      {"bare object", R"({"A":1})", 1},
      {"list", R"([{"A":1},{"A":2}])", 2},
      {"byte-order mark", "\xEF\xBB\xBF{\"A\":1}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePSJSON(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->is_array());
    EXPECT_EQ(got->size(), c.size);
  }
  // Unlike empty output, broken output is an error. The last input holds two complete values, so
  // text left over after the first one is refused too.
  for (const char* bad : {"{\"A\":", "not json", "[1,", "{} {}"}) {
    SCOPED_TRACE(bad);
    auto got = decodePSJSON(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errc::kInvalidArgument));
  }
}

TEST(PsJSON, RunsTheCommandWithItsLimitAndToken) {
  testing::FakePlatform os;
  os.tools["powershell"] = platform::ToolOutput{R"({"LoadPercentage":7})", 0};
  CancelSource cancel;
  auto got = psJSON(os, "Get-CimInstance Win32_Processor | Select-Object LoadPercentage",
                    std::chrono::seconds(60), cancel.Token());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(jsonInt((*got)[0], "LoadPercentage"), 7);
  ASSERT_EQ(os.tool_runs.size(), 1u);
  // The caller's command sits between a prefix, which selects UTF-8 output and silences progress
  // records, and a suffix that converts the result to JSON.
  EXPECT_EQ(os.tool_runs[0].argv.back(),
            "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);"
            "$ProgressPreference='SilentlyContinue'; Get-CimInstance Win32_Processor | "
            "Select-Object LoadPercentage | ConvertTo-Json -Compress -Depth 3");
  EXPECT_EQ(os.tool_runs[0].limit, std::chrono::seconds(60));
  // Cancelling after the run shows that the recorded token is tied to the caller's source and is
  // not a default one.
  cancel.Cancel();
  EXPECT_TRUE(os.tool_runs[0].cancel.Cancelled());
}

TEST(JsonMembers, ReadLeniently) {
  nlohmann::json j = nlohmann::json::parse(
      R"({"s":"x","n":12,"ns":"34","b":true,"one":1,"zero":0,"two":2,"nul":null})");
  EXPECT_EQ(jsonText(j, "s"), "x");
  EXPECT_EQ(jsonText(j, "n"), "12");
  EXPECT_EQ(jsonText(j, "nul"), "");
  EXPECT_EQ(jsonText(j, "missing"), "");
  EXPECT_EQ(jsonInt(j, "ns"), 34);
  // Text that is not a number gives no value, so callers can tell it from a real 0. In the same
  // way jsonBool accepts only 0 and 1 among these numbers.
  EXPECT_EQ(jsonInt(j, "s"), std::nullopt);
  EXPECT_EQ(jsonBool(j, "b"), true);
  EXPECT_EQ(jsonBool(j, "one"), true);
  EXPECT_EQ(jsonBool(j, "zero"), false);
  EXPECT_EQ(jsonBool(j, "two"), std::nullopt);
}

}  // namespace
}  // namespace tarn::metrics
