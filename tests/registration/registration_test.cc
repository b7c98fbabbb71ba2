/*
 * Tests registration from the text helpers up to the complete run. The helper tests are plain
 * tables. The run tests drive RunRegistration with a fake platform for the clock, host name and
 * tools, a real HTTP client and a test server that logs requests and can be told to fail. Each
 * then compares what came out on several sides: the returned record, the sequence of step reports,
 * the pauses and the requests the server saw. Together these fix which failures end a run and
 * which only leave a value out.
 */
#include "registration/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/standin_server.h"
#include "config/paths.h"
#include "platform/files.h"
#include "registration/registration_internal.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::registration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Every separator becomes one space, so x--y keeps two, and only the first character of a word is
// raised while the rest stays as it was: aBc gives ABc. A digit counts as that first character,
// which is why 42nd keeps its small n.
TEST(OrgDisplayName, CapitalisesWordsAndSpacesSeparators) {
  struct Case {
    std::string_view code, want;
  };
  const Case cases[] = {
      {"", "Unknown Organization"},
      {"my-org_name", "My Org Name"},
      {"ACME-CORP", "ACME CORP"},
      {"x--y", "X  Y"},
      {"-lead", " Lead"},
      {"42nd-street", "42nd Street"},
      {"éclair-co", "éclair Co"},  // multi-byte bytes are copied and end the word start
      {"aBc", "ABc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(OrgDisplayName(c.code), c.want);
  }
}

// The result is the ID of the matching entry, or empty. Containment goes one way only: the entry
// must contain the name. An empty name is contained in every entry, so it must be ruled out
// separately or it would match the first one.
TEST(MatchManufacturer, EqualOrContainingIgnoringCase) {
  const std::vector<api::Manufacturer> list = {
      {"m-hp", "Hewlett-Packard"}, {"m-dell", "Dell Inc."},         {"m-dell2", "DELL INC."},
      {"m-len", "LENOVO"},         {"m-sie", "SIEMENS ÖSTERREICH"}, {"m-asus", "ASUS"},
  };
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"dell inc.", "m-dell"},          // equal ignoring case; the first of two wins
      {"Lenovo", "m-len"},              // equal ignoring case
      {"hewlett", "m-hp"},              // the entry contains the name
      {"siemens österreich", "m-sie"},  // non-ASCII letters fold too
      {"ASUSTeK COMPUTER INC.", ""},    // the entry is only part of the name
      {"Acer", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchManufacturer(list, c.name), c.want);
  }
}

TEST(FoldCase, LowersLatinGreekAndCyrillic) {
  // Capital sigma becomes σ even at the end of a word, not the final form ς. The digraph Ǆ and the
  // byte \xff, which is not valid UTF-8, are copied unchanged.
  EXPECT_EQ(foldCase("ÀÉÎ ŁŽ ΣΑΣ ПРИВЕТ Ǆ \xff"), "àéî łž σασ привет Ǆ \xff");
  // Both characters fold to a single ASCII byte, from two and three bytes in UTF-8, so the result
  // can be shorter than the input.
  EXPECT_EQ(foldCase("ſ K"), "s k");  // long s and the Kelvin sign
}

#if TARN_HAVE_TEST_SERVER

using Statuses = std::vector<int>;

// The platform's client, noting the time limit of every request.
class TimeoutRecorder final : public platform::HttpClient {
 public:
  std::vector<int64_t> timeouts;
  Result<platform::HttpResponse> Do(const platform::HttpRequest& req,
                                    const CancelToken& cancel) override {
    // Noted before the request is sent, so one that fails is recorded as well.
    timeouts.push_back(req.timeout.count());
    return inner_->Do(req, cancel);
  }

 private:
  std::unique_ptr<platform::HttpClient> inner_ = platform::MakeHttpClient();
};

Statuses statuses(const std::vector<StepInfo>& steps) {
  Statuses out;
  for (const StepInfo& s : steps) out.push_back(static_cast<int>(s.Status));
  return out;
}

// Each test gets a fresh fixture, and with it an empty home folder, its own server and empty
// recordings. Within one test the server's log keeps growing, also across several calls of run().
class RunRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.home = home_.str();
    os_.host_name = std::string("desk-01");
    os_.clock = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9};
    // Both wmic queries get this same text, so the code under test has to pick the right key from
    // it. The doubled carriage returns and the blank after the serial number must be trimmed away.
    os_.tools["wmic"] = platform::ToolOutput{
        "\r\r\nManufacturer=Dell Inc.\r\r\n\r\r\nSerialNumber=5CG1234XYZ \r\r\n", 0};
  }

  // Clears the recorded reports and pauses, so they describe the latest run only; the server's log
  // and the recorded time limits are kept. Pauses are noted and not slept, and the empty last
  // member of Deps is a token that is never cancelled.
  Result<config::Config> run(std::string_view code = "acme-corp", std::string_view pin = "4821") {
    reports_.clear();
    pauses_.clear();
    Deps deps{os_,
              *http_,
              server_.BaseURL(),
              [this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); },
              {}};
    return RunRegistration(
        deps, code, pin, [this](const std::vector<StepInfo>& steps) { reports_.push_back(steps); });
  }

  // Creates an asset directly through the API client, so that the server knows a device before the
  // run under test. Its login and creation requests land in the same server log, which is why
  // callers note the log's size before they call run().
  std::string createAsset() {
    api::Client client(*http_, api::kRequestTimeout, server_.BaseURL());
    auto login = client.Login("acme-corp", "4821");
    EXPECT_TRUE(login);
    api::AssetRequest req;
    req.Name = "old-pc";
    req.LifeCycleStage = "Procurement";
    req.Organisation = login->Organisation.ID;
    auto id = client.CreateAsset(login->AccessToken, req);
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  // The organisation name differs from the one the server returns, so a value carried over from
  // the old record would be noticed.
  void storeDevice(const std::string& device_id) {
    config::Config old;
    old.DeviceID = device_id;
    old.OrgName = "Previous Org";
    ASSERT_TRUE(old.Save(os_));
  }

  // The body of the one asset creation request, parsed; null when there was none.
  nlohmann::json assetBody() {
    nlohmann::json body;
    for (const auto& r : server_.Requests()) {
      if (r["method"] == "POST" && r["path"] == "/api/asset") {
        // The body stops being null at the first match, so a second creation request in the log
        // fails the test. This makes the helper usable only while the log holds a single creation.
        EXPECT_TRUE(body.is_null()) << "more than one asset created";
        body = nlohmann::json::parse(r["body"].get<std::string>());
      }
    }
    return body;
  }

  std::vector<Statuses> reportedStatuses() const {
    std::vector<Statuses> out;
    for (const auto& r : reports_) out.push_back(statuses(r));
    return out;
  }

  testing::TempDir home_;
  testing::FakePlatform os_;
  testing::StandinServer server_;
  std::unique_ptr<TimeoutRecorder> http_ = std::make_unique<TimeoutRecorder>();
  std::vector<std::vector<StepInfo>> reports_;
  std::vector<int64_t> pauses_;
};

// One row for each report, one number for each of the four steps, where 1 means in progress and 2
// complete. A step is completed in one report and the next begins in another, so four steps with
// two changes each make eight reports.
const std::vector<Statuses> kSuccessSequence = {
    {1, 0, 0, 0}, {2, 0, 0, 0}, {2, 1, 0, 0}, {2, 2, 0, 0},
    {2, 2, 1, 0}, {2, 2, 2, 0}, {2, 2, 2, 1}, {2, 2, 2, 2},
};

TEST_F(RunRegistrationTest, NewDeviceCreatesAnAssetAndReportsEightTimes) {
  auto cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();

  EXPECT_EQ(reportedStatuses(), kSuccessSequence);
  EXPECT_EQ(reports_.back(),
            (std::vector<StepInfo>{
                {"Reached " + std::string(config::VendorDomain), "", StepStatus::kComplete},
                {"PIN verified", "", StepStatus::kComplete},
                {"Device identity issued", cfg->DeviceID, StepStatus::kComplete},
                {"Collectors started", "syslog, auth, perf, inventory", StepStatus::kComplete}}));
  // Report 4 is the row {2, 2, 1, 0}, with the third step in progress.
  EXPECT_EQ(reports_[4][2].Detail, "");  // the detail arrives with completion
  EXPECT_THAT(pauses_, ElementsAre(200, 300));
  // One entry for each of the four requests listed below, all with the same limit of 20 s.
  EXPECT_THAT(http_->timeouts, ElementsAre(20000, 20000, 20000, 20000));

  EXPECT_THAT(server_.Calls(),
              ElementsAre("POST /api/auth/login/tarn", "GET /api/asset-category?$text=desktop",
                          "GET /api/manufacturer", "POST /api/asset"));
  EXPECT_EQ(assetBody(), nlohmann::json::parse(R"([{
      "name": "desk-01", "description": "Tarn Agent managed device", "serial": "5CG1234XYZ",
      "lifeCycleStage": "Procurement", "organisation": "64f1a0c2e4b0a1b2c3d40001",
      "category": "65c0a1000000000000000002", "subCategory": "65c0a1000000000000000001",
      "manufacturer": "65c0b2000000000000000001"}])"));
  // Manufacturer before serial, each read once.
  EXPECT_THAT(os_.runs,
              ElementsAre(ElementsAre("wmic", "computersystem", "get", "Manufacturer", "/value"),
                          ElementsAre("wmic", "bios", "get", "SerialNumber", "/value")));

  const Time now = Time::At(os_.clock);
  config::Config want;
  want.Registered = true;
  want.OrgID = "64f1a0c2e4b0a1b2c3d40001";
  want.OrgName = "Acme Corporation";
  // The server assigns the device ID and the token, so they are taken from the result here and
  // checked on their own after the comparison.
  want.DeviceID = cfg->DeviceID;
  want.DeviceName = "desk-01";
  want.AccessToken = cfg->AccessToken;
  // The fake clock stands still during the run, so both times are equal.
  want.RegisteredAt = now;
  want.LastSync = now;
  want.CollectorsRunning = true;
  want.Server = server_.BaseURL();
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->DeviceID.size(), 24u);
  EXPECT_FALSE(cfg->AccessToken.empty());
  // The record is returned, not saved.
  EXPECT_FALSE(platform::ReadFile(config::Path(os_)));
}

TEST_F(RunRegistrationTest, WrongPinReportsOnlyTheFirstStep) {
  auto cfg = run("acme-corp", "0000");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), StartsWith("authentication failed: "));
  // The failed step stays in progress: the error is handed back as the result, and no further
  // report marks it.
  EXPECT_EQ(reportedStatuses(), (std::vector<Statuses>{{1, 0, 0, 0}}));
  EXPECT_THAT(pauses_, IsEmpty());
  EXPECT_THAT(server_.Calls(), ElementsAre("POST /api/auth/login/tarn"));
  EXPECT_FALSE(platform::ReadFile(config::Path(os_)));
}

TEST_F(RunRegistrationTest, KnownStoredDeviceIsReused) {
  const std::string id = createAsset();
  storeDevice(id);
  const size_t before = server_.Requests().size();
  auto cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DeviceID, id);
  EXPECT_EQ(cfg->OrgName, "Acme Corporation");  // nothing else of the old record survives
  EXPECT_EQ(reportedStatuses(), kSuccessSequence);
  // Report 5 is the first with the third step complete. Only then is it known that the stored
  // device was accepted, so the step still has its usual name in report 4.
  EXPECT_EQ(reports_[5][2], (StepInfo{"Device already registered", id, StepStatus::kComplete}));
  EXPECT_EQ(reports_[4][2].Name, "Device identity issued");
  auto calls = server_.Calls();
  // Drops the calls made by createAsset, leaving only those of the run.
  calls.erase(calls.begin(), calls.begin() + before);
  EXPECT_THAT(calls, ElementsAre("POST /api/auth/login/tarn", "GET /api/asset/" + id));
  // The tools supply the manufacturer and serial number for a new asset, so a reused device needs
  // none of them.
  EXPECT_THAT(os_.runs, IsEmpty());
}

// Whatever is wrong with the stored identity, the run does not fail but registers the machine as
// new, with the same reports as a first registration. The cases share one server and one home
// folder, so each overwrites the config the previous one left.
TEST_F(RunRegistrationTest, UnusableStoredIdentityGetsANewAsset) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"unknown to the vendor", [&] { storeDevice("65c0ffffffffffffffffffff"); }},
      {"token refused (401)",
       [&] {
         // The asset is created before the fault is set, so the stored ID is one the server really
         // knows and only the refused check can cause the new registration.
         storeDevice(createAsset());
         server_.Fault("device", 401, R"({"message":"expired"})", 1);
       }},
      {"token refused (403)",
       [&] {
         storeDevice(createAsset());
         server_.Fault("device", 403, "", 1);
       }},
      {"check fails (500)",
       [&] {
         storeDevice(createAsset());
         server_.Fault("device", 500, "", 1);
       }},
      {"corrupt config",
       [&] { ASSERT_TRUE(platform::WriteFile(config::Path(os_), "{\"device_id\": 12")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The corrupt case writes its file directly and not through Save, so the folder is made
    // beforehand.
    ASSERT_TRUE(platform::MakeDirs(config::Dir(os_), 0700));
    c.arrange();
    const size_t before = server_.Requests().size();
    auto cfg = run();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(reportedStatuses(), kSuccessSequence);
    EXPECT_EQ(reports_.back()[2].Name, "Device identity issued");
    EXPECT_EQ(reports_.back()[2].Detail, cfg->DeviceID);
    auto reqs = server_.Requests();
    ASSERT_GT(reqs.size(), before);
    // The last request must be the creation. assetBody() cannot be used here, because the log also
    // holds the creations of earlier cases.
    EXPECT_EQ(reqs.back()["path"], "/api/asset");
    EXPECT_EQ(nlohmann::json::parse(reqs.back()["body"].get<std::string>())[0]["name"], "desk-01");
    EXPECT_NE(cfg->DeviceID, "65c0ffffffffffffffffffff");
  }
}

TEST_F(RunRegistrationTest, CategorySearchFallsBackInOrder) {
  // The count of 0 keeps the fault in force, so all four searches below fail; elsewhere a count of
  // 1 affects a single request.
  server_.Fault("category", 503, "Service Unavailable", 0, "text/plain");
  auto cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::vector<std::string> searches;
  for (const auto& r : server_.Requests()) {
    if (r["path"] == "/api/asset-category") searches.push_back(r["query"]);
  }
  EXPECT_THAT(searches,
              ElementsAre("$text=desktop", "$text=laptop", "$text=desktop", "$text=server"));
  auto body = assetBody()[0];
  // Without a search result both category fields are left out, while the manufacturer lookup still
  // succeeds on its own.
  EXPECT_FALSE(body.contains("category"));
  EXPECT_FALSE(body.contains("subCategory"));
  EXPECT_EQ(body["manufacturer"], "65c0b2000000000000000001");
}

TEST_F(RunRegistrationTest, FirstSearchThatFindsSomethingDecides) {
  server_.Fault("category", 200, R"({"docs":[]})", 1);  // "desktop" finds nothing once
  auto cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto body = assetBody()[0];
  EXPECT_EQ(body["category"], "65c0a1000000000000000003");  // laptop
  EXPECT_EQ(body["subCategory"], "65c0a1000000000000000001");
  int searches = 0;
  // Each comparison adds 0 or 1. A total of two shows that the search stops at the first term that
  // finds something.
  for (const auto& r : server_.Requests()) searches += r["path"] == "/api/asset-category";
  EXPECT_EQ(searches, 2);
}

TEST_F(RunRegistrationTest, NoManufacturerNameMeansNoListRequest) {
  // The keys are present but their values are empty. That counts as unknown: there is no name to
  // match, and the fields are left out of the request instead of being sent empty.
  os_.tools["wmic"] = platform::ToolOutput{"\r\r\nManufacturer=\r\r\nSerialNumber=\r\r\n", 0};
  auto cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  for (const auto& call : server_.Calls()) EXPECT_NE(call, "GET /api/manufacturer");
  auto body = assetBody()[0];
  EXPECT_FALSE(body.contains("manufacturer"));
  EXPECT_FALSE(body.contains("serial"));
}

TEST_F(RunRegistrationTest, LookupFailuresOnlyLeaveValuesEmpty) {
  os_.tools["wmic"] = platform::ToolOutput{"Manufacturer=Framework\r\n", 0};  // not listed
  server_.Fault("manufacturer", 500, "oops", 1, "text/plain");
  auto cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Checked before the second run, which creates another asset and would make assetBody() report a
  // failure.
  EXPECT_FALSE(assetBody()[0].contains("manufacturer"));

  // Now the tool is missing and the host name cannot be read. The run still succeeds, with
  // "unknown" as the device name.
  os_.tools.erase("wmic");
  os_.host_name = Fail(errc::kNotFound, "no host name");
  cfg = run();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DeviceName, "unknown");
}

TEST_F(RunRegistrationTest, FailedAssetCreationStopsAtTheIdentityStep) {
  server_.Fault("asset", 500, R"({"message":"database unavailable"})");
  auto cfg = run();
  ASSERT_FALSE(cfg);
  // The message is built from the outside in: the step, the request that failed, then the text
  // from the server's JSON answer.
  EXPECT_EQ(cfg.error().Message(),
            "registering device: asset creation failed: database unavailable");
  EXPECT_EQ(reportedStatuses(),
            (std::vector<Statuses>{
                {1, 0, 0, 0}, {2, 0, 0, 0}, {2, 1, 0, 0}, {2, 2, 0, 0}, {2, 2, 1, 0}}));
  // The 300 ms pause follows the identity step, so a run that fails there has made only the first
  // one.
  EXPECT_THAT(pauses_, ElementsAre(200));
  EXPECT_FALSE(platform::ReadFile(config::Path(os_)));
}

TEST_F(RunRegistrationTest, CancellationEndsTheRunWithoutAnAsset) {
  CancelSource stop;
  // The pause callback cancels the token. The first pause comes after the login and before any
  // lookup, so the login is the only request the server sees.
  Deps deps{os_, *http_, server_.BaseURL(), [&](std::chrono::milliseconds) { stop.Cancel(); },
            stop.Token()};
  // The null report callback must be accepted.
  auto cfg = RunRegistration(deps, "acme-corp", "4821", nullptr);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(errc::kCancelled)) << cfg.error().Message();
  EXPECT_THAT(server_.Calls(), ElementsAre("POST /api/auth/login/tarn"));

  auto again = RunRegistration(deps, "acme-corp", "4821", nullptr);  // cancelled before it starts
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errc::kCancelled)) << again.error().Message();
  // The error must not repeat the PIN passed in, since messages are often shown or logged.
  EXPECT_THAT(again.error().Message(), Not(HasSubstr("4821")));
}

#endif  // TARN_HAVE_TEST_SERVER

}  // namespace
}  // namespace tarn::registration
