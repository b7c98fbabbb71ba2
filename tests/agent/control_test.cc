// The agent's control operations without a running agent: the progress mapping, the operations'
// checks before they touch the network, the legacy import against a scripted device check, and
// the adoption of per-user files left by the earlier agent. Runs on both builds.
#include "agent/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "agent/manual_clock.h"
#include "config/build.h"
#include "config/paths.h"
#include "platform/files.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using registration::StepInfo;
using registration::StepStatus;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The detail text sits only on the step at index 1, so the Detail expectation also proves that the
// detail comes from the same step as the name and number.
TEST(ProgressReport, ReportsTheFirstUnfinishedStepOrTheLast) {
  const StepStatus P = StepStatus::kPending, I = StepStatus::kInProgress, C = StepStatus::kComplete;
  struct Case {
    std::vector<StepStatus> steps;
    int step;
    std::string status;
  };
  // In {C, I, P} index 0 is complete, so the report stops at index 1 with "in_progress". In {C, C,
  // C} nothing is unfinished, so it falls back to the last index, 2. Step counts from zero, while
  // Total is the full length of the list.
  const Case cases[] = {
      {{C, I, P}, 1, "in_progress"}, {{C, C, C}, 2, "complete"}, {{P, P, P}, 0, "pending"},
      {{C, P, P}, 1, "pending"},     {{I}, 0, "in_progress"},
  };
  for (const Case& c : cases) {
    std::vector<StepInfo> list;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      list.push_back({"step " + std::to_string(i), i == 1 ? "detail" : "", c.steps[i]});
    }
    SCOPED_TRACE(::testing::PrintToString(list.size()) + " steps, want " + c.status);
    auto got = ProgressReport(list);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Step, c.step);
    EXPECT_EQ(got->Total, static_cast<int>(c.steps.size()));
    EXPECT_EQ(got->StepName, "step " + std::to_string(c.step));
    EXPECT_EQ(got->Detail, c.step == 1 ? "detail" : "");
    EXPECT_EQ(got->Status, c.status);
  }
  // With no steps there is neither an unfinished nor a last one, so there is no report at all.
  EXPECT_FALSE(ProgressReport({}));
}

// Answers device checks (GET <base>/asset/<id>) with the next scripted status, or `status` once
// the script is used up; 0 fails like a dead network. Deliveries get 200. Records every device
// check.
class FakeAPI final : public platform::HttpClient {
 public:
  int status = 200;
  // Each device check takes one status from the front, so {0, 503, 200} fails twice and then
  // succeeds.
  std::deque<int> script;
  std::vector<std::string> urls;
  std::vector<std::string> auth;
  // Locked because Run calls this from its own thread while the test polls Checks().
  Result<platform::HttpResponse> Do(const platform::HttpRequest& req, const CancelToken&) override {
    std::lock_guard lock(mu_);
    // Returning before anything is recorded keeps deliveries out of urls, so the counts in the
    // tests are device checks alone.
    if (req.url.find("/asset/") == std::string::npos) return platform::HttpResponse{200, {}, ""};
    urls.push_back(req.method + " " + req.url);
    for (const auto& [k, v] : req.headers) {
      if (k == "Authorization") auth.push_back(v);
    }
    // This local hides the member of the same name. A scripted answer overrides it for one call
    // and leaves the member unchanged as the fallback.
    int status = this->status;
    if (!script.empty()) {
      status = script.front();
      script.pop_front();
    }
    if (status == 0) {
      return Fail(Error(errc::kUnavailable, "connection refused").Wrap("GET " + req.url));
    }
    platform::HttpResponse r;
    r.status = status;
    // A 200 names dev-9 whatever device was asked about. The run test registers dev-1 and still
    // expects dev-1 afterwards, so the id in the answer must not replace the registered one.
    r.body = status == 200 ? R"({"_id":"dev-9"})" : R"({"message":"no"})";
    return r;
  }
  size_t Checks() {
    std::lock_guard lock(mu_);
    return urls.size();
  }

 private:
  std::mutex mu_;
};

// Make passes this to the agent as its server, and Registered() records the same value, so such a
// registration counts as made against the current server.
constexpr std::string_view kBase = "https://api.vendor.test/api";

// Each test gets its own temporary directory, which stands in for the home, the machine-wide
// directory and the system drive. Tests change os or api and then call Make. The agent keeps using
// os afterwards, so later changes to its environment take effect too.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os.home = (dir.path() / "home").string();
    os.env["ProgramData"] = (dir.path() / "ProgramData").string();
    os.env["SystemDrive"] = (dir.path() / "drive").string();
    os.clock = std::chrono::system_clock::time_point(1740823200s);  // 2025-03-01T10:00:00Z
    os.host_name = std::string("WS-07");
    api = std::make_shared<FakeAPI>();
  }

  std::unique_ptr<Agent> Make(const config::Config& cfg) {
    // Saved first because the agent gets its starting configuration only through os. This
    // overwrites whatever an earlier agent in the same test left there.
    EXPECT_TRUE(cfg.Save(os));
    Options o;
    // The agent shares the fake that api points to at this moment, so a test wanting a fresh one
    // must replace api before calling Make.
    o.client = api;
    o.baseURL = std::string(kBase);
    // Short enough that the run test goes through its retries without a noticeable wait.
    o.confirmRetryDelay = 1ms;
    o.controlChannel = false;  // Run works without Unix-domain sockets (Wine)
    o.clock = &clock;
    Collectors c;
    c.probes = std::make_shared<testing::FakeProbes>();
    // No legacy loop: it saves the configuration, which the tests read while the agent runs.
    o.collectors = c;
    // The callback may run on the thread that executes Run, hence the lock, and it captures the
    // fixture, which outlives the agents held by the test bodies.
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    o.print = [this](std::string_view line) {
      std::lock_guard lock(mu);
      printed += line;
    };
    auto a = Agent::New(os, std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    // A failed start gives null, so callers assert on the pointer before using it.
    return a ? std::move(*a) : nullptr;
  }

  static config::Config Registered(std::string org = "Acme") {
    config::Config c;
    c.Registered = true;
    c.OrgID = "org-1";
    c.OrgName = std::move(org);
    c.DeviceID = "dev-1";
    c.AccessToken = "tok-1";
    c.Server = std::string(kBase);
    return c;
  }

  // Every value differs from those in Registered(), so a test can tell which of the two a saved
  // field came from.
  static ipc::LegacyConfig Legacy() {
    ipc::LegacyConfig l;
    l.OrgID = "org-9";
    l.OrgName = "Globex";
    l.DeviceID = "dev-9";
    l.AccessToken = "tok-9";
    l.RegisteredAt = Time::At(SysNanos(1700000000s));
    return l;
  }

  // Writes a per-user configuration of the earlier agent under the fake system drive.
  std::string WriteUserConfig(const std::string& user, const config::Config& c) {
    std::filesystem::path d = dir.path() / "drive" / "Users" / user / ".tarn";
    std::filesystem::create_directories(d);
    std::string path = (d / "config.json").string();
    EXPECT_TRUE(platform::WriteFile(path, config::Encode(c)));
    return path;
  }

  // Reads the configuration back from disk rather than asking the agent, so the tests see what
  // would survive a restart.
  config::Config Saved() {
    auto c = config::Load(os);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : config::Config{};
  }

  // Returns a copy made under the lock, so the caller can walk it while a running agent goes on
  // logging.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  tarn::testing::TempDir dir;
  tarn::testing::FakePlatform os;
  testing::ManualClock clock;
  std::shared_ptr<FakeAPI> api;
  std::mutex mu;
  std::vector<std::string> logs;
  std::string printed;
};

TEST_F(ControlTest, StateChangesNeedTheRightRegistrationState) {
  auto unregistered = Make(config::Config{});
  ASSERT_TRUE(unregistered);
  // The braced list runs all three calls, in order, before the loop looks at the first result.
  for (auto st : {unregistered->SetPaused(true), unregistered->SetPaused(false),
                  unregistered->Disconnect()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "not registered");
  }

  auto registered = Make(Registered("Acme \"Labs\""));
  ASSERT_TRUE(registered);
  auto reg = registered->Register("acme-corp", "4821", {});
  ASSERT_FALSE(reg);
  // The quotes inside the organisation name come out escaped in the message.
  EXPECT_EQ(reg.error().Message(), R"(already registered to "Acme \"Labs\""; disconnect first)");
  auto imp = registered->ImportLegacy(Legacy());
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().Message(), "already registered");
  EXPECT_THAT(api->urls, IsEmpty());
}

TEST_F(ControlTest, PausingIsSavedAndSurvivesAReload) {
  auto a = Make(Registered());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->SetPaused(true));
  EXPECT_TRUE(Saved().Paused);
  EXPECT_TRUE(a->Status().Paused);
  EXPECT_FALSE(a->Status().Connected);
  EXPECT_FALSE(a->CollectionRunning());  // not running: nothing to start or stop
  a.reset();

  // Saved() reads the paused configuration and Make writes it back unchanged, so the new agent can
  // know of the pause only from the file.
  auto again = Make(Saved());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Status().Paused);
  ASSERT_TRUE(again->SetPaused(false));
  EXPECT_FALSE(Saved().Paused);
  // Connected follows the registration and the pause: it is true here although Run was never
  // called.
  EXPECT_TRUE(again->Status().Connected);
}

TEST_F(ControlTest, DisconnectKeepsOnlyTheDeviceID) {
  config::Config c = Registered();
  c.DeviceName = "WS-07";
  c.Paused = true;
  c.EventsToday = 12;
  auto a = Make(c);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Disconnect());
  // Comparing with a default configuration plus the device id catches any field that survives,
  // such as the pause or the count of 12 events.
  config::Config want;
  want.DeviceID = "dev-1";
  EXPECT_EQ(Saved(), want);
  EXPECT_FALSE(a->Status().Registered);
  EXPECT_EQ(a->Status().DeviceID, "dev-1");
}

TEST_F(ControlTest, ImportLegacyRejectsIncompleteRecordsBeforeAskingTheServer) {
  auto a = Make(config::Config{});
  ASSERT_TRUE(a);
  // Each pass starts from a full record and blanks a single field, so every one of the three is
  // shown to be required by itself.
  for (std::string ipc::LegacyConfig::*field :
       {&ipc::LegacyConfig::DeviceID, &ipc::LegacyConfig::AccessToken, &ipc::LegacyConfig::OrgID}) {
    ipc::LegacyConfig l = Legacy();
    l.*field = "";
    auto st = a->ImportLegacy(l);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "incomplete legacy registration");
  }
  EXPECT_THAT(api->urls, IsEmpty());
  EXPECT_FALSE(Saved().Registered);
}

TEST_F(ControlTest, ImportLegacyFailsWhenTheServerDoesNotConfirmTheDevice) {
  const std::string domain(config::VendorDomain);
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {404, "this device is no longer registered on " + domain + "; register again"},
      {401, "checking device with " + domain + ": the server refused the access token"},
      {500, "checking device with " + domain + ": unexpected status 500"},
      {0, "checking device with " + domain + ": GET " + std::string(kBase) +
              "/asset/dev-9: connection refused"},
  };
  auto a = Make(config::Config{});
  ASSERT_TRUE(a);
  // One agent serves all the cases. A failed import must leave it unregistered, or the next pass
  // would stop at "already registered" instead of reaching the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api->status = c.status;
    auto st = a->ImportLegacy(Legacy());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    EXPECT_FALSE(a->Status().Registered);
  }
  EXPECT_FALSE(Saved().Registered);
}

TEST_F(ControlTest, ImportLegacyAdoptsAKnownDevice) {
  auto a = Make(config::Config{});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ImportLegacy(Legacy()));
  EXPECT_THAT(api->urls, ElementsAre("GET " + std::string(kBase) + "/asset/dev-9"));
  EXPECT_THAT(api->auth, ElementsAre("Bearer tok-9"));

  // The ids, name, token and registration time come from the legacy record. The device name is the
  // host name, LastSync is the fake platform's time, and Server is the base URL that has just
  // confirmed the device.
  config::Config want;
  want.Registered = true;
  want.OrgID = "org-9";
  want.OrgName = "Globex";
  want.DeviceID = "dev-9";
  want.DeviceName = "WS-07";
  want.AccessToken = "tok-9";
  want.RegisteredAt = Legacy().RegisteredAt;
  want.LastSync = Time::At(SysNanos(1740823200s));
  // This saved flag is set by the import itself. CollectionRunning(), checked below, stays false
  // until the agent runs.
  want.CollectorsRunning = true;
  want.Server = std::string(kBase);
  EXPECT_EQ(Saved(), want);
  EXPECT_TRUE(a->Status().Connected);
  EXPECT_EQ(a->About().OrgName, "Globex");
  EXPECT_FALSE(a->CollectionRunning());  // the agent is not running yet
}

TEST_F(ControlTest, LegacyConfigPathsListsProfilesWithAFileInNameOrder) {
  // Written out of order so that the sorting shows. Admin's file holds no registration and is
  // still listed, because the listing goes by the file's existence. The directories for carol and
  // Public hold no file and are left out.
  WriteUserConfig("zoe", Registered());
  WriteUserConfig("Admin", config::Config{});
  WriteUserConfig("bob", Registered());
  std::filesystem::create_directories(dir.path() / "drive" / "Users" / "carol" / ".tarn");
  std::filesystem::create_directories(dir.path() / "drive" / "Users" / "Public");
  auto a = Make(config::Config{});
  ASSERT_TRUE(a);
  // The profile names behind the paths, which are files that exist.
  std::vector<std::string> profiles;
  for (const std::string& p : a->legacyConfigPaths()) {
    EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
    std::filesystem::path path(p);
    EXPECT_EQ(path.filename(), "config.json");
    EXPECT_EQ(path.parent_path().filename(), ".tarn");
    EXPECT_TRUE(std::filesystem::equivalent(path.parent_path().parent_path().parent_path(),
                                            dir.path() / "drive" / "Users"));
    profiles.push_back(path.parent_path().parent_path().filename().string());
  }
  EXPECT_THAT(profiles, ElementsAre("Admin", "bob", "zoe"));

  // The drive is looked up on each call, so the same agent sees the change, and a missing
  // directory gives an empty list rather than an error.
  os.env["SystemDrive"] = (dir.path() / "no-such-drive").string();
  EXPECT_THAT(a->legacyConfigPaths(), IsEmpty());
}

TEST_F(ControlTest, ElevatedStartAdoptsTheNewestPerUserRegistration) {
  config::Config older = Registered("Acme");
  older.RegisteredAt = Time::At(SysNanos(1700000000s));
  config::Config newer = Registered("Globex");
  newer.OrgID = "org-2";
  newer.DeviceID = "dev-2";
  newer.AccessToken = "tok-2";
  newer.Paused = true;
  newer.RegisteredAt = Time::At(SysNanos(1710000000s));
  // The latest of the three by date, but without a token it cannot be used, so the choice falls to
  // Globex at 1710000000 over Acme at 1700000000.
  config::Config tokenless = Registered("Initech");
  tokenless.AccessToken = "";
  tokenless.RegisteredAt = Time::At(SysNanos(1720000000s));
  const std::string a = WriteUserConfig("alice", older);
  const std::string b = WriteUserConfig("bob", newer);
  const std::string c = WriteUserConfig("carol", tokenless);
  ASSERT_TRUE(platform::WriteFile(a + ".bak", "not json"));
  const std::string d = WriteUserConfig("dave", config::Config{});
  // Replaces the valid file just written with one that does not parse; it must neither stop the
  // adoption nor be renamed.
  ASSERT_TRUE(platform::WriteFile(d, "{broken"));

  // Must be set before Make, since adoption happens while the agent is being created.
  os.elevated = true;
  auto agent = Make(config::Config{});
  ASSERT_TRUE(agent);

  config::Config got = Saved();
  EXPECT_TRUE(got.Registered);
  EXPECT_EQ(got.OrgName, "Globex");
  EXPECT_EQ(got.DeviceID, "dev-2");
  EXPECT_EQ(got.AccessToken, "tok-2");
  EXPECT_EQ(got.RegisteredAt, newer.RegisteredAt);
  EXPECT_EQ(got.Server, "");  // confirmed by the next run
  // The per-user file was paused, but the pause is not carried over.
  EXPECT_FALSE(got.Paused);
  EXPECT_EQ(got.DeviceName, "WS-07");
  EXPECT_EQ(agent->About().DeviceID, "dev-2");
  EXPECT_EQ(printed, "tarn: adopted the previous registration to \"Globex\"\n");

  // Both usable registrations are set aside, including Acme's, which lost to the newer one. The
  // unusable files below keep their names.
  for (const std::string& p : {a, b}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_TRUE(std::filesystem::exists(p + ".migrated"));
  }
  for (const std::string& p : {c, d}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(std::filesystem::exists(p));
    EXPECT_FALSE(std::filesystem::exists(p + ".migrated"));
  }
  EXPECT_THAT(api->urls, IsEmpty());  // nothing is checked before the run
}

TEST_F(ControlTest, StartUpAdoptionIsSkippedWhenRegisteredOrNotElevated) {
  const std::string a = WriteUserConfig("alice", Registered("Acme"));
  auto plain = Make(config::Config{});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(Saved().Registered);

  os.elevated = true;
  auto registered = Make(Registered("Globex"));
  ASSERT_TRUE(registered);
  EXPECT_EQ(Saved().OrgName, "Globex");
  EXPECT_TRUE(std::filesystem::exists(a));
  // The printed text accumulates over both agents, so this covers the unelevated start as well as
  // the registered one.
  EXPECT_EQ(printed, "");
}

TEST_F(ControlTest, FailedAdoptionLeavesTheLegacyFilesInPlace) {
  const std::string a = WriteUserConfig("alice", Registered("Acme"));
  // Created unelevated and with a working directory, so start-up neither adopts alice's file nor
  // fails to save. The directory is broken only afterwards.
  auto agent = Make(config::Config{});
  ASSERT_TRUE(agent);
  // The machine-wide directory cannot be created below a regular file.
  ASSERT_TRUE(platform::WriteFile((dir.path() / "blocker").string(), ""));
  os.env["ProgramData"] = (dir.path() / "blocker").string();
  os.elevated = true;
  // Called directly because the start-up above skipped the adoption.
  agent->importLegacyFromDisk();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::StartsWith("tarn: importing previous registration: "));
  // The file keeps its name when saving fails, so the registration is still there for another
  // attempt.
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_FALSE(agent->Status().Registered);
  EXPECT_EQ(printed, "");
}

// A registration made against another server is checked once per run: a known device gets the
// server recorded, an unknown device or refused token ends the registration, anything else is
// retried after the delay.
TEST_F(ControlTest, RunConfirmsARegistrationMadeAgainstAnotherServer) {
  const std::string warning = "tarn: this device was registered with another Quorix server (" +
                              std::string(kBase) + " does not know it); register it again\n";
  struct Case {
    std::string server;
    std::deque<int> answers;
    bool registered;
    int retries;
  };
  // A dead network and a 503 are both retried, giving two retries before the 200. A 403 ends the
  // registration just as a 401 does, so the 200 scripted after it must stay unused.
  const Case cases[] = {
      {"", {200}, true, 0},       {"https://old.vendor.test/api", {404}, false, 0},
      {"", {401}, false, 0},      {"", {0, 503, 200}, true, 2},
      {"", {403, 200}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers.front()) + " first");
    // A new fake for each case starts the recorded checks from zero, and it has to be in place
    // before Make hands it to the agent.
    api = std::make_shared<FakeAPI>();
    api->script = c.answers;
    {
      std::lock_guard lock(mu);
      logs.clear();
    }
    config::Config cfg = Registered();
    cfg.Server = c.server;
    auto a = Make(cfg);
    ASSERT_TRUE(a);
    CancelSource stop;
    // The future's destructor waits for Run to return. Up to the Cancel below there are only
    // EXPECTs, because leaving the test early would wait on a run that nobody stops.
    auto run = std::async(std::launch::async, [&] { return a->Run(stop.Token()); });

    // A registration that is kept uses up the whole script, three checks for {0, 503, 200}. One
    // that ends does so at the first answer, so {403, 200} gives one check.
    const size_t checks = std::min<size_t>(c.answers.size(), c.registered ? c.answers.size() : 1);
    // A check is counted before its answer is handled, so the count alone would be too early; the
    // saved file must show the outcome as well.
    auto settled = [&] {
      if (api->Checks() < checks) return false;
      auto saved = config::Load(os);  // may catch the file half-written
      return saved && (c.registered ? saved->Server == kBase : !saved->Registered);
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Evaluated once more, so running into the deadline fails here instead of passing unnoticed.
    EXPECT_TRUE(settled());
    EXPECT_EQ(a->Status().Registered, c.registered);
    EXPECT_EQ(a->CollectionRunning(), c.registered);
    EXPECT_EQ(api->Checks(), checks);
    EXPECT_THAT(api->auth, Each(std::string("Bearer tok-1")));

    std::vector<std::string> lines = Logs();
    int retries = 0;
    for (const std::string& l : lines) {
      retries += l.find("(retrying)") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(retries, c.retries);
    // The whole line must match, including its line break, and appear exactly once when the
    // registration ends.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.registered ? 0 : 1);

    stop.Cancel();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // Read again after Run has returned, so this also covers anything saved while stopping.
    config::Config saved = Saved();
    EXPECT_EQ(saved.Registered, c.registered);
    EXPECT_EQ(saved.Server, c.registered ? kBase : "");
    EXPECT_EQ(saved.DeviceID, "dev-1");
  }
}

// Registered() carries the same server as the agent's base URL, so there is nothing to confirm.
TEST_F(ControlTest, RunLeavesARegistrationWithTheCompiledServerUnchecked) {
  auto a = Make(Registered());
  ASSERT_TRUE(a);
  CancelSource stop;
  auto run = std::async(std::launch::async, [&] { return a->Run(stop.Token()); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waiting for collection lets Run get past its start before it is cancelled; otherwise a count
  // of zero could just mean it was stopped too soon.
  while (!a->CollectionRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  stop.Cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(api->Checks(), 0u);
}

}  // namespace
}  // namespace tarn::agent
