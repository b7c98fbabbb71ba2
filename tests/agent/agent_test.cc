#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "agent/fakes.h"
#include "agent/manual_clock.h"
#include "applogs/collector.h"
#include "applogs/discovery.h"
#include "config/build.h"
#include "config/paths.h"
#include "events/events.h"
#include "platform/files.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> datasets(const std::vector<telemetry::Doc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.String("event.dataset"));
  return out;
}

int64_t integer(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  const int64_t* i = v != nullptr ? v->As<int64_t>() : nullptr;
  return i != nullptr ? *i : -1;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os.home = dir.str();
    os.clock = std::chrono::system_clock::time_point(1740823200s);  // 2025-03-01T10:00:00Z
    os.host_name = std::string("WS-01");
    probes = std::make_shared<testing::FakeProbes>();
    legacy = std::make_shared<testing::FakeLegacy>();
    ingest = std::make_shared<testing::FakeIngest>();
  }

  void TearDown() override { Stop(); }

  config::Config Registered() {
    config::Config c;
    c.Registered = true;
    c.OrgID = "org-1";
    c.OrgName = "Acme";
    c.DeviceID = "dev-1";
    c.AccessToken = "tok-1";
    c.Server = std::string(config::BaseURL);
    return c;
  }

  Options MakeOptions() {
    Options o;
    o.clock = &clock;
    Collectors c;
    c.probes = probes;
    c.newSampler = [] { return std::make_unique<testing::FakeSampler>(); };
    c.newInventory = [](const std::string&) { return std::make_unique<testing::FakeInventory>(); };
    c.newEvents = [this](telemetry::Checkpoints&, std::function<std::string()> deviceID) {
      device_of_source = deviceID();
      auto s = std::make_unique<testing::FakeSource>();
      source = s.get();
      source_closed = s->closedFlag;
      s->batchesPerPoll = batchesPerPoll;
      s->afterBatch = afterBatch;
      std::lock_guard lock(source->mu);
      source->checks = checks;
      return s;
    };
    c.legacy = legacy;
    c.collectorErrors = [] { return int64_t{4}; };
    o.collectors = c;
    o.client = ingest;
    o.observe = [this](const std::vector<telemetry::Doc>& docs) {
      std::lock_guard lock(mu);
      batches.push_back(docs);
    };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    o.print = [this](std::string_view line) {
      std::lock_guard lock(mu);
      printed += line;
      cv.notify_all();
    };
    return o;
  }

  // Builds and runs the agent until the "running" line. Where the control channel cannot run
  // (Wine has no Unix-domain sockets) the agent runs without it.
  bool Start(const config::Config& cfg) {
    std::optional<Options> given = options;  // the second attempt runs with the same options
    if (Launch(cfg, true)) return true;
    if (skipped.empty()) return false;
    skipped.clear();
    stop = CancelSource();
    options = std::move(given);
    return Launch(cfg, false);
  }

  bool Launch(const config::Config& cfg, bool controlChannel) {
    EXPECT_TRUE(cfg.Save(os));
    Options o = options ? std::move(*options) : MakeOptions();
    options.reset();
    o.controlChannel = controlChannel;
    finished = false;
    auto a = Agent::New(os, std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return false;
    agent = std::move(*a);
    done = std::async(std::launch::async, [this] {
      Status st = agent->Run(stop.Token());
      std::lock_guard lock(mu);
      finished = true;
      cv.notify_all();
      return st;
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return finished || !printed.empty(); });
    if (finished) {
      lock.unlock();
      Status st = done.get();
      if (!st && st.error().Is(errc::kUnsupported)) {
        skipped = st.error().Message();
        return false;
      }
      ADD_FAILURE() << "run ended early: " << (st ? "ok" : st.error().Message());
      return false;
    }
    return !printed.empty();
  }

  void Stop() {
    if (!agent || !done.valid()) return;
    stop.Cancel();
    Status st = done.get();
    EXPECT_TRUE(st) << st.error().Message();
  }

  // Documents observed since the last call.
  std::vector<telemetry::Doc> Take() {
    std::lock_guard lock(mu);
    std::vector<telemetry::Doc> out;
    for (auto& b : batches) {
      for (auto& d : b) out.push_back(std::move(d));
    }
    batches.clear();
    return out;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  tarn::testing::TempDir dir;
  tarn::testing::FakePlatform os;
  testing::ManualClock clock;
  std::shared_ptr<testing::FakeProbes> probes;
  std::shared_ptr<testing::FakeLegacy> legacy;
  std::shared_ptr<testing::FakeIngest> ingest;
  std::vector<health::Check> checks;
  testing::FakeSource* source = nullptr;
  int batchesPerPoll = 1;               // handed to the source the events loop creates
  std::function<void(int)> afterBatch;  // likewise
  std::shared_ptr<std::atomic<bool>> source_closed;
  std::string device_of_source;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<telemetry::Doc>> batches;
  std::vector<std::string> logs;
  std::string printed;
  bool finished = false;
  std::string skipped;

  std::optional<Options> options;  // the next start's, when set; MakeOptions() otherwise
  std::unique_ptr<Agent> agent;
  CancelSource stop;
  std::future<Status> done;
};

#define START_OR_SKIP(cfg)                           \
  do {                                               \
    if (!Start(cfg)) {                               \
      if (!skipped.empty()) GTEST_SKIP() << skipped; \
      FAIL() << "agent did not start";               \
    }                                                \
  } while (0)

TEST_F(AgentTest, LoopsRunTheirStepsOnTheirPeriods) {
  checks = {{"audit.logon", "Logon auditing", false, "enable it"},
            {"evtlog.size", "Security log size", true, ""}};
  START_OR_SKIP(Registered());
  EXPECT_EQ(printed, "Tarn Agent 2.6.1 running (state: " + config::Dir(os) + ")\n");
  ASSERT_TRUE(clock.AwaitIdle(3));

  // At once: the sample step, the first poll and health pass, and the legacy payload.
  auto first = Take();
  EXPECT_THAT(datasets(first), ::testing::UnorderedElementsAre(
                                   "tarn.system.cpu", "tarn.system.uptime", "tarn.system.users",
                                   "tarn.agent", "tarn.windows.security", "tarn.telemetry.health"));
  EXPECT_EQ(legacy->Calls(), 1u);
  EXPECT_EQ(device_of_source, "dev-1");
  EXPECT_THAT(agent->HealthGaps(), ElementsAre("Logon auditing: enable it"));
  EXPECT_TRUE(agent->CollectionRunning());

  // 30 s: the first posture pass (no temperature) and the second poll.
  clock.Advance(30s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(datasets(Take()),
              ::testing::UnorderedElementsAre("tarn.posture", "tarn.system.time_sync",
                                              "tarn.system.drive", "tarn.windows.security"));

  // 60 s: the second sample; 90 s: a poll.
  clock.Advance(30s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(datasets(Take()), ::testing::UnorderedElementsAre(
                                    "tarn.system.cpu", "tarn.system.uptime", "tarn.system.users",
                                    "tarn.agent", "tarn.windows.security"));
  clock.Advance(30s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(datasets(Take()), ElementsAre("tarn.windows.security"));

  // 120 s: inventory, a sample and a poll. The posture timer is not due again before 930 s.
  clock.Advance(30s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(datasets(Take()), Contains("tarn.inventory"));
  {
    std::lock_guard lock(probes->mu);
    probes->temperature = 47.0;
  }
  for (int i = 0; i < 26; ++i) {  // to 900 s in 30-second steps
    clock.Advance(30s);
    ASSERT_TRUE(clock.AwaitIdle(3));
  }
  Take();
  EXPECT_EQ(probes->posture_calls, 1);
  clock.Advance(30s);  // 930 s
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_EQ(probes->posture_calls, 2);
  EXPECT_THAT(datasets(Take()), Contains("tarn.system.temperature"));
  // The legacy payload went out at 0 and 600 s, with the registration's token.
  EXPECT_EQ(legacy->Calls(), 2u);
  EXPECT_EQ(legacy->tokens.at(0), "tok-1");
}

TEST_F(AgentTest, HostFieldsAreRefreshedHourly) {
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));
  auto id = agent->identity();
  EXPECT_EQ(id.DeviceID, "dev-1");
  EXPECT_EQ(id.OrgID, "org-1");
  EXPECT_EQ(id.OrgName, "Acme");
  EXPECT_EQ(id.AgentVersion, "2.6.1");
  ASSERT_NE(id.Host, nullptr);
  EXPECT_EQ(id.Host->at("name"), telemetry::Value("ws-01"));
  EXPECT_EQ(agent->token(), "tok-1");

  os.host_name = std::string("WS-02");  // read only by the loop task after the next advance
  clock.Advance(3599s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_EQ(agent->identity().Host->at("name"), telemetry::Value("ws-01"));
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  auto later = agent->identity();
  EXPECT_EQ(later.Host->at("name"), telemetry::Value("ws-02"));
  // The earlier map was replaced, not changed.
  EXPECT_EQ(id.Host->at("name"), telemetry::Value("ws-01"));
}

TEST_F(AgentTest, HeartbeatReportsDropsPerLoopAndLastSuccessOnlyAfterDelivery) {
  // A spool that has dropped 5 documents before this run.
  std::string spoolDir = config::JoinPath(os.Flavor(), config::StateDir(os), "spool");
  ASSERT_TRUE(platform::MakeDirs(spoolDir, 0700));
  ASSERT_TRUE(
      platform::WriteFile(spoolDir + "/cursor.json", R"({"segment":"","offset":0,"dropped":5})"));
  // Nothing is delivered before the first heartbeat was built: the loops start together, and
  // another loop's documents could otherwise be accepted first.
  ingest->Hold();
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));

  auto heartbeats = [&] {
    std::vector<telemetry::Doc> out;
    for (auto& d : Take()) {
      if (d.String("event.dataset") == "tarn.agent") out.push_back(std::move(d));
    }
    return out;
  };
  auto hb = heartbeats();
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(integer(hb[0], "tarn.agent.spool.dropped"), 5);
  EXPECT_EQ(integer(hb[0], "tarn.agent.spool.dropped_interval"), 5);
  EXPECT_EQ(integer(hb[0], "tarn.agent.collector_errors"), 4);
  EXPECT_EQ(hb[0].Get("tarn.agent.last_success"), nullptr);
  EXPECT_EQ(hb[0].Get("tarn.agent.last_success_age_seconds"), nullptr);

  // Wait until the first documents were delivered and accepted.
  ingest->Release();
  ASSERT_TRUE(ingest->AwaitLines(4));
  for (int i = 0; i < 200 && agent->Status().LastDelivered.IsZero(); ++i) {
    std::this_thread::sleep_for(10ms);  // the commit follows the response on the delivery task
  }
  clock.Advance(60s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  hb = heartbeats();
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(integer(hb[0], "tarn.agent.spool.dropped_interval"), 0);
  EXPECT_NE(hb[0].Get("tarn.agent.last_success"), nullptr);
  EXPECT_NE(hb[0].Get("tarn.agent.last_success_age_seconds"), nullptr);

  // A restart of collection starts a new loop: its first heartbeat reports the whole total.
  {
    std::unique_lock lock(agent->mu());
    agent->stopCollectionLocked(lock);
    agent->startCollectionLocked();
  }
  ASSERT_TRUE(clock.AwaitIdle(3));
  hb = heartbeats();
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(integer(hb[0], "tarn.agent.spool.dropped_interval"), 5);
}

TEST_F(AgentTest, EventsLoopSpoolsEachBatchAsItComesAndFlushesAtAStop) {
  // Security documents the agent had spooled when each batch of a poll had been handed over.
  std::vector<size_t> spooled;
  batchesPerPoll = 3;
  afterBatch = [&](int) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& b : batches) {
      for (const auto& d : b) n += d.String("event.dataset") == "tarn.windows.security";
    }
    spooled.push_back(n);
  };
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(spooled, ElementsAre(1, 2, 3));  // each batch at once, not the poll's whole
  {
    std::unique_lock lock(agent->mu());
    agent->stopCollectionLocked(lock);
  }
  size_t flushed = 0;
  for (const auto& d : Take()) flushed += d.String("event.dataset") == "tarn.windows.flushed";
  EXPECT_EQ(flushed, 1u);  // the clean stop handed on what the source still held
}

// Delivery that cannot keep up fills the spool; the log files then wait where they are instead of
// the spool's cap dropping what was read, and once delivery resumes every line arrives, once.
TEST_F(AgentTest, ApplicationLogsWaitForSpoolRoomAndLoseNothing) {
  const std::string logs = dir.File("C/nginx-1/logs");
  ASSERT_TRUE(platform::MakeDirs(logs, 0700));
  const std::string access = logs + "/access.log";
  ASSERT_TRUE(platform::WriteFile(access, ""));
  Options o = MakeOptions();
  o.spoolCap = 12 << 20;  // three segments: a fourth one drops the first
  o.collectors->newEvents = [&](telemetry::Checkpoints& store, std::function<std::string()> id) {
    auto c = std::make_unique<applogs::Collector>(store, std::move(id), dir.File("config"), os,
                                                  applogs::BuiltInParsers());
    c->env.systemDrive = dir.File("C");
    c->env.sep = '/';
    return std::make_unique<events::AppLogsSource>(std::move(c));
  };
  options = std::move(o);
  ingest->Hold();
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));  // the first poll took the file's place

  constexpr int kLines = 30000;  // about 3 MB of lines, 20 MB of documents
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    lines += "10.0.0." + std::to_string(i % 250) +
             " - - [01/Mar/2025:10:00:00 +0000] \"GET /item/" + std::to_string(i) +
             " HTTP/1.1\" 200 512 \"-\" \"curl/8.0\"\n";
  }
  ASSERT_TRUE(platform::WriteFile(access, lines));
  auto accessDocs = [&] {
    std::set<std::string> paths;
    size_t n = 0;
    for (const std::string& l : ingest->Lines()) {
      if (l.find("\"tarn.nginx.access\"") == std::string::npos) continue;
      ++n;
      size_t at = l.find("/item/");
      paths.insert(l.substr(at, l.find('"', at) - at));
    }
    EXPECT_EQ(paths.size(), n) << "a line arrived twice";
    return n;
  };
  for (int i = 0; i < 20; ++i) {  // delivery stuck: the polls fill the spool up to its room
    clock.Advance(Periods{}.eventsPoll);
    ASSERT_TRUE(clock.AwaitIdle(3));
  }
  auto st = agent->Status();
  EXPECT_EQ(st.Dropped, 0);
  EXPECT_GT(st.SpoolBytes, 6 << 20);
  EXPECT_LE(st.SpoolBytes, 12 << 20);

  ingest->Release();
  for (int i = 0; i < 200 && accessDocs() < kLines; ++i) {
    clock.Advance(Periods{}.eventsPoll);
    ASSERT_TRUE(clock.AwaitIdle(3));
    for (int w = 0; w < 100 && agent->Status().SpoolBytes > 0; ++w)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(accessDocs(), static_cast<size_t>(kLines));
  EXPECT_EQ(agent->Status().Dropped, 0);
}

TEST_F(AgentTest, StartingCollectionTwiceStartsOneSetOfLoops) {
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));
  {
    std::lock_guard lock(agent->mu());
    agent->startCollectionLocked();
    agent->startCollectionLocked();
  }
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_EQ(legacy->Calls(), 1u);
}

TEST_F(AgentTest, StoppingCollectionWhileALoopWaitsForTheLockCompletes) {
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));
  std::promise<void> locked, advanced;
  auto stopped = std::async(std::launch::async, [&] {
    std::unique_lock lock(agent->mu());
    locked.set_value();
    advanced.get_future().wait();
    agent->stopCollectionLocked(lock);
    return lock.owns_lock();
  });
  locked.get_future().wait();
  // At 900 s every loop has a step due that needs the lock (identity for spooling, the health
  // gaps, the configuration copy of the legacy payload). Stop once all three left their wait.
  clock.Advance(900s);
  bool allBusy = clock.AwaitWaiters(0);
  advanced.set_value();
  if (stopped.wait_for(20s) != std::future_status::ready) {
    std::fputs("stopCollectionLocked kept the lock while waiting for the loops\n", stderr);
    std::_Exit(1);  // the loops and the stopper are deadlocked; nothing can be cleaned up
  }
  EXPECT_TRUE(allBusy);
  EXPECT_TRUE(stopped.get());  // the lock is held again on return
  EXPECT_FALSE(agent->CollectionRunning());
  ASSERT_NE(source_closed, nullptr);
  EXPECT_TRUE(*source_closed);
}

TEST_F(AgentTest, PausedOrUnregisteredAgentCollectsNothingButStillDelivers) {
  config::Config paused = Registered();
  paused.Paused = true;
  config::Config unregistered;
  unregistered.DeviceID = "dev-old";
  struct Case {
    const char* name;
    config::Config cfg;
  };
  for (const Case& c : {Case{"paused", paused}, Case{"unregistered", unregistered}}) {
    SCOPED_TRACE(c.name);
    // A backlog left by an earlier run.
    std::string spoolDir = config::JoinPath(os.Flavor(), config::StateDir(os), "spool");
    ASSERT_TRUE(platform::MakeDirs(spoolDir, 0700));
    ASSERT_TRUE(platform::WriteFile(spoolDir + "/seg-00000000000000000001.ndjson",
                                    "{\"event\":{\"dataset\":\"old\"}}\n"));
    ingest = std::make_shared<testing::FakeIngest>();
    printed.clear();
    stop = CancelSource();
    START_OR_SKIP(c.cfg);
    EXPECT_THAT(printed, HasSubstr("running (state: "));
    ASSERT_TRUE(ingest->AwaitLines(1));
    EXPECT_THAT(ingest->Lines(), ElementsAre(HasSubstr("\"old\"")));
    EXPECT_FALSE(agent->CollectionRunning());
    EXPECT_TRUE(clock.AwaitIdle(0));
    Stop();
    agent.reset();
    EXPECT_THAT(Take(), IsEmpty());
    EXPECT_EQ(legacy->Calls(), 0u);
  }
}

TEST_F(AgentTest, HealthPassWithoutChecksLeavesNoDocumentAndNoGaps) {
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(datasets(Take()), ::testing::Not(Contains("tarn.telemetry.health")));
  EXPECT_THAT(agent->HealthGaps(), IsEmpty());

  // A failing check shows up at the next pass and clears again after it passes.
  {
    std::lock_guard lock(source->mu);
    source->checks = {{"a", "Check A", false, ""}, {"b", "Check B", false, "why"}};
  }
  clock.Advance(900s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(agent->HealthGaps(), ElementsAre("Check A", "Check B: why"));
  EXPECT_THAT(datasets(Take()), Contains("tarn.telemetry.health"));
  {
    std::lock_guard lock(source->mu);
    source->checks.clear();
  }
  clock.Advance(900s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(agent->HealthGaps(), IsEmpty());
}

TEST_F(AgentTest, BrokenCheckpointStoreDisablesOnlyTheEventsLoop) {
  // A directory where the checkpoint file should be cannot be read as one.
  ASSERT_TRUE(platform::MakeDirs(
      config::JoinPath(os.Flavor(), config::StateDir(os), "checkpoints.json"), 0700));
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(2));
  EXPECT_THAT(Logs(), Contains(HasSubstr("tarn: checkpoints: ")));
  EXPECT_EQ(source, nullptr);
  EXPECT_THAT(datasets(Take()), Contains("tarn.agent"));
}

TEST_F(AgentTest, LegacySendSuccessCountsAndSavesFailureIsLogged) {
  legacy->answer = Fail(errc::kUnavailable, "connection refused");
  START_OR_SKIP(Registered());
  ASSERT_TRUE(clock.AwaitIdle(3));
  EXPECT_THAT(Logs(), Contains("tarn: metrics send failed: connection refused\n"));
  {
    std::lock_guard lock(legacy->mu);
    legacy->answer = Ok();
  }
  clock.Advance(600s);
  ASSERT_TRUE(clock.AwaitIdle(3));
  auto saved = config::Load(os);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->EventsToday, 1);
  EXPECT_EQ(saved->LastSync.instant,
            std::chrono::time_point_cast<std::chrono::nanoseconds>(os.clock));
  EXPECT_EQ(agent->Status().EventsToday, 1);
}

TEST_F(AgentTest, SpoolDirectoryThatCannotBeCreatedFailsTheRun) {
  // A file where the state directory should be.
  ASSERT_TRUE(platform::MakeDirs(config::Dir(os), 0700));
  ASSERT_TRUE(platform::WriteFile(config::StateDir(os), "not a directory"));
  auto a = Agent::New(os, MakeOptions());
  ASSERT_TRUE(a) << a.error().Message();
  Status st = (*a)->Run(stop.Token());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("creating spool dir"));
}

TEST(AgentNew, CorruptConfigurationFails) {
  tarn::testing::TempDir dir;
  tarn::testing::FakePlatform os;
  os.home = dir.str();
  ASSERT_TRUE(platform::MakeDirs(config::Dir(os), 0700));
  ASSERT_TRUE(platform::WriteFile(config::Path(os), "{not json"));
  auto a = Agent::New(os);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Message(), ::testing::StartsWith("loading config: "));
}

}  // namespace
}  // namespace tarn::agent
