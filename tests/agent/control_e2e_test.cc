// End to end: a running agent driven over its real control socket, registering with, delivering
// to and confirming with the vendor stand-in (API and ingest routes) on 127.0.0.1. Linux test
// builds only (the stand-in needs cpp-httplib).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if TARN_HAVE_TEST_SERVER

#include <httplib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "agent/manual_clock.h"
#include "config/build.h"
#include "config/paths.h"
#include "ipc/client.h"
#include "platform/files.h"
#include "platform/sddl.h"
#include "registration/registration.h"
#include "standin.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Polls `done` until it holds; false after 20 s.
template <typename F>
bool Eventually(F done) {
  // The condition is tested before the deadline is looked at, so `done` runs at least once, and a
  // condition that already holds returns without sleeping. The steady clock keeps the limit
  // unaffected by changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The vendor: API and ingest routes of the stand-in on one loopback port, sharing the tokens that
// its login issues.
class Vendor {
 public:
  // The routes are registered and the port is bound before the listener thread starts, so `port_`
  // is already fixed when BaseURL() first reads it. Binding to any free port lets several test
  // processes run side by side.
  Vendor() {
    opts_.port = 0;
    opts_.quiet = true;
    opts_.data_dir = dir_.str();
    standin::RegisterApiRoutes(server_, opts_);
    standin::RegisterIngestRoutes(server_, opts_);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until the server is stopped, hence its own thread. The
    // constructor then waits for is_running(), so a request sent right after construction finds a
    // listening server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Vendor() {
    // Stopping makes listen_after_bind() return, which lets the join finish. Destroying a
    // std::thread that is still joinable would terminate the process.
    server_.stop();
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  standin::IngestStore& ingest() { return *opts_.ingest; }

  // The next `times` requests of an API route (every one when 0) get this status instead.
  void Fault(const std::string& route, int status, int times = 0) {
    json f = {{"route", route},
              {"status", status},
              {"body", R"({"message":"scripted"})"},
              {"times", times}};
    // `res` is false when no response came at all, so it is tested before its status. A failed
    // ASSERT here returns from this helper only: the test is marked as failed but its body carries
    // on.
    auto res = control().Post("/api/_standin/api/fault", f.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 204);
  }
  void Reset() {
    auto res = control().Post("/api/_standin/api/reset", "", "application/json");
    ASSERT_TRUE(res && res->status == 204);
  }
  // "METHOD path" of every API request so far.
  std::vector<std::string> Calls() {
    auto res = control().Get("/api/_standin/api/requests");
    std::vector<std::string> out;
    // A failed query gives the same empty list as a server that has seen no requests.
    if (!res || res->status != 200) return out;
    for (const auto& r : json::parse(res->body)) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }
  // The "tarn.device_id" of every document stored so far.
  std::vector<std::string> DeliveredDevices() {
    std::vector<std::string> out;
    auto text = platform::ReadFile(opts_.data_dir + "/ingest.ndjson");
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      json d = json::parse(line, nullptr, false);
      // A document without the field contributes an empty string instead of being left out, so a
      // caller comparing every entry with a device ID notices it.
      out.push_back(d.value("/tarn/device_id"_json_pointer, std::string()));
    }
    return out;
  }

 private:
  httplib::Client control() { return httplib::Client("127.0.0.1", port_); }

  // The destructor body joins the listener before any member goes. Members are then destroyed in
  // reverse order, so the server is gone before the options its routes were registered with and
  // before the directory holding the stored documents.
  tarn::testing::TempDir dir_;
  standin::Options opts_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Runs one agent at a time on a background thread against its own Vendor. The platform object and
// the temporary directory outlive each run, so Stop() followed by Start() acts as a restart over
// the same saved configuration.
class ControlE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    os.home = (dir.path() / "home").string();
    os.env["ProgramData"] = (dir.path() / "pd").string();
    os.env["SystemDrive"] = (dir.path() / "drive").string();
    os.host_name = std::string("WS-42");
    os.clock = std::chrono::system_clock::time_point(1740823200s);
    // One real HTTP client serves both the agent and RegisterElsewhere(), so their requests do
    // cross the loopback connection. Only the platform, the clock and the collectors are replaced
    // by fakes.
    http = std::shared_ptr<platform::HttpClient>(platform::MakeHttpClient());
  }
  // Ends the run while every fixture member still exists. A test that has already called Stop() is
  // unaffected, since the second call finds no valid future.
  void TearDown() override { Stop(); }

  // The options point at the fixture's clock and capture `this`, so the fixture must outlive the
  // agent built from them. They are made anew by each Start().
  Options MakeOptions() {
    Options o;
    o.clock = &clock;
    Collectors c;
    c.probes = std::make_shared<testing::FakeProbes>();
    c.newSampler = [] { return std::make_unique<testing::FakeSampler>(); };
    c.newInventory = [](const std::string&) { return std::make_unique<testing::FakeInventory>(); };
    c.newEvents = [](telemetry::Checkpoints&, std::function<std::string()>) {
      return std::make_unique<testing::FakeSource>();
    };
    // No legacy loop: it saves the configuration, which the tests read while the agent runs.
    o.collectors = c;
    o.client = http;
    o.baseURL = vendor.BaseURL();
    // Copied when Start() builds the options, so a test that wants another delay has to set
    // `retryDelay` first.
    o.confirmRetryDelay = retryDelay;
    // The agent runs on another thread than the test, so both sinks take `mu`. Log lines are kept
    // as separate entries, while printed text is joined into one string.
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    o.print = [this](std::string_view line) {
      std::lock_guard lock(mu);
      printed += line;
    };
    return o;
  }

  // Builds the agent from the saved configuration and runs it until its socket answers.
  void Start() {
    auto a = Agent::New(os, MakeOptions());
    ASSERT_TRUE(a) << a.error().Message();
    agent = std::move(*a);
    // Stop() cancelled the previous source for good, so every run needs a fresh one.
    stop = CancelSource();
    done = std::async(std::launch::async, [this] { return agent->Run(stop.Token()); });
    // The wait ends either when the socket answers "status" or when the run is over, so an agent
    // that fails at once does not use up the 20 s. The check after it tells the two cases apart.
    ASSERT_TRUE(Eventually([&] {
      return done.wait_for(0s) == std::future_status::ready || ipc::Call(os, "status").has_value();
    }));
    ASSERT_NE(done.wait_for(0s), std::future_status::ready) << "the run ended early";
  }

  void Stop() {
    // get() in an earlier Stop() leaves the future invalid, which makes a repeated call, or one
    // without any Start(), do nothing.
    if (!done.valid()) return;
    stop.Cancel();
    // The bounded wait comes first because get() alone would block for as long as the run lasts,
    // turning a hang into a stuck test instead of a failure.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the run did not end";
    Status st = done.get();
    EXPECT_TRUE(st) << st.error().Message();
    // The background task calls Run() through this pointer, so the agent may be released only once
    // the future is ready.
    agent.reset();
  }

  // A registration made outside the agent, as another installation would have done it.
  config::Config RegisterElsewhere(std::string_view org, std::string_view pin) {
    // A separate platform with its own home keeps this registration out of the tested agent's
    // files; a test passes it on by saving or importing the returned configuration. The home is
    // named after the organisation, so "acme-corp" and "globex" get "other-acme-corp" and
    // "other-globex".
    tarn::testing::FakePlatform other;
    other.home = (dir.path() / ("other-" + std::string(org))).string();
    // The empty callback makes any wait requested through it take no time.
    registration::Deps deps{other, *http, vendor.BaseURL(), [](std::chrono::milliseconds) {}, {}};
    auto cfg = registration::RunRegistration(deps, org, pin, {});
    EXPECT_TRUE(cfg) << cfg.error().Message();
    // The function returns a value, so ASSERT cannot be used in it. A failed registration is
    // recorded by the EXPECT and yields a default configuration.
    return cfg ? *cfg : config::Config{};
  }

  Result<ipc::Response> Call(std::string_view method, std::string_view params = {}) {
    return ipc::Call(os, method, params);
  }

  // Registers over the socket, returning each response line as decoded.
  std::vector<ipc::Response> RegisterLines(std::string_view org, std::string_view pin) {
    std::vector<ipc::Response> out;
    auto conn = ipc::Dial(os);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return out;
    ipc::Request req;
    req.Method = "register";
    req.Params = ipc::Encode(ipc::RegisterRequest{std::string(org), std::string(pin)});
    EXPECT_TRUE((*conn)->WriteAll(ipc::Encode(req) + "\n"));
    // Reading ends at the first line marked Done, at a line that does not decode, or when no
    // further line can be read. The last element is therefore not sure to be a final response, and
    // callers check its Done flag.
    for (;;) {
      auto line = (*conn)->ReadLine(ipc::kMaxLineBytes);
      if (!line) break;
      auto r = ipc::DecodeResponse(*line);
      EXPECT_TRUE(r) << *line;
      if (!r) break;
      out.push_back(*r);
      if (r->Done) break;
    }
    return out;
  }

  // The saved "server", or "?" while the file cannot be read (it is written in place).
  std::string SavedServer() {
    auto c = config::Load(os);
    // "?" equals neither a real URL nor the empty string of an unconfirmed registration, so a poll
    // that hits a half-written file simply tries again.
    return c ? c->Server : "?";
  }

  // Reads the raw file rather than going through config::Load, so a test can see exactly which
  // keys were written.
  json SavedJSON() {
    auto text = platform::ReadFile(config::Path(os));
    EXPECT_TRUE(text);
    return json::parse(text ? *text : "{}");
  }

  std::vector<std::string> Logs() {
    // The copy is made under the lock, so the caller can examine it while the agent goes on
    // logging.
    std::lock_guard lock(mu);
    return logs;
  }

  bool Collecting() { return agent->CollectionRunning(); }

  // The ingest endpoint answers 503 for a long while, so collected documents stay spooled.
  void FailDeliveries() {
    standin::IngestReply unavailable;
    unavailable.status = 503;
    vendor.ingest().Script(std::vector<standin::IngestReply>(1000, unavailable));
  }

  tarn::testing::TempDir dir;
  tarn::testing::FakePlatform os;
  Vendor vendor;
  std::shared_ptr<platform::HttpClient> http;
  testing::ManualClock clock;
  std::chrono::nanoseconds retryDelay = 300s;

  std::mutex mu;
  std::vector<std::string> logs;
  std::string printed;

  std::unique_ptr<Agent> agent;
  CancelSource stop;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // task, which still uses the agent and the members above.
  std::future<Status> done;
};

TEST_F(ControlE2ETest, RegisterStreamsProgressSavesTheConfigAndDeliversAsTheNewDevice) {
  Start();
  EXPECT_FALSE(Collecting());

  std::vector<ipc::Response> lines = RegisterLines("acme-corp", "4821");
  // At least one progress line and the final response are needed, because the checks below index
  // the last line but one.
  ASSERT_GE(lines.size(), 2u);
  int last = -1;
  // The bound leaves out the final response: with five lines, `i` runs from 0 to 3. Starting
  // `last` at -1 admits step 0, and a step may repeat with a new status.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const ipc::Response& r = lines[i];
    EXPECT_FALSE(r.Done);
    EXPECT_FALSE(r.OK);
    ASSERT_TRUE(r.Progress);
    EXPECT_EQ(r.Progress->Total, 4);
    EXPECT_GE(r.Progress->Step, last);  // steps only move forward
    last = r.Progress->Step;
  }
  // Steps count from 0, so the last of 4 is step 3.
  EXPECT_EQ(lines[lines.size() - 2].Progress->Step, 3);
  EXPECT_EQ(lines[lines.size() - 2].Progress->Status, "complete");
  const ipc::Response& final = lines.back();
  ASSERT_TRUE(final.Done);
  ASSERT_TRUE(final.OK) << final.Error;
  auto result = ipc::DecodeRegisterResult(final.Data);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->OrgName, "Acme Corporation");
  EXPECT_EQ(result->OrgID, "64f1a0c2e4b0a1b2c3d40001");
  ASSERT_FALSE(result->DeviceID.empty());

  auto saved = config::Load(os);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Registered);
  EXPECT_EQ(saved->DeviceID, result->DeviceID);
  EXPECT_EQ(saved->Server, vendor.BaseURL());
  {
    // The agent's thread may also touch the recorded DACLs, hence the lock, held just for this
    // check.
    std::lock_guard lock(os.mu);
    EXPECT_THAT(os.dacls,
                Contains(std::pair(config::Path(os), std::string(platform::kAdminsOnlySddl))));
  }
  EXPECT_EQ(std::filesystem::status(config::Path(os)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_TRUE(Collecting());
  // Without this wait the store could still be empty, as delivery runs on after the registration
  // has been answered.
  ASSERT_TRUE(vendor.ingest().WaitForAccepted(1, 20s));
  std::vector<std::string> devices = vendor.DeliveredDevices();
  ASSERT_THAT(devices, Not(IsEmpty()));
  for (const std::string& d : devices) EXPECT_EQ(d, result->DeviceID);

  auto again = Call("register", ipc::Encode(ipc::RegisterRequest{"globex", "1357"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "already registered to \"Acme Corporation\"; disconnect first");
}

TEST_F(ControlE2ETest, WrongPinReturnsTheLoginErrorAndLeavesTheAgentUnregistered) {
  Start();
  std::vector<ipc::Response> lines = RegisterLines("acme-corp", "0000");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().Done);
  EXPECT_FALSE(lines.back().OK);
  EXPECT_THAT(lines.back().Error, StartsWith("authentication failed: "));
  EXPECT_FALSE(agent->Status().Registered);
  EXPECT_FALSE(config::Load(os).value().Registered);
  EXPECT_FALSE(Collecting());
}

TEST_F(ControlE2ETest, PauseAndResumeWithTheAdminTokenAndThePauseSurvivesARestart) {
  ASSERT_TRUE(RegisterElsewhere("globex", "1357").Save(os));
  Start();
  ASSERT_TRUE(Eventually([&] { return Collecting(); }));  // the socket answers a little earlier

  auto paused = Call("pause", ipc::Encode(ipc::PauseRequest{true}));
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_FALSE(Collecting());
  EXPECT_TRUE(config::Load(os).value().Paused);

  // The new agent knows only what the file holds, so the paused state below must come from the
  // saved configuration.
  Stop();
  Start();
  EXPECT_TRUE(agent->Status().Paused);
  EXPECT_FALSE(Collecting());

  // An empty object leaves the pause flag out, which counts as false and therefore resumes.
  auto resumed = Call("pause", "{}");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_TRUE(Collecting());
  EXPECT_FALSE(config::Load(os).value().Paused);
}

TEST_F(ControlE2ETest, DisconnectPurgesTheSpoolAndALaterRegistrationReusesTheDevice) {
  // Delivery fails for now, so what the loops collect stays in the spool.
  FailDeliveries();
  Start();
  auto reg = Call("register", ipc::Encode(ipc::RegisterRequest{"demo_org", "2468"}));
  ASSERT_TRUE(reg) << reg.error().Message();
  auto first = ipc::DecodeRegisterResult(reg->Data);
  ASSERT_TRUE(first);
  // Waiting until something is spooled gives the later check for 0 bytes its meaning: the
  // disconnect has to have removed it.
  ASSERT_TRUE(Eventually([&] { return agent->Status().SpoolBytes > 0; }));

  auto st = Call("disconnect");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(Collecting());
  EXPECT_EQ(agent->Status().SpoolBytes, 0);
  EXPECT_FALSE(agent->Status().Registered);
  json saved = SavedJSON();
  std::vector<std::string> strings;
  // Apart from the two excluded time fields, the device ID must be the only string left, so a
  // token, organisation or server that survived the disconnect would show up here by its key.
  for (const auto& [key, value] : saved.items()) {
    if (value.is_string() && key != "registered_at" && key != "last_sync") strings.push_back(key);
  }
  EXPECT_THAT(strings, ::testing::ElementsAre("device_id"));
  EXPECT_EQ(saved["device_id"], first->DeviceID);
  EXPECT_EQ(saved["registered"], false);

  auto again = Call("disconnect");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "not registered");

  // Clears the recorded requests, so that Calls() below covers the second registration alone and a
  // device creation by the first one cannot be mistaken for a new one.
  vendor.Reset();
  reg = Call("register", ipc::Encode(ipc::RegisterRequest{"demo_org", "2468"}));
  ASSERT_TRUE(reg) << reg.error().Message();
  auto second = ipc::DecodeRegisterResult(reg->Data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DeviceID, first->DeviceID);
  EXPECT_THAT(vendor.Calls(), Not(Contains("POST /api/asset")));
  EXPECT_TRUE(Collecting());
}

TEST_F(ControlE2ETest, ImportLegacyOverTheSocketAdoptsADeviceTheServerKnows) {
  config::Config other = RegisterElsewhere("acme-corp", "4821");
  Start();
  ipc::LegacyConfig legacy{other.OrgID, other.OrgName, other.DeviceID, other.AccessToken,
                           other.RegisteredAt};
  auto st = Call("import_legacy", ipc::Encode(legacy));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(Collecting());
  auto saved = config::Load(os);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceID, other.DeviceID);
  EXPECT_EQ(saved->Server, vendor.BaseURL());

  ASSERT_TRUE(Call("disconnect"));
  legacy.AccessToken = "not-a-token";
  st = Call("import_legacy", ipc::Encode(legacy));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checking device with " + std::string(config::VendorDomain) +
                                      ": the server refused the access token");
}

TEST_F(ControlE2ETest, ConfirmationRecordsTheServerForAKnownDevice) {
  config::Config cfg = RegisterElsewhere("acme-corp", "4821");
  // An empty server marks the registration as not yet confirmed, which makes the agent check the
  // device at start and then record the URL.
  cfg.Server = "";
  ASSERT_TRUE(cfg.Save(os));
  Start();
  ASSERT_TRUE(Eventually([&] { return SavedServer() == vendor.BaseURL(); }));
  EXPECT_TRUE(agent->Status().Registered);
  EXPECT_TRUE(Collecting());
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(ControlE2ETest, ConfirmationUnregistersADeviceTheServerDoesNotAccept) {
  for (int status : {404, 401}) {
    SCOPED_TRACE(status);
    // The fault set below has no limit on its uses, so the 404 of the first pass would otherwise
    // still be in force during the second.
    vendor.Reset();
    FailDeliveries();
    config::Config cfg = RegisterElsewhere("globex", "1357");
    cfg.Server = "https://old.vendor.test/api";
    ASSERT_TRUE(cfg.Save(os));
    vendor.Fault("device", status);
    {
      std::lock_guard lock(mu);
      // The log outlives the restart; a line left from the first pass would satisfy the check in
      // the second.
      logs.clear();
    }
    Start();
    ASSERT_TRUE(Eventually([&] { return !agent->Status().Registered; }));
    EXPECT_THAT(Logs(), Contains("tarn: this device was registered with another Quorix server (" +
                                 vendor.BaseURL() + " does not know it); register it again\n"));
    EXPECT_FALSE(Collecting());
    EXPECT_EQ(agent->Status().SpoolBytes, 0);
    auto saved = config::Load(os);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->Registered);
    EXPECT_EQ(saved->DeviceID, cfg.DeviceID);
    EXPECT_EQ(saved->AccessToken, "");
    Stop();
    // Drops what remains of the 1000 scripted 503 replies before the next pass scripts its own.
    vendor.ingest().Reset();
  }
}

TEST_F(ControlE2ETest, ConfirmationRetriesAfterAFailedCheck) {
  retryDelay = 1ms;
  config::Config cfg = RegisterElsewhere("acme-corp", "4821");
  cfg.Server = "";
  ASSERT_TRUE(cfg.Save(os));
  // Two checks fail and the third succeeds, which is why exactly two retry lines are expected.
  vendor.Fault("device", 503, 2);
  Start();
  ASSERT_TRUE(Eventually([&] { return SavedServer() == vendor.BaseURL(); }));
  const std::string retry = "tarn: checking the registration with " + vendor.BaseURL() +
                            ": unexpected status 503 (retrying)\n";
  EXPECT_THAT(Logs(), ::testing::ElementsAre(retry, retry));
  EXPECT_TRUE(agent->Status().Registered);
  EXPECT_TRUE(Collecting());  // started by the confirmation
}

TEST_F(ControlE2ETest, StoppingDuringTheRetryWaitEndsTheRun) {
  config::Config cfg = RegisterElsewhere("acme-corp", "4821");
  cfg.Server = "";
  ASSERT_TRUE(cfg.Save(os));
  vendor.Fault("device", 500);
  Start();
  // The first log line shows that a check has failed, so the agent is now heading into the 300 s
  // wait that Stop() has to interrupt.
  ASSERT_TRUE(Eventually([&] { return !Logs().empty(); }));
  // Not confirmed yet: a registration without a recorded server collects nothing meanwhile.
  EXPECT_FALSE(Collecting());
  Stop();  // fails if the confirmation keeps the run waiting for 300 s
  EXPECT_EQ(SavedServer(), "");
}

TEST_F(ControlE2ETest, PerUserRegistrationsAreAdoptedAtStartAndConfirmed) {
  config::Config older = RegisterElsewhere("acme-corp", "4821");
  config::Config newer = RegisterElsewhere("globex", "1357");
  // The two times lie 10,000,000 s apart, so the choice between the registrations is unambiguous:
  // the later one, "globex", is to be adopted.
  older.RegisteredAt = Time::At(SysNanos(1700000000s));
  newer.RegisteredAt = Time::At(SysNanos(1710000000s));
  std::vector<std::string> files;
  for (auto [user, cfg] : {std::pair("alice", newer), std::pair("bob", older)}) {
    // "drive" is the directory that SetUp() names as SystemDrive, so these count as the users'
    // profiles on the fake machine.
    auto d = dir.path() / "drive" / "Users" / user / ".tarn";
    std::filesystem::create_directories(d);
    files.push_back((d / "config.json").string());
    ASSERT_TRUE(platform::WriteFile(files.back(), config::Encode(cfg)));
  }
  os.elevated = true;
  Start();
  std::string out;
  {
    std::lock_guard lock(mu);
    out = printed;
  }
  EXPECT_THAT(out, HasSubstr("tarn: adopted the previous registration to \"Globex "
                             "Industries\"\n"));
  // Both files are renamed, including the older one that was not adopted.
  for (const std::string& f : files) {
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_TRUE(std::filesystem::exists(f + ".migrated"));
  }
  ASSERT_TRUE(Eventually([&] { return SavedServer() == vendor.BaseURL(); }));
  EXPECT_EQ(agent->Status().DeviceID, newer.DeviceID);
  EXPECT_TRUE(Collecting());
}

}  // namespace
}  // namespace tarn::agent

#endif  // TARN_HAVE_TEST_SERVER
