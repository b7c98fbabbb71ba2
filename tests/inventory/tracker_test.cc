/*
 * Feeds hand-built snapshots to the inventory tracker at chosen times and compares the documents
 * it returns with short text lines. Run works out the documents for a snapshot and Commit makes
 * that pass the new baseline, so a pass without Commit has to be reported again. The time is an
 * argument, which lets the tests cross the 24-hour listing boundary without waiting. Trackers
 * built by the fixture share one temporary directory, so loading a second one acts as a restart
 * that reads what the first one committed. Damaged state files are written by hand to check what
 * survives and what starts over.
 */
#include "inventory/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tarn::inventory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A whole second, which is why the first-run test can expect last_full to read exactly
// 2026-01-01T00:00:00Z. Changing this value breaks that text.
const SystemTime kT0 = SystemTime(std::chrono::seconds(1767225600));  // 2026-01-01

// The name alone is the key, so two calls with the same name and different modes describe one item
// that changed. The description is derived from the name and therefore stays equal across such a
// change.
Item service(const std::string& name, const std::string& mode, const std::string& state = "running") {
  Item it;
  it.Kind = "service";
  it.Key = name;
  it.fields = {{"service.name", name},
               {"service.state", state},
               {"tarn.service.start_type", mode},
               {"tarn.service.description", name + " service"}};
  return it;
}

// The version is left out of the key, so two versions of one package count as the same item. The
// duplicate-key scenario depends on this.
Item package(const std::string& name, const std::string& version) {
  Item it;
  it.Kind = "package";
  it.Key = name;
  it.fields = {{"package.name", name}, {"package.version", version}};
  return it;
}

// The key is constant, so a new kernel version shows up as one change rather than as a removal and
// an addition.
Item kernel(const std::string& k) {
  Item it;
  it.Kind = "kernel";
  it.Key = "kernel";
  it.fields = {{"host.os.kernel", k}};
  return it;
}

// "<dataset> <action> <message>" of each document, for compact expectations.
std::vector<std::string> summary(const std::vector<telemetry::Doc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    std::string s = d.String("event.dataset");
    // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about " | " + text.
    if (!d.String("event.action").empty()) s.append(" ").append(d.String("event.action"));
    if (!d.String("message").empty()) s.append(" | ").append(d.String("message"));
    if (d.String("event.dataset") != "tarn.inventory.change") {
      for (const char* f : {"package.name", "service.name", "user.name", "host.os.kernel", "server.ip"}) {
        if (!d.String(f).empty()) s.append(" ").append(d.String(f));
      }
    }
    out.push_back(s);
  }
  return out;
}

class TrackerTest : public ::testing::Test {
 protected:
  Tracker load() {
    // Drops messages of earlier loads, so that a test can count exactly what this load logged.
    logs_.clear();
    // The callback captures the fixture, so the returned tracker must not outlive the test that
    // called load().
    return Tracker::NewTracker(dir_.str(), [this](std::string_view l) { logs_.emplace_back(l); });
  }
  // Returns the documents even if the commit fails. The check is an EXPECT because the ASSERT
  // macros return without a value and cannot be used in a function that returns one.
  std::vector<telemetry::Doc> pass(Tracker& t, const Snapshot& s, SystemTime now, bool commit = true) {
    auto docs = t.Run(s, now);
    if (commit) {
      auto st = t.Commit();
      EXPECT_TRUE(st) << st.error().Message();
    }
    return docs;
  }
  std::string file(const std::string& name = "inventory.json") { return dir_.File(name); }

  testing::TempDir dir_;
  std::vector<std::string> logs_;
};

TEST(Fingerprint, GoldenPortItem) {
  Item it = portItem("tcp", "0.0.0.0", 445, "System", 4);
  EXPECT_EQ(it.Key, "tcp/0.0.0.0:445/System");
  // Pins the exact hash. Fingerprints are stored in the state file and compared after a restart,
  // so a different algorithm or field encoding would make unchanged items look changed.
  EXPECT_EQ(fingerprint(it), "89fa5ff1e062c1de");
  // An empty process name and pid 0 mean unknown: the fields are left out instead of being stored
  // empty. The key keeps its trailing slash, and "::" followed by ":5353" gives the three colons.
  Item anon = portItem("udp", "::", 5353, "", 0);
  EXPECT_EQ(anon.Key, "udp/:::5353/");
  EXPECT_EQ(anon.fields.count("process.name"), 0u);
  EXPECT_EQ(anon.fields.count("process.pid"), 0u);
}

TEST_F(TrackerTest, FirstRunListsEverythingAndWritesTheBaseline) {
  Tracker t = load();
  Snapshot s{{"service", {service("Spooler", "auto")}},
             {"package", {package("7-Zip", "23.01"), package("Git", "2.44")}},
             {"kernel", {kernel("22631.4170")}}};
  auto docs = pass(t, s, kT0);
  // The tracker puts kinds in an order of its own: package, service, kernel. That is neither the
  // order written in the snapshot above nor alphabetical.
  EXPECT_THAT(summary(docs),
              ElementsAre("tarn.inventory.package 7-Zip", "tarn.inventory.package Git",
                          "tarn.inventory.service Spooler", "tarn.inventory.kernel 22631.4170"));
  EXPECT_EQ(docs[0].String("event.kind"), "state");
  auto text = platform::ReadFile(file());
  ASSERT_TRUE(text);
  // Fixes the start of the file: the time comes first, then the items with their kinds sorted, so
  // kernel precedes package and service.
  EXPECT_TRUE(text->starts_with("{\"last_full\":\"2026-01-01T00:00:00Z\",\"items\":{\"kernel\":"));
  // The temporary file used for the write must be gone once the commit has returned.
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  // A missing state file is an ordinary first run and is not logged as a problem.
  EXPECT_THAT(logs_, IsEmpty());
}

TEST_F(TrackerTest, ChangesAfterARestart) {
  {
    // The inner scope destroys this tracker before the next one loads, so nothing but the file can
    // carry the baseline over.
    Tracker t = load();
    pass(t, {{"service", {service("Spooler", "auto"), service("WinRM", "manual")}},
             {"package", {package("7-Zip", "23.01"), package("Old", "1")}},
             {"port", {portItem("tcp", "0.0.0.0", 445, "System", 4)}},
             {"kernel", {kernel("22631.4170")}}},
         kT0);
  }
  Tracker t = load();  // the state comes back from the file
  // One hour later is well inside the 24 hours, so no full listing mixes with the differences.
  // WinRM, 7-Zip and the listener on 445 are unchanged and give no document.
  auto docs = pass(t,
                   {{"service", {service("Spooler", "manual"), service("WinRM", "manual")}},
                    {"package", {package("7-Zip", "23.01"), package("New", "2")}},
                    {"port",
                     {portItem("tcp", "0.0.0.0", 445, "System", 4),
                      portItem("tcp", "0.0.0.0", 8080, "java", 900)}},
                    {"kernel", {kernel("22631.4317")}}},
                   kT0 + 1h);
  EXPECT_THAT(summary(docs),
              ElementsAre("tarn.inventory.change package-installed | package-installed: New",
                          "tarn.inventory.change package-removed | package-removed: Old",
                          "tarn.inventory.change service-changed | service-changed: Spooler",
                          "tarn.inventory.change port-opened | port-opened: tcp/0.0.0.0:8080/java",
                          "tarn.inventory.change kernel-changed | kernel-changed: kernel"));
  // Index 2 follows from the order checked above: the two package documents come first, then the
  // Spooler change from auto to manual. New values keep their field names, and old ones sit under
  // tarn.change.previous.
  const auto& changed = docs[2];
  EXPECT_EQ(changed.String("event.type"), "change");
  EXPECT_EQ(changed.String("event.category"), "configuration");
  EXPECT_EQ(changed.String("tarn.service.start_type"), "manual");
  EXPECT_EQ(changed.String("tarn.change.previous.tarn.service.start_type"), "auto");
  EXPECT_EQ(docs[0].String("event.type"), "installation");
  EXPECT_EQ(docs[1].String("event.type"), "deletion");
  EXPECT_EQ(docs[1].String("package.version"), "1");  // the last known fields
  EXPECT_EQ(docs[3].String("event.type"), "creation");
  // The port must stay a 64-bit integer in the document; the text "8080" would not compare equal.
  EXPECT_EQ(*docs[3].Get("server.port"), telemetry::Value(int64_t{8080}));
  EXPECT_EQ(docs[4].String("event.category"), "host");
  EXPECT_EQ(docs[4].String("event.type"), "change");
}

TEST_F(TrackerTest, Scenarios) {
  // The baseline most scenarios start from. The steps reuse its parts through at(), so an
  // unchanged kind is identical down to each field.
  const Snapshot base{{"service", {service("Spooler", "auto")}},
                      {"port", {portItem("tcp", "0.0.0.0", 445, "System", 4)}}};
  // One pass: the snapshot, its offset from kT0, whether the pass is committed, and the expected
  // summary lines in order.
  struct Step {
    Snapshot snap;
    std::chrono::seconds at;
    bool commit;
    std::vector<std::string> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The process and pid do not appear in a listing summary, so this same line stands for the port
  // item whatever process holds it.
  const std::string full445 = "tarn.inventory.port 0.0.0.0";
  const std::string fullSpooler = "tarn.inventory.service Spooler";
  // A kind missing from a snapshot means it could not be read, so its items are kept and not
  // reported as removed. In the boundary case the pass at 86399 s gives nothing, the one at 86400
  // s lists everything and restarts the day, so 86401 s is quiet again. In the late-kind case
  // services are listed at 3600 s, yet the next full listing still falls at 86400 s, counted from
  // the first pass. A stored listing ten days ahead is replaced by the one at 3600 s.
  const Case cases[] = {
      {"nothing changed: no documents",
       {{base, 0s, true, {fullSpooler, full445}}, {base, 3600s, true, {}}}},
      {"24 h boundary: just before, nothing; at 24 h, the full listing",
       {{base, 0s, true, {fullSpooler, full445}},
        {base, 86399s, true, {}},
        {base, 86400s, true, {fullSpooler, full445}},
        {base, 86401s, true, {}}}},
      {"a failed kind never reports removals",
       {{base, 0s, true, {fullSpooler, full445}},
        {Snapshot{{"port", base.at("port")}}, 60s, true, {}},
        {base, 120s, true, {}}}},
      {"restarted process on the same port: port-changed",
       {{base, 0s, true, {fullSpooler, full445}},
        {Snapshot{{"service", base.at("service")},
                  {"port", {portItem("tcp", "0.0.0.0", 445, "System", 8)}}},
         60s, true, {"tarn.inventory.change port-changed | port-changed: tcp/0.0.0.0:445/System"}}}},
      {"uncommitted pass is reported again",
       {{base, 0s, true, {fullSpooler, full445}},
        {Snapshot{{"service", {service("Spooler", "disabled")}}, {"port", base.at("port")}}, 60s,
         false, {"tarn.inventory.change service-changed | service-changed: Spooler"}},
        {Snapshot{{"service", {service("Spooler", "disabled")}}, {"port", base.at("port")}}, 120s,
         true, {"tarn.inventory.change service-changed | service-changed: Spooler"}},
        {Snapshot{{"service", {service("Spooler", "disabled")}}, {"port", base.at("port")}}, 180s,
         true, {}}}},
      {"uncommitted first run stays a first run",
       {{base, 0s, false, {fullSpooler, full445}}, {base, 60s, true, {fullSpooler, full445}}}},
      {"a kind first seen later is listed at once, without moving the daily listing",
       {{Snapshot{{"port", base.at("port")}}, 0s, true, {full445}},
        {base, 3600s, true, {fullSpooler}},
        {base, 7200s, true, {}},
        {base, 86400s, true, {fullSpooler, full445}}}},
      {"a listing dated in the future is due",
       {{base, 86400s * 10, true, {fullSpooler, full445}},
        {base, 3600s, true, {fullSpooler, full445}},
        {base, 7200s, true, {}}}},
      {"duplicate keys: the last one is tracked, both are listed",
       {{Snapshot{{"package", {package("Dup", "1"), package("Dup", "2")}}}, 0s, true,
         {"tarn.inventory.package Dup", "tarn.inventory.package Dup"}},
        {Snapshot{{"package", {package("Dup", "2")}}}, 60s, true, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and tracker per scenario, so that no baseline leaks from one case into the
    // next.
    testing::TempDir dir;
    Tracker t = Tracker::NewTracker(dir.str());
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      auto docs = t.Run(s.snap, kT0 + s.at);
      EXPECT_EQ(summary(docs), s.want);
      if (s.commit) {
        // Fatal on purpose: later steps build on this commit, and their mismatches would only hide
        // the cause.
        ASSERT_TRUE(t.Commit());
      }
    }
  }
}

TEST_F(TrackerTest, UndecodableStoredFieldsGiveNoPreviousFields) {
  Tracker t = load();
  pass(t, {{"service", {service("Spooler", "auto"), service("Gone", "auto")}}}, kT0);
  State st = t.state();
  // Only the stored field texts are damaged, one as broken JSON and one as JSON that is not an
  // object. The fingerprints stay intact, so the file still loads and the differences are still
  // found.
  st.fields["service"]["Spooler"] = "{not json";
  st.fields["service"]["Gone"] = "[1]";
  ASSERT_TRUE(platform::WriteFileAtomic(file(), encodeState(st)));
  Tracker again = load();
  // Spooler has a new mode and Gone is missing from a kind that was read, which gives one change
  // and one removal.
  auto docs = pass(again, {{"service", {service("Spooler", "manual")}}}, kT0 + 60s);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("event.action"), "service-changed");
  // The old values cannot be recovered, so the whole previous object is absent rather than empty.
  EXPECT_EQ(docs[0].Get("tarn.change.previous"), nullptr);
  EXPECT_EQ(docs[1].String("event.action"), "service-removed");
  // The name comes from the item key, which does not depend on the damaged fields.
  EXPECT_EQ(docs[1].String("message"), "service-removed: Gone");
}

TEST_F(TrackerTest, UnreadableStateStartsANewBaseline) {
  const char* good = R"({"last_full":"2026-01-01T00:00:00Z","items":{"service":{"Spooler":"0123456789abcdef"}},"fields":{"service":{"Spooler":"{}"}}})";
  // Proves that the undamaged text decodes, so the cases below fail because of their own defect
  // and not because of a mistake in the sample.
  ASSERT_TRUE(decodeState(good)) << decodeState(good).error().Message();
  struct Case {
    const char* name;
    std::string text;
  };
  // The truncated case keeps 60 characters and stops inside the key "Spooler". The short
  // fingerprint has 8 hex digits where the good one has 16.
  const Case cases[] = {
      {"truncated json", std::string(good).substr(0, 60)},
      {"empty file", ""},
      {"wrong types", R"({"last_full":"2026-01-01T00:00:00Z","items":{"service":["x"]},"fields":{}})"},
      {"items not text", R"({"last_full":"2026-01-01T00:00:00Z","items":{"service":{"a":1}},"fields":{}})"},
      {"unparseable last_full", R"({"last_full":"yesterday","items":{},"fields":{}})"},
      {"short fingerprint", R"({"last_full":"2026-01-01T00:00:00Z","items":{"service":{"Spooler":"0123abcd"}},"fields":{}})"},
      {"missing fields", R"({"last_full":"2026-01-01T00:00:00Z","items":{}})"},
      {"not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy kept by the previous case. Otherwise the check below could pass on an old
    // file.
    std::filesystem::remove(file() + ".corrupt");
    ASSERT_TRUE(platform::WriteFile(file(), c.text));
    Tracker t = load();
    ASSERT_EQ(logs_.size(), 1u);
    // The start and end of the message are fixed while the reason between the parentheses may vary
    // by case.
    EXPECT_TRUE(logs_[0].starts_with("tarn: inventory: state unreadable ("));
    EXPECT_TRUE(logs_[0].ends_with("); starting a new baseline\n")) << logs_[0];
    auto kept = platform::ReadFile(file() + ".corrupt");
    ASSERT_TRUE(kept);
    // The damaged content is set aside byte for byte, even when it is empty, so it can still be
    // examined after the new baseline overwrites the state file.
    EXPECT_EQ(*kept, c.text);
    // A first run: a full listing and no change documents, then diffs resume.
    auto docs = pass(t, {{"service", {service("Spooler", "manual")}}}, kT0 + 60s);
    EXPECT_THAT(summary(docs), ElementsAre("tarn.inventory.service Spooler"));
    auto next = pass(t, {{"service", {service("Spooler", "auto")}}}, kT0 + 120s);
    EXPECT_THAT(summary(next),
                ElementsAre("tarn.inventory.change service-changed | service-changed: Spooler"));
  }
}

TEST_F(TrackerTest, StateRoundTripsThroughTheFile) {
  Tracker t = load();
  // Covers what a text format loses easily: a kind without items, a name with quotes and a
  // non-ASCII letter, and a time with nanoseconds.
  pass(t, {{"user", {}}, {"package", {package("Büro \"Suite\"", "1")}}}, kT0 + 123456789ns);
  Tracker again = load();
  EXPECT_THAT(logs_, IsEmpty());
  EXPECT_TRUE(again.state().hasItems);
  // Compared with the first tracker's own value rather than a constant, so memory and file must
  // agree on the precision that is kept.
  EXPECT_EQ(again.state().lastFull, t.state().lastFull);
  EXPECT_EQ(again.state().items, t.state().items);
  EXPECT_EQ(again.state().fields, t.state().fields);
  // at() throws if the kind is absent, so this also shows that an empty kind is written out and
  // not dropped.
  EXPECT_EQ(again.state().items.at("user").size(), 0u);
  // An empty kind is known: a user appearing later is an addition.
  auto docs = pass(again, {{"user", {Item{"user", "bob", {{"user.name", std::string("bob")}}}}}},
                   kT0 + 1h);
  EXPECT_THAT(summary(docs), ElementsAre("tarn.inventory.change user-added | user-added: bob"));
}

}  // namespace
}  // namespace tarn::inventory
