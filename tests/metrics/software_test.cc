/*
 * Tests the two sources of the installed software list. On the Windows side a fake platform
 * returns canned PowerShell output, and the tests check the decoding, the limit and the exact
 * command line. On the Debian side a fixture builds a small dpkg database in a temporary
 * directory, including journal updates and file lists, and softwareDpkg reads it from there. In
 * both, a source that cannot be read has to yield an error, never an empty list.
 */
#include "metrics/software.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sysfs.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::metrics {
namespace {

using ::testing::ElementsAre;

// Builds a JSON array with the nameless entries first, then App 0 to App n-1 with versions 1.0 to
// 1.(n-1). Each nameless entry ends in a comma, so n must be at least 1 when nameless is positive.
std::string entries(int n, int nameless) {
  std::string s = "[";
  for (int i = 0; i < nameless; ++i) s += "{\"DisplayName\":null,\"DisplayVersion\":\"0\"},";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += "{\"DisplayName\":\"App " + std::to_string(i) + "\",\"DisplayVersion\":\"1." +
         std::to_string(i) + "\",\"Publisher\":\"Acme\",\"InstallDate\":\"20240101\"}";
  }
  return s + "]";
}

// A limit of 0 means no limit. Entries without a name are dropped before counting: with two
// nameless ones, three apps and a limit of 2, the result is App 0 and App 1, whereas counting
// first would leave nothing. A date that is null, empty or impossible becomes an empty string and
// the entry is kept. "2024-1-5" has eight characters, so a length check alone would let it
// through.
TEST(SoftwareWindows, DecodesPowerShellOutput) {
  struct Case {
    const char* name;
    std::string out;
    int exit = 0;
    int limit = 0;
    size_t count;
    SoftwareInfo first;
  };
  const Case cases[] = {
      {"bare object",
       R"({"DisplayName":"7-Zip 23.01","DisplayVersion":"23.01","Publisher":"Igor Pavlov","InstallDate":"20240229"})",
       0, 0, 1, {"7-Zip 23.01", "23.01", "Igor Pavlov", "2024-02-29"}},
      {"null publisher and date",
       R"([{"DisplayName":"Tool","DisplayVersion":"1","Publisher":null,"InstallDate":null}])", 0, 0,
       1, {"Tool", "1", "", ""}},
      {"no such day", R"([{"DisplayName":"A","InstallDate":"20230229"}])", 0, 0, 1, {"A", "", "", ""}},
      {"short date", R"([{"DisplayName":"A","InstallDate":"2024-1-5"}])", 0, 0, 1, {"A", "", "", ""}},
      {"empty date", R"([{"DisplayName":"A","InstallDate":""}])", 0, 0, 1, {"A", "", "", ""}},
      {"nameless entries skipped before the limit", entries(3, 2), 0, 2, 2,
       {"App 0", "1.0", "Acme", "2024-01-01"}},
      {"800 with limit 500", entries(800, 0), 0, 500, 500, {"App 0", "1.0", "Acme", "2024-01-01"}},
      {"800 with limit 0", entries(800, 0), 0, 0, 800, {"App 0", "1.0", "Acme", "2024-01-01"}},
      {"byte-order mark", "\xEF\xBB\xBF[{\"DisplayName\":\"A\"}]", 0, 0, 1, {"A", "", "", ""}},
      {"non-ascii name", R"([{"DisplayName":"Büro Suite","DisplayVersion":"2"}])", 0, 0, 1,
       {"Büro Suite", "2", "", ""}},
      {"empty output", "  \r\n", 0, 0, 0, {}},
      {"exit 1 with whole json", R"([{"DisplayName":"A"}])", 1, 0, 1, {"A", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform os;
    os.tools["powershell"] = platform::ToolOutput{c.out, c.exit};
    auto got = softwareWindows(os, c.limit, {});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(got->front(), c.first);
    }
    // One run per call, with a limit of 120 seconds.
    ASSERT_EQ(os.tool_runs.size(), 1u);
    const auto& run = os.tool_runs[0];
    EXPECT_EQ(run.limit, std::chrono::seconds(120));
    ASSERT_EQ(run.argv.size(), 5u);
    // The first four arguments are compared exactly; the fifth is the script, of which only the
    // start is checked. -NonInteractive keeps PowerShell from waiting for input that nobody can
    // give.
    EXPECT_THAT(std::vector<std::string>(run.argv.begin(), run.argv.begin() + 4),
                ElementsAre("powershell", "-NonInteractive", "-NoProfile", "-Command"));
    EXPECT_TRUE(run.argv[4].starts_with("[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);Get-ItemProperty"));
  }
}

// Covers a tool that did not run to its end and output that does not parse. Exit code 1 alone is
// not a failure, as the case with whole JSON above shows; here the text cannot be decoded.
TEST(SoftwareWindows, FailuresAreErrorsNotEmptyLists) {
  struct Case {
    const char* name;
    Result<platform::ToolOutput> answer;
  };
  const Case cases[] = {
      {"could not start", Fail(errc::kNotFound, "running powershell: not found")},
      {"timed out", Fail(errc::kTimedOut, "powershell: timed out after 120 s")},
      {"cancelled", Fail(errc::kCancelled, "powershell: cancelled")},
      {"not json", platform::ToolOutput{"Get-ItemProperty : access denied", 1}},
      {"truncated json", platform::ToolOutput{"[{\"DisplayName\":\"A\"", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform os;
    os.tools["powershell"] = c.answer;
    auto got = softwareWindows(os, 0, {});
    EXPECT_FALSE(got);
  }
}

// Shape and calendar are both checked. 2000 is a leap year because it is divisible by 400, while
// 1900 is not, so 29 February passes for the first only. Month 13, day 0, seven digits and a
// letter each give an empty string.
TEST(InstallDate, ChecksTheCalendar) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"20240229", "2024-02-29"}, {"20230229", ""}, {"20000229", "2000-02-29"},
                        {"19000229", ""},          {"20241231", "2024-12-31"}, {"20241301", ""},
                        {"20240100", ""},          {"2024011", ""},  {"2024010a", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(installDate(c.in), c.want);
  }
}

// A dpkg database: plain, Multi-Arch: same, a foreign architecture, config-files,
// half-configured, not-installed, continuation lines, and an update in the journal.
class DpkgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asks for a modification time only to learn whether the platform supports it. Where it does
    // not, the install dates could not be read, and the fixture skips.
    if (auto t = platform::ModTimeSeconds(dir_.str()); !t && t.error().Is(errc::kUnsupported)) {
      GTEST_SKIP() << "a Linux reader";
    }
    dpkg_ = dir_.path() / "var" / "lib" / "dpkg";
    std::filesystem::create_directories(dpkg_ / "updates");
    std::filesystem::create_directories(dpkg_ / "info");
    // Paragraphs are separated by blank lines, and a line that begins with a space continues the
    // field above it. Package curl stands last and with an older version, so both the sorting and
    // the journal show in the result.
    write("status", R"(Package: zlib1g
Status: install ok installed
Priority: required
Architecture: amd64
Multi-Arch: same
Version: 1:1.2.13.dfsg-1
Maintainer: Mark Brown <broonie@debian.org>
Description: compression library - runtime
 zlib is a library implementing the deflate compression method found
 in gzip and PKZIP.

Package: dpkg
Status: install ok installed
Architecture: amd64
Version: 1.21.22
Maintainer: Dpkg Developers <debian-dpkg@lists.debian.org>
Conffiles:
 /etc/dpkg/dpkg.cfg f4413ffb515f8f753624ae3bb365b81b

Package: libc6
Status: install ok installed
Architecture: i386
Multi-Arch: same
Version: 2.36-9
Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>

Package: wine32
Status: install ok installed
Architecture: i386
Version: 8.0~repack-4
Maintainer:  Debian Wine Party   <debian-wine@lists.debian.org>

Package: oldtool
Status: deinstall ok config-files
Architecture: amd64
Version: 0.9

Package: gone
Status: purge ok not-installed
Architecture: amd64

Package: halfway
Status: install reinstreq half-configured
Architecture: all
Version: 2.0
Maintainer: Someone

Package: curl
Status: install ok installed
Architecture: amd64
Version: 7.88.1-10
Maintainer: Alessandro Ghedini <ghedo@debian.org>
)");
    // Journal files override the status file in the order of their numbers. 0001 is written before
    // 0000 on purpose: applied in order of creation, the unpacked deb12u4 would win over deb12u5.
    // tmp.i has no numeric name and must be ignored, so junk may not appear in the list.
    write("updates/0001", "Package: curl\nStatus: install ok installed\nArchitecture: amd64\n"
                          "Version: 7.88.1-10+deb12u5\nMaintainer: Debian Curl Maintainers <curl@debian.org>\n");
    write("updates/0000", "Package: curl\nStatus: install ok unpacked\nArchitecture: amd64\n"
                          "Version: 7.88.1-10+deb12u4\n");
    write("updates/tmp.i", "Package: junk\nStatus: install ok installed\n");
    // The file list of a Multi-Arch: same package carries the architecture in its name, that of an
    // ordinary package does not. The reader has to pick the right form to find the install date.
    write("info/zlib1g:amd64.list", "/.\n");
    write("info/curl.list", "/.\n");
  }
  // Paths are relative to the dpkg directory, and the directories must already exist, which is why
  // SetUp creates them first.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(dpkg_ / rel, std::ios::binary) << text;
  }
  testing::TempDir dir_;
  std::filesystem::path dpkg_;
};

TEST_F(DpkgTest, ListsInstalledPackagesAsDpkgQueryNamesThem) {
  auto got = softwareDpkg(dir_.str(), 0);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& s : *got) names.push_back(s.Name + "=" + s.Version);
  // The architecture is added for a Multi-Arch: same package, even a native one such as zlib1g,
  // and for a foreign one such as wine32. Half-configured packages count as installed; oldtool,
  // with only its configuration left, and gone do not.
  EXPECT_THAT(names, ElementsAre("curl=7.88.1-10+deb12u5", "dpkg=1.21.22", "halfway=2.0",
                                 "libc6:i386=2.36-9", "wine32:i386=8.0~repack-4",
                                 "zlib1g:amd64=1:1.2.13.dfsg-1"));
  const SoftwareInfo& curl = (*got)[0];
  EXPECT_EQ(curl.Vendor, "Debian Curl Maintainers");
  auto mtime = platform::ModTimeSeconds((dpkg_ / "info" / "curl.list").string());
  ASSERT_TRUE(mtime);
  // dpkg keeps no install date, so the modification time of the package's file list serves
  // instead. The expected date is computed from the same file in local time, which keeps the test
  // independent of the time zone.
  EXPECT_EQ(curl.InstallDate, platform::LocalDate(*mtime));
  EXPECT_EQ((*got)[5].InstallDate, curl.InstallDate);  // zlib1g:amd64.list
  EXPECT_EQ((*got)[1].InstallDate, "");                // dpkg has no file list here
  // The vendor is the maintainer without the address in angle brackets and without surrounding
  // spaces. A maintainer with no address, like that of halfway, is taken whole.
  EXPECT_EQ((*got)[4].Vendor, "Debian Wine Party");
  EXPECT_EQ((*got)[2].Vendor, "Someone");

  auto limited = softwareDpkg(dir_.str(), 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
}

// The updates directory is still there, but without the status file the call reports an error
// instead of listing only what the journal holds.
TEST_F(DpkgTest, MissingDatabaseFails) {
  std::filesystem::remove(dpkg_ / "status");
  auto got = softwareDpkg(dir_.str(), 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errc::kNotFound)) << got.error().Message();
}

}  // namespace
}  // namespace tarn::metrics
