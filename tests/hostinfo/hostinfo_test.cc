/*
 * Checks how facts about a host become telemetry fields. A fake platform is filled with names,
 * registry values and interfaces, Fields turns them into one map, and the tests read it back;
 * osFields, addresses, domain and readReg are also called directly for their edge cases. A fact
 * that cannot be read is left out or empty and does not make the call fail. Two tests use the real
 * machine instead.
 */
#include "hostinfo/hostinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "support/fake_platform.h"

namespace tarn::hostinfo {
namespace {

using platform::NetInterface;
using telemetry::StringList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fake registry entries are keyed by path, backslash and value name, so a std::string lets the
// tests append with +.
const std::string kCv(kCurrentVersionKey);

std::vector<std::string> keys(const telemetry::HostFields& f) {
  std::vector<std::string> out;
  for (const auto& [k, v] : f) out.push_back(k);
  return out;
}

// The two markers keep a missing key apart from an empty string and from a value of another type,
// which a bare "" would blur.
std::string str(const telemetry::HostFields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return "<absent>";
  const std::string* s = it->second.As<std::string>();
  return s != nullptr ? *s : "<not a string>";
}

TEST(Fields, FullMachine) {
  testing::FakePlatform os;
  os.host_name = std::string("WS-Build01");
  os.dns_domain = std::string("corp.example.com");
  os.registry_strings[std::string(kCryptographyKey) + "\\MachineGuid"] = "3f2b-guid";
  os.registry_strings[kCv + "\\ProductName"] = "Windows 11 Pro";
  os.registry_strings[kCv + "\\DisplayVersion"] = "23H2";
  os.registry_strings[kCv + "\\CurrentBuild"] = "22631";
  os.registry_dwords[kCv + "\\UBR"] = 4170;
  os.interfaces = std::vector<NetInterface>{
      {"eth0", "00:1a:2b:3c:4d:5e", {"10.0.0.7", "fe80::1", "2001:db8::7"}, true, false},
  };

  // The name field is the host name in lower case, os.kernel joins build and UBR with a dot,
  // fe80::1 is dropped as link-local, and the MAC address comes out in upper case with hyphens.
  telemetry::HostFields f = Fields(os);
  EXPECT_EQ(str(f, "hostname"), "WS-Build01");
  EXPECT_EQ(str(f, "name"), "ws-build01");
  EXPECT_EQ(str(f, "id"), "3f2b-guid");
  EXPECT_EQ(str(f, "architecture"), "x86_64");
  EXPECT_EQ(str(f, "domain"), "corp.example.com");
  EXPECT_EQ(str(f, "os.type"), "windows");
  EXPECT_EQ(str(f, "os.family"), "windows");
  EXPECT_EQ(str(f, "os.platform"), "windows");
  EXPECT_EQ(str(f, "os.name"), "Windows 11 Pro");
  EXPECT_EQ(str(f, "os.version"), "23H2");
  EXPECT_EQ(str(f, "os.build"), "22631");
  EXPECT_EQ(str(f, "os.kernel"), "22631.4170");
  EXPECT_EQ(f.at("ip"), telemetry::Value(StringList{"10.0.0.7", "2001:db8::7"}));
  // A single address still makes a list, not plain text.
  EXPECT_EQ(f.at("mac"), telemetry::Value(StringList{"00-1A-2B-3C-4D-5E"}));
}

TEST(Fields, KernelReleaseWhereThePlatformReportsOne) {
  auto os = platform::MakeNativePlatform();
  auto release = os->KernelRelease();
  // The skip returns from the test, so release holds a value below. Where the platform reports a
  // kernel release, it is used as it stands.
  if (!release) GTEST_SKIP() << "no kernel release here: " << release.error().Message();
  telemetry::HostFields f = Fields(*os);
  EXPECT_EQ(str(f, "os.kernel"), *release);
  EXPECT_FALSE(release->empty());
}

TEST(Fields, BareMachineKeepsTheFixedKeys) {
  testing::FakePlatform os;
  os.host_name = Fail(errc::kUnavailable, "no name");
  os.dns_domain = Fail(errc::kUnavailable, "no domain");
  os.interfaces = Fail(errc::kUnavailable, "no interfaces");
  telemetry::HostFields f = Fields(os);
  // The match is exact, so a failed lookup or an empty registry must add no key. The hostname and
  // name keys stay even when empty.
  EXPECT_THAT(keys(f), UnorderedElementsAre("hostname", "name", "architecture", "os.type",
                                            "os.family", "os.platform"));
  EXPECT_EQ(str(f, "hostname"), "");
  EXPECT_EQ(str(f, "name"), "");
}

TEST(Fields, NoDomainKeyOutsideADomain) {
  testing::FakePlatform os;
  // Here the lookup succeeds with empty text, unlike the failed one above; both leave the key out.
  os.dns_domain = std::string();
  EXPECT_EQ(Fields(os).count("domain"), 0u);
  EXPECT_EQ(domain(os), "");
}

TEST(OsFields, KernelFromBuildAndUbr) {
  struct Case {
    const char* name;
    std::function<void(testing::FakePlatform&)> ubr;
    std::string kernel;
  };
  // UBR is taken as a number of either width or as text; without it the build stands alone, with
  // no trailing dot.
  const Case cases[] = {
      {"dword", [](auto& os) { os.registry_dwords[kCv + "\\UBR"] = 4170; }, "22631.4170"},
      {"qword", [](auto& os) { os.registry_qwords[kCv + "\\UBR"] = 4170; }, "22631.4170"},
      {"string", [](auto& os) { os.registry_strings[kCv + "\\UBR"] = "12"; }, "22631.12"},
      {"missing", [](auto&) {}, "22631"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform os;
    os.registry_strings[kCv + "\\CurrentBuild"] = "22631";
    c.ubr(os);
    auto f = osFields(os);
    EXPECT_EQ(f["kernel"], c.kernel);
    EXPECT_EQ(f["build"], "22631");
    EXPECT_EQ(f["type"], "windows");
  }
}

TEST(ReadReg, MissingValueIsEmpty) {
  testing::FakePlatform os;
  EXPECT_EQ(readReg(os, kCv, "ProductName"), "");
  // The largest 64-bit value shows that numbers print unsigned; as signed it would be -1.
  os.registry_qwords[kCv + "\\Big"] = 18446744073709551615ull;
  EXPECT_EQ(readReg(os, kCv, "Big"), "18446744073709551615");
}

// The IPv6 link-local block is fe80::/10, so febf::1 falls in it although it does not start with
// fe80. A skipped interface gives no MAC address either.
TEST(Addresses, SkipsDownLoopbackAndLinkLocal) {
  testing::FakePlatform os;
  os.interfaces = std::vector<NetInterface>{
      {"lo", "", {"127.0.0.1", "::1"}, true, true},
      {"down", "00:00:00:00:00:09", {"10.9.9.9"}, false, false},
      {"eth0",
       "aa:bb:cc:00:00:02",
       {"169.254.10.1", "fe80::abcd", "febf::1", "192.168.1.20"},
       true,
       false},
  };
  Addresses a = addresses(os);
  EXPECT_THAT(a.ip, ElementsAre("192.168.1.20"));
  EXPECT_THAT(a.mac, ElementsAre("AA-BB-CC-00-00-02"));
}

TEST(Addresses, OnlyLoopbackOrDownGivesNoKeys) {
  testing::FakePlatform os;
  os.interfaces = std::vector<NetInterface>{
      {"lo", "", {"127.0.0.1"}, true, true},
      {"eth0", "00:11:22:33:44:55", {"10.0.0.1"}, false, false},
  };
  auto f = Fields(os);
  EXPECT_EQ(f.count("ip"), 0u);
  EXPECT_EQ(f.count("mac"), 0u);
}

// Interfaces b and team share a MAC address, which is listed once; tunnel has none but still gives
// its IP address. Entries at the same index of the two lists need not belong together.
TEST(Addresses, DuplicateMacsOnceAndListsSortedIndependently) {
  testing::FakePlatform os;
  os.interfaces = std::vector<NetInterface>{
      {"b", "00:00:00:00:00:0b", {"10.0.0.2", "10.0.0.2"}, true, false},
      {"a", "00:00:00:00:00:0a", {"10.0.0.10"}, true, false},
      {"team", "00:00:00:00:00:0b", {"10.0.0.1"}, true, false},
      {"tunnel", "", {"2001:db8:0:0:1:0:0:1"}, true, false},
  };
  Addresses a = addresses(os);
  // Byte order, not numeric order; IP strings are not de-duplicated.
  EXPECT_THAT(a.ip,
              ElementsAre("10.0.0.1", "10.0.0.10", "10.0.0.2", "10.0.0.2", "2001:db8::1:0:0:1"));
  EXPECT_THAT(a.mac, ElementsAre("00-00-00-00-00-0A", "00-00-00-00-00-0B"));
}

TEST(Addresses, StandardTextForms) {
  struct Case {
    std::string in, want;  // want "" means skipped
  };
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longer run is compressed
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},    // equal runs: the first one
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
      {"2001:db8::5%12", "2001:db8::5"},
      {"10.1.2.3/24", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::ffff:127.0.0.1", ""},
      {"::1", ""},
      {"fe80::1", ""},
      {"169.254.0.1", ""},
      {"not-an-address", ""},
      {"1.2.3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    testing::FakePlatform os;
    os.interfaces = std::vector<NetInterface>{{"eth0", "", {c.in}, true, false}};
    Addresses a = addresses(os);
    if (c.want.empty()) {
      EXPECT_THAT(a.ip, IsEmpty());
    } else {
      EXPECT_THAT(a.ip, ElementsAre(c.want));
    }
  }
}

TEST(Fields, NativePlatformNamesTheHost) {
  auto os = platform::MakeNativePlatform();
  telemetry::HostFields f = Fields(*os);
  EXPECT_NE(str(f, "hostname"), "");
  EXPECT_EQ(str(f, "name"), AsciiLower(str(f, "hostname")));
  EXPECT_EQ(str(f, "architecture"), "x86_64");
  // A host with only loopback has no ip key, so the check applies just when it is there.
  if (auto it = f.find("ip"); it != f.end()) {
    for (const std::string& ip : *it->second.As<StringList>()) {
      EXPECT_NE(ip, "127.0.0.1");
      EXPECT_NE(ip, "::1");
    }
  }
}

}  // namespace
}  // namespace tarn::hostinfo
