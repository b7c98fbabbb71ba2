/*
 * Checks how plain facts become telemetry documents, without probing a machine. Each test hands
 * fixed facts and a fixed time to a builder, then reads the returned document back by dotted path.
 * The helpers make that time from an RFC 3339 string and fetch typed values, reporting a missing
 * or wrongly typed field under its path. One rule runs through the tests: an unknown fact leaves
 * its field out, while a known zero or false is still written. The tests share no state, so their
 * order does not matter.
 */
#include "agent/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

// The cast is explicit because the parsed instant may count in a finer tick than SystemTime, and
// chrono does not drop precision implicitly.
SystemTime at(std::string_view rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::time_point_cast<SystemTime::duration>(t->instant);
}

// Gives null for an absent path; the tests use it to prove that a field was left out, not written
// as empty or zero.
const telemetry::Value* field(const telemetry::Doc& d, std::string_view path) {
  return d.Get(path);
}

// Fails the test when the path is absent or holds another type, then returns -1 so the test can go
// on. No test here expects -1, so the caller's comparison fails too.
int64_t integer(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  const int64_t* i = v != nullptr ? v->As<int64_t>() : nullptr;
  EXPECT_NE(i, nullptr) << path;
  return i != nullptr ? *i : -1;
}

// A missing or wrongly typed field also yields false, which an EXPECT_FALSE in the caller would
// accept. The EXPECT_NE is what tells a written false from an absent one.
bool boolean(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  const bool* b = v != nullptr ? v->As<bool>() : nullptr;
  EXPECT_NE(b, nullptr) << path;
  return b != nullptr && *b;
}

// The six counters have different values, so two fields swapped in the builder would show up here.
TEST(HeartbeatDoc, CarriesTheFiguresAndTheRuntime) {
  HeartbeatStats s{.SpoolBytes = 1234,
                   .Dropped = 7,
                   .DroppedInterval = 3,
                   .Rejected = 2,
                   .SendErrors = 5,
                   .CollectorErrors = 1,
                   .LastSuccess = std::nullopt};
  telemetry::Doc d = heartbeatDoc(s, at("2025-03-01T10:00:00.75Z"));
  EXPECT_EQ(d.String("event.kind"), "metric");
  EXPECT_EQ(d.String("event.dataset"), "tarn.agent");
  EXPECT_EQ(d.String("@timestamp"), "2025-03-01T10:00:00.75Z");
  EXPECT_EQ(integer(d, "tarn.agent.spool.bytes"), 1234);
  EXPECT_EQ(integer(d, "tarn.agent.spool.dropped"), 7);
  EXPECT_EQ(integer(d, "tarn.agent.spool.dropped_interval"), 3);
  EXPECT_EQ(integer(d, "tarn.agent.rejected"), 2);
  EXPECT_EQ(integer(d, "tarn.agent.send_errors"), 5);
  EXPECT_EQ(integer(d, "tarn.agent.collector_errors"), 1);
  // Matches a substring, so the rest of the text may vary, but the runtime text has to name
  // libstdc++.
  EXPECT_THAT(d.String(kRuntimeField), ::testing::HasSubstr("libstdc++"));
  // Before any accepted batch there is no last-success time.
  EXPECT_EQ(field(d, "tarn.agent.last_success"), nullptr);
  EXPECT_EQ(field(d, "tarn.agent.last_success_age_seconds"), nullptr);
}

// The two times are 29.6 s apart, which gives 29. Had the age been taken from the written time,
// 09:59:30, the gap would be 30.5 s and the result 30, so the age must come from the time before
// it is shortened.
TEST(HeartbeatDoc, LastSuccessInWholeSecondsAndTruncatedAge) {
  HeartbeatStats s;
  s.LastSuccess = at("2025-03-01T09:59:30.9Z");
  telemetry::Doc d = heartbeatDoc(s, at("2025-03-01T10:00:00.5Z"));
  EXPECT_EQ(d.String("tarn.agent.last_success"), "2025-03-01T09:59:30Z");
  EXPECT_EQ(integer(d, "tarn.agent.last_success_age_seconds"), 29);  // 29.6 s, cut off
  // Zero counters are written, not left out.
  EXPECT_EQ(integer(d, "tarn.agent.spool.dropped_interval"), 0);
}

// Uptime goes in as seconds and comes out as milliseconds: 3600 becomes 3600000.
TEST(UptimeDoc, BootTimeOnlyWhenKnown) {
  SystemTime now = at("2025-03-01T10:00:00Z");
  telemetry::Doc d = uptimeDocFrom(3600, at("2025-03-01T09:00:00.4Z"), now);
  EXPECT_EQ(d.String("event.dataset"), "tarn.system.uptime");
  EXPECT_EQ(integer(d, "system.uptime.duration.ms"), 3600000);
  EXPECT_EQ(d.String("tarn.host.boot_time"), "2025-03-01T09:00:00Z");

  // The builder must not work out a boot time as now minus uptime: when none is given the field
  // stays absent. An uptime of 0 is still written.
  telemetry::Doc unknown = uptimeDocFrom(0, std::nullopt, now);
  EXPECT_EQ(integer(unknown, "system.uptime.duration.ms"), 0);
  EXPECT_EQ(field(unknown, "tarn.host.boot_time"), nullptr);
}

TEST(TemperatureDoc, NoValueNoDocument) {
  SystemTime now = at("2025-03-01T10:00:00Z");
  EXPECT_FALSE(temperatureDocFrom(std::nullopt, now));
  auto d = temperatureDocFrom(41.5, now);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->String("event.dataset"), "tarn.system.temperature");
  // 41.5 has an exact binary form, so the comparison needs no tolerance.
  EXPECT_EQ(*d->Get("tarn.hardware.temperature_c"), telemetry::Value(41.5));
}

TEST(PostureDoc, FieldsOfEachProbeThatAnswered) {
  SystemTime now = at("2025-03-01T10:00:00Z");
  telemetry::Doc d = postureDocFrom(PatchInfo{"2025-02-11", 3}, FirewallInfo{true, ""},
                                    AntivirusInfo{true, "Defender", true, false, "2025-02-28"},
                                    EncryptionInfo{false, "BitLocker", "C:"}, now);
  EXPECT_EQ(d.String("event.kind"), "state");
  EXPECT_EQ(d.String("event.dataset"), "tarn.posture");
  EXPECT_EQ(d.String("tarn.posture.patch.last_date"), "2025-02-11");
  EXPECT_EQ(integer(d, "tarn.posture.patch.pending_updates"), 3);
  EXPECT_TRUE(boolean(d, "tarn.posture.firewall.enabled"));
  EXPECT_EQ(field(d, "tarn.posture.firewall.provider"), nullptr);  // empty strings are left out
  EXPECT_TRUE(boolean(d, "tarn.posture.antivirus.installed"));
  EXPECT_EQ(d.String("tarn.posture.antivirus.name"), "Defender");
  EXPECT_TRUE(boolean(d, "tarn.posture.antivirus.enabled"));
  EXPECT_FALSE(boolean(d, "tarn.posture.antivirus.real_time"));
  EXPECT_EQ(d.String("tarn.posture.antivirus.signatures_date"), "2025-02-28");
  EXPECT_FALSE(boolean(d, "tarn.posture.disk_encryption.enabled"));
  EXPECT_EQ(d.String("tarn.posture.disk_encryption.provider"), "BitLocker");
  EXPECT_EQ(d.String("tarn.posture.disk_encryption.volume"), "C:");

  // Comparing whole documents proves that absent probes add nothing, neither false flags nor empty
  // strings, to what telemetry::New sets.
  telemetry::Doc bare = postureDocFrom(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now);
  EXPECT_EQ(bare, telemetry::New("state", "tarn.posture", now));
}

// Healthy is a case-sensitive match, so "OK" and "pred fail" both give false. The health text
// itself is passed on unchanged.
TEST(DriveHealthDocs, OnlyLowerCaseOkIsHealthy) {
  SystemTime now = at("2025-03-01T10:00:00Z");
  auto docs = driveHealthDocsFrom({{"\\\\.\\PHYSICALDRIVE0", "Samsung SSD", "ok"},
                                   {"\\\\.\\PHYSICALDRIVE1", "WD Blue", "OK"},
                                   {"\\\\.\\PHYSICALDRIVE2", "", "pred fail"}},
                                  now);
  // The size is asserted first because the indexing below would otherwise read past the end.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].String("event.dataset"), "tarn.system.drive");
  EXPECT_EQ(docs[0].String("tarn.drive.device"), "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(docs[0].String("tarn.drive.model"), "Samsung SSD");
  EXPECT_EQ(docs[0].String("tarn.drive.health"), "ok");
  EXPECT_TRUE(boolean(docs[0], "tarn.drive.healthy"));
  EXPECT_EQ(docs[1].String("tarn.drive.health"), "OK");
  EXPECT_FALSE(boolean(docs[1], "tarn.drive.healthy"));
  EXPECT_FALSE(boolean(docs[2], "tarn.drive.healthy"));
  EXPECT_EQ(field(docs[2], "tarn.drive.model"), nullptr);
  EXPECT_TRUE(driveHealthDocsFrom({}, now).empty());
}

}  // namespace
}  // namespace tarn::agent
