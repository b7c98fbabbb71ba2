/*
 * Tests how Collector polls Windows event logs, with wevtutil replaced by a scripted set of
 * channels. FakeLogs answers the two queries the collector makes, the newest record and the
 * records after a given id, and the fixture plugs it into FakePlatform. Checkpoints live in real
 * files in a temporary directory, one per channel, each holding the id of the last record passed
 * as decimal text. A typical test fills the logs, sets a checkpoint, polls, and then compares the
 * documents the sink received with the checkpoint stored.
 */
#include "winevents/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "winevents/testdata.h"

namespace tarn::winevents {
namespace {

using tarn::testing::FakePlatform;
using tarn::testing::TempDir;
using ::testing::ElementsAre;

// One event as wevtutil prints it.
std::string eventXML(std::string_view channel, uint64_t record, std::string_view eventID = "4624",
                     std::string_view time = "2024-05-01T10:00:00.0000000Z") {
  // The event carries no line break of its own; Answer adds one after each record. Arguments are
  // inserted without escaping, so they must already be valid XML text.
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='P' Guid='{00000000-0000-0000-0000-000000000001}'/><EventID>" +
         std::string(eventID) + "</EventID><Level>4</Level><TimeCreated SystemTime='" +
         std::string(time) + "'/><EventRecordID>" + std::to_string(record) +
         "</EventRecordID><Channel>" + std::string(channel) +
         "</Channel><Computer>WS01</Computer></System><EventData><Data Name='TargetUserName'>"
         "alice</Data></EventData></Event>";
}

// The event logs of a scripted machine, answering wevtutil the way the real tool does.
struct FakeLogs {
  struct Record {
    // Answer selects by this id and never looks into the XML, so a test can store text that is
    // broken or disagrees with it.
    uint64_t id;
    std::string xml;
  };
  std::map<std::string, std::vector<Record>> channels;  // a channel that is absent does not exist
  std::map<std::string, Result<platform::ToolOutput>> failures;  // channel -> forced answer

  // Records must be added in ascending order, since Answer takes the last one as the newest.
  void Add(const std::string& channel, uint64_t id, std::string_view eventID = "4624") {
    channels[channel].push_back({id, eventXML(channel, id, eventID)});
  }
  // Both ends are included: 1 to 10 adds ten records.
  void AddRange(const std::string& channel, uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id) Add(channel, id);
  }

  // Accepts only the exact argument lists expected of the collector; anything else gets an error,
  // so a changed command line shows up as missing documents. A forced failure takes precedence
  // over whatever the channel holds.
  Result<platform::ToolOutput> Answer(const platform::ToolRun& run) {
    const auto& a = run.argv;
    if (a.size() != 6 || a[0] != "wevtutil" || a[1] != "qe") {
      return Fail(errc::kInvalidArgument, "unexpected run");
    }
    if (auto f = failures.find(a[2]); f != failures.end()) return f->second;
    auto ch = channels.find(a[2]);
    // A channel that does not exist exits with 15007, while one that exists but is empty exits
    // with 0 and no output. The collector treats the two differently.
    if (ch == channels.end()) return platform::ToolOutput{"", 15007};
    const std::vector<Record>& recs = ch->second;
    std::string out;
    if (a[3] == "/c:1" && a[4] == "/rd:true" && a[5] == "/f:XML") {
      if (!recs.empty()) out = recs.back().xml + "\r\n";
      return platform::ToolOutput{out, 0};
    }
    constexpr std::string_view kQuery = "/q:*[System[EventRecordID>";
    if (!a[3].starts_with(kQuery) || a[4] != "/c:1000" || a[5] != "/f:XML") {
      return Fail(errc::kInvalidArgument, "unexpected arguments");
    }
    // stoull stops at the first character that is not a digit, so "3]]" gives 3.
    const uint64_t after = std::stoull(a[3].substr(kQuery.size()));
    int n = 0;
    for (const Record& r : recs) {
      // The cap stands for /c:1000 and counts the records returned, not the distance between ids.
      if (r.id > after && n < 1000) {
        out += r.xml + "\r\n";
        ++n;
      }
    }
    return platform::ToolOutput{out, 0};
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test reaches an unset store_ or
  // collector_.
  void SetUp() override {
    auto st = telemetry::LoadCheckpoints(dir_.str());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    os_.tool_handler = [this](const platform::ToolRun& run) { return logs_.Answer(run); };
    collector_ = std::make_unique<Collector>(os_, *store_, [] { return std::string("dev-1"); });
  }

  // Polls and returns the sizes of the batches the sink received, keeping their documents.
  std::vector<size_t> poll() {
    // Only this poll's sizes are returned, whereas docs_ keeps growing over several polls until a
    // test clears it.
    std::vector<size_t> sizes;
    collector_->Poll(cancel_.Token(), [&](std::vector<telemetry::Doc> docs) {
      sizes.push_back(docs.size());
      for (auto& d : docs) docs_.push_back(std::move(d));
      return Ok();
    });
    return sizes;
  }
  std::vector<std::string> docField(const std::string& field) {
    std::vector<std::string> out;
    for (const auto& d : docs_) out.push_back(d.String(field));
    return out;
  }
  // Gives an empty string for a channel that has no checkpoint yet, which is different from "0".
  std::string cp(const std::string& channel) { return store_->Get("winlog:" + channel); }
  // With a checkpoint in place, even "0", the next poll reads records instead of only noting the
  // newest one.
  void setCP(const std::string& channel, const std::string& v) {
    ASSERT_TRUE(store_->SetMany({{"winlog:" + channel, v}}));
  }

  // Members are destroyed in reverse order, so the collector goes before the store, logs and
  // platform it uses, and the directory goes last.
  TempDir dir_;
  FakePlatform os_;
  FakeLogs logs_;
  CancelSource cancel_;
  std::unique_ptr<telemetry::Checkpoints> store_;
  std::unique_ptr<Collector> collector_;
  std::vector<telemetry::Doc> docs_;
};

// A channel seen for the first time is not read back: ten existing records only set the checkpoint
// to 10, and record 11 is the first delivered. An empty channel stores "0", so its very first
// record counts as new.
TEST_F(CollectorTest, FirstPollStartsAfterTheNewestRecordAndSendsNothing) {
  logs_.AddRange("Security", 1, 10);
  logs_.channels["System"];  // exists, empty
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(cp("Security"), "10");
  EXPECT_EQ(cp("System"), "0");
  EXPECT_EQ(cp("Application"), "");  // missing channel: nothing stored
  EXPECT_EQ(store_->Keys("winlog:").size(), 2u);

  logs_.Add("Security", 11);
  logs_.Add("System", 1);
  poll();
  EXPECT_THAT(docField("winlog.record_id"), ElementsAre("11", "1"));
  EXPECT_THAT(docField("winlog.channel"), ElementsAre("Security", "System"));
  EXPECT_EQ(cp("Security"), "11");
  EXPECT_EQ(cp("System"), "1");
}

// A poll stops after five full batches and the next one continues from the checkpoint: of 6000
// events, 5000 arrive first and 1000 later. A short batch, such as the 500 that end 2500, finishes
// the channel early.
TEST_F(CollectorTest, ReadsAtMostFiveBatchesOfAThousandPerPoll) {
  struct Case {
    uint64_t events;
    std::vector<size_t> first, second;
    std::string cpAfterFirst;
  };
  const Case cases[] = {
      {2500, {1000, 1000, 500}, {}, "2500"},
      {6000, {1000, 1000, 1000, 1000, 1000}, {1000}, "5000"},
      {1000, {1000}, {}, "1000"},  // a full batch asks once more and gets nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    logs_.channels.clear();
    setCP("Security", "0");
    logs_.AddRange("Security", 1, c.events);
    EXPECT_EQ(poll(), c.first);
    EXPECT_EQ(cp("Security"), c.cpAfterFirst);
    EXPECT_EQ(poll(), c.second);
    EXPECT_EQ(cp("Security"), std::to_string(c.events));
  }
}

TEST_F(CollectorTest, PassesTheExactArgumentsWithLimitAndToken) {
  logs_.AddRange("Security", 1, 3);
  poll();
  logs_.AddRange("Security", 4, 5);
  // Forgets the runs of the first poll, which only set the checkpoint to 3, so that index 0 is the
  // first query of the second poll.
  os_.tool_runs.clear();
  poll();
  ASSERT_GE(os_.tool_runs.size(), 2u);
  EXPECT_THAT(os_.tool_runs[0].argv,
              ElementsAre("wevtutil", "qe", "Security", "/q:*[System[EventRecordID>3]]", "/c:1000",
                          "/f:XML"));
  std::vector<std::string> channels;
  for (const auto& run : os_.tool_runs) {
    EXPECT_EQ(run.limit, std::chrono::seconds(60));
    channels.push_back(run.argv.at(2));
    // Every run carries the poll's token.
    cancel_.Cancel();
    // The poll is already over, so a recorded token can only turn cancelled now if it shares its
    // state with cancel_.
    EXPECT_TRUE(run.cancel.Cancelled());
  }
  // Channels without a checkpoint ask for their newest record, in table order.
  std::vector<std::string> want(kChannels.begin(), kChannels.end());
  // Equality also shows one run per channel: the two new Security events were a short batch and
  // needed no second query.
  EXPECT_EQ(channels, want);
  EXPECT_THAT(os_.tool_runs[1].argv,
              ElementsAre("wevtutil", "qe", "System", "/c:1", "/rd:true", "/f:XML"));
}

// Records 1, 3 and 4 of Security are dropped, yet its checkpoint ends at 4 and not at 2, so
// dropped records are not fetched again on the next poll.
TEST_F(CollectorTest, DropsFilteringPlatformEventsButPassesTheirRecords) {
  setCP("Security", "0");
  setCP("System", "0");
  logs_.Add("Security", 1, "5156");
  logs_.Add("Security", 2, "4624");
  logs_.Add("Security", 3, "5157");
  logs_.Add("Security", 4, "5158");
  logs_.Add("System", 1, "5156");  // only Security's are dropped
  poll();
  EXPECT_THAT(docField("winlog.record_id"), ElementsAre("2", "1"));
  EXPECT_EQ(cp("Security"), "4");
}

// Covers a tool that cannot start, one that times out and one that exits with an error. In each
// case the checkpoint of the failing channel stays put, so its records are still read once the
// tool works again.
TEST_F(CollectorTest, AFailingChannelEndsSilentlyWhileTheOthersGoOn) {
  const Result<platform::ToolOutput> failures[] = {
      Fail(errc::kNotFound, "running wevtutil: not found"),
      Fail(errc::kTimedOut, "wevtutil: timed out after 60 s"),
      platform::ToolOutput{"Access is denied.", 5},
  };
  for (const auto& failure : failures) {
    // A Result that holds a value here means the tool did run, and the failure lies in its exit
    // status.
    SCOPED_TRACE(failure ? "exit" : failure.error().Message());
    docs_.clear();
    logs_.channels.clear();
    setCP("Security", "0");
    setCP("System", "0");
    logs_.AddRange("Security", 1, 2);
    logs_.AddRange("System", 1, 2);
    logs_.failures = {{"Security", failure}};
    poll();
    EXPECT_THAT(docField("winlog.channel"), ElementsAre("System", "System"));
    EXPECT_EQ(cp("Security"), "0");
    logs_.failures.clear();
    poll();
    EXPECT_EQ(cp("Security"), "2");
  }
}

// Nothing in the cleared log has an id above the checkpoint of 500, yet all three records must
// arrive, the 1102 at the start included.
TEST_F(CollectorTest, AClearedLogIsReadFromItsFirstRecordOn) {
  setCP("Security", "500");
  logs_.channels["Security"] = {};
  logs_.Add("Security", 1, "1102");
  logs_.AddRange("Security", 2, 3);
  poll();
  EXPECT_THAT(docField("event.code"), ElementsAre("1102", "4624", "4624"));
  EXPECT_EQ(cp("Security"), "3");
}

// The checkpoint falls from 500 to 0 while the log is still empty, so record 1 is new on the next
// poll.
TEST_F(CollectorTest, AClearedEmptyLogStartsOverAtZero) {
  setCP("System", "500");
  logs_.channels["System"] = {};
  poll();
  EXPECT_TRUE(docs_.empty());
  EXPECT_EQ(cp("System"), "0");
  logs_.Add("System", 1);
  poll();
  EXPECT_THAT(docField("winlog.record_id"), ElementsAre("1"));
}

// The broken events fill a whole batch of 1000 that yields no document. The collector must still
// move past it, using the record ids in the text, to reach record 1001.
TEST_F(CollectorTest, UndecodableEventsMoveTheCheckpoint) {
  setCP("Security", "0");
  auto& recs = logs_.channels["Security"];
  for (uint64_t id = 1; id <= 1000; ++id) {
    // Broken XML that still names its record.
    recs.push_back({id, "<Event xmlns='x'><System><EventRecordID>" + std::to_string(id) +
                            "</EventRecordID><Oops></System></Event>"});
  }
  logs_.Add("Security", 1001);
  poll();
  EXPECT_THAT(docField("winlog.record_id"), ElementsAre("1001"));
  EXPECT_EQ(cp("Security"), "1001");
}

// When the sink is called, the file already names the last record of that batch. A sink that fails
// neither stops the poll nor takes the checkpoint back.
TEST_F(CollectorTest, EachSliceIsHandedOnAfterItsCheckpointIsStored) {
  struct Case {
    size_t sliceBytes;
    uint64_t events;
    size_t wantBatches;
  };
  // A limit of one byte gives every event a slice of its own, so 20 events make 20 batches. With
  // the default limit, the 1200 events arrive in two.
  const Case cases[] = {{1, 20, 20}, {kSliceBytes, 1200, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sliceBytes);
    logs_.channels.clear();
    logs_.AddRange("Security", 1, c.events);
    collector_->SetSliceBytes(c.sliceBytes);
    setCP("Security", "0");
    std::vector<std::string> mismatches;
    size_t docs = 0, batches = 0;
    collector_->Poll(cancel_.Token(), [&](std::vector<telemetry::Doc> batch) {
      ++batches;
      docs += batch.size();
      // Read back from the file, as a restart would.
      auto reread = telemetry::LoadCheckpoints(dir_.str());
      std::string stored = (*reread)->Get("winlog:Security");
      if (stored != batch.back().String("winlog.record_id")) mismatches.push_back(stored);
      return Fail(errc::kUnavailable, "spool full");  // the collector goes on regardless
    });
    // front() is evaluated only if the expectation fails, and then the list is not empty.
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
    EXPECT_EQ(docs, c.events);
    EXPECT_EQ(batches, c.wantBatches);
  }
}

// The batch being delivered when the cancel arrives still counts, so the checkpoint is 1000. The
// single tool run shows that neither the next batch nor another channel was requested.
TEST_F(CollectorTest, CancellationEndsThePollBetweenBatches) {
  setCP("Security", "0");
  logs_.AddRange("Security", 1, 3000);
  size_t batches = 0;
  collector_->Poll(cancel_.Token(), [&](std::vector<telemetry::Doc>) {
    ++batches;
    cancel_.Cancel();
    return Ok();
  });
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(os_.tool_runs.size(), 1u);
  EXPECT_EQ(cp("Security"), "1000");
}

TEST_F(CollectorTest, KeepsUtf8OutputAsItIs) {
  setCP("Security", "0");
  std::string xml = winevents::testing::Fixture("nonascii_utf8.xml");
  // Answer puts a line ending after each record, so the last two bytes of the fixture are cut off
  // first.
  logs_.channels["Security"] = {{1010, xml.substr(0, xml.size() - 2)}};
  poll();
  ASSERT_EQ(docs_.size(), 1u);
  EXPECT_EQ(docs_[0].String("user.target.name"), "jürgen");
}

// Calls newestRecordID directly to tell apart three results: an empty channel is a success with 0,
// while an unreadable id and a missing channel are errors.
TEST_F(CollectorTest, NewestRecordIDOfAnEmptyChannelIsZeroAndABadIDFails) {
  logs_.channels["System"];
  auto empty = collector_->newestRecordID("System", cancel_.Token());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  logs_.channels["Security"] = {{1, eventXML("Security", 1)}};
  // The first ">1<" in the event is its record id, which becomes "x1" and no longer parses as a
  // number.
  logs_.channels["Security"][0].xml.replace(logs_.channels["Security"][0].xml.find(">1<"), 3,
                                            ">x1<");
  EXPECT_FALSE(collector_->newestRecordID("Security", cancel_.Token()));
  auto missing = collector_->newestRecordID("Application", cancel_.Token());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "wevtutil: exit status 15007");
}

}  // namespace
}  // namespace tarn::winevents
