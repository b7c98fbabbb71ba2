/*
 * Registers the device in one straight pass on the calling thread: a login yields the access token
 * and the organisation, which the device check, the catalogue searches and the asset creation then
 * use. Steps sits beside that flow and hands the whole list to the callback after each change.
 * Only the login, the asset creation and a cancelled pause end the run with an error; the lookups
 * report failure as empty text, which either leads to the next choice or goes into the asset
 * request as it is.
 */
#include "registration/registration.h"

#include <thread>
#include <utility>

#include "api/machine.h"
#include "base/cancel.h"
#include "base/time.h"
#include "config/build.h"
#include "config/paths.h"
#include "registration/registration_internal.h"

namespace tarn::registration {

namespace {

constexpr std::string_view kAssetDescription = "Tarn Agent managed device";
constexpr std::string_view kLifeCycleStage = "Procurement";
constexpr std::chrono::milliseconds kPinPause{200};
constexpr std::chrono::milliseconds kCollectorsPause{300};

// The values index the list built in the Steps constructor, so both must keep the same order.
enum Step { kReached = 0, kPinVerified = 1, kIdentity = 2, kCollectors = 3 };

// The run's step list and the callback it is reported to.
class Steps {
 public:
  explicit Steps(const ProgressFunc& progress) : progress_(progress) {
    steps_ = {
        {"Reached " + std::string(config::VendorDomain), "", StepStatus::kPending},
        {"PIN verified", "", StepStatus::kPending},
        {"Device identity issued", "", StepStatus::kPending},
        {"Collectors started", "syslog, auth, perf, inventory", StepStatus::kPending},
    };
  }
  void Set(Step i, StepStatus status) {
    steps_[i].Status = status;
    report();
  }
  // Completes step `i` with its detail (and a new name when `name` is not empty).
  void Complete(Step i, std::string detail, std::string name = {}) {
    // Name and detail change before Set, so the callback sees them together with the new status in
    // a single report.
    if (!name.empty()) steps_[i].Name = std::move(name);
    steps_[i].Detail = std::move(detail);
    Set(i, StepStatus::kComplete);
  }

 private:
  void report() {
    if (progress_) progress_(steps_);
  }
  // Held by reference, so the callback must outlive this object.
  const ProgressFunc& progress_;
  std::vector<StepInfo> steps_;
};

// Pauses so the window can show a step; kCancelled when the run was cancelled meanwhile.
Status wait(const Deps& deps, std::chrono::milliseconds d) {
  if (deps.pause) {
    deps.pause(d);
  } else {
    deps.cancel.SleepFor(d);
  }
  // Checked after either kind of pause, since the `pause` hook is not given the token.
  if (deps.cancel.Cancelled()) return Fail(errc::kCancelled, "registration cancelled");
  return Ok();
}

// The stored device identifier when the vendor still knows it, else "".
std::string reusableDevice(const Deps& deps, api::Client& client, std::string_view token) {
  auto stored = config::Load(deps.os);
  if (!stored || stored->DeviceID.empty()) return {};
  auto known = client.CheckDevice(token, stored->DeviceID);
  // A successful check that answers false means the vendor does not know the device. A failed
  // check is treated alike, and the caller then creates a new asset.
  if (!known || !*known) return {};
  return stored->DeviceID;
}

Time now(platform::Platform& os) {
  return Time::At(std::chrono::time_point_cast<std::chrono::nanoseconds>(os.Now()));
}

}  // namespace

std::pair<std::string, std::string> findCategories(api::Client& client, std::string_view token,
                                                   std::string_view preferred) {
  for (std::string_view word : {preferred, std::string_view("laptop"), std::string_view("desktop"),
                                std::string_view("server")}) {
    auto found = client.FindCategory(token, word);
    // Two layers are tested: the request may fail, or it may succeed without an entry. Either way
    // the next word is tried.
    if (!found || !*found) continue;
    const api::AssetCategory& c = **found;
    return {c.ID, c.Parent.empty() ? std::string() : c.Parent.front()};
  }
  return {};
}

std::string matchManufacturer(const std::vector<api::Manufacturer>& list, std::string_view name) {
  // Empty text is found in every string, so without this test the first entry would always match.
  if (name.empty()) return {};
  const std::string want = foldCase(name);
  for (const api::Manufacturer& m : list) {
    const std::string text = foldCase(m.Text);
    // The entry must contain the name, not the reverse: "foo" matches an entry "Foo Inc", but "Foo
    // Inc" does not match an entry "Foo". An earlier partial match wins over a later exact one.
    if (text == want || text.find(want) != std::string::npos) return m.ID;
  }
  return {};
}

std::string findManufacturer(api::Client& client, platform::Platform& os, std::string_view token) {
  std::string name = api::GetManufacturerName(os);
  if (name.empty()) return {};
  auto list = client.ListManufacturers(token);
  if (!list) return {};
  return matchManufacturer(*list, name);
}

Result<config::Config> RunRegistration(const Deps& deps, std::string_view org_code,
                                       std::string_view pin, const ProgressFunc& progress) {
  Steps steps(progress);
  api::Client client(deps.http, api::kRequestTimeout, deps.base_url, deps.cancel);

  steps.Set(kReached, StepStatus::kInProgress);
  auto login = client.Login(org_code, pin);
  if (!login) return Fail(login.error());
  // Refers into `login`, which therefore has to stay alive and unchanged until the record is
  // filled.
  const std::string& token = login->AccessToken;
  // One login request shows both that the vendor answers and that the PIN is accepted, so the
  // second step has no request of its own. After a failed login the first step stays in progress,
  // even when the PIN was the cause.
  steps.Set(kReached, StepStatus::kComplete);
  steps.Set(kPinVerified, StepStatus::kInProgress);
  if (auto st = wait(deps, kPinPause); !st) return Fail(st.error());
  steps.Set(kPinVerified, StepStatus::kComplete);

  steps.Set(kIdentity, StepStatus::kInProgress);
  std::string device_id = reusableDevice(deps, client, token);
  if (!device_id.empty()) {
    steps.Complete(kIdentity, device_id, "Device already registered");
  } else {
    auto [category, sub_category] = findCategories(client, token, "desktop");
    api::AssetRequest req;
    req.Manufacturer = findManufacturer(client, deps.os, token);
    req.Serial = api::GetSerial(deps.os);
    req.Name = config::DeviceName(deps.os);
    req.Description = kAssetDescription;
    req.LifeCycleStage = kLifeCycleStage;
    req.Organisation = login->Organisation.ID;
    req.Category = std::move(category);
    req.SubCategory = std::move(sub_category);
    auto created = client.CreateAsset(token, req);
    if (!created) return Fail(created.error().Wrap("registering device"));
    device_id = std::move(*created);
    // Passes a copy, because `device_id` is still needed for the record below.
    steps.Complete(kIdentity, device_id);
  }

  steps.Set(kCollectors, StepStatus::kInProgress);
  // This is the last place where a cancel can end the run; after it the record is returned.
  if (auto st = wait(deps, kCollectorsPause); !st) return Fail(st.error());
  steps.Set(kCollectors, StepStatus::kComplete);

  config::Config cfg;
  cfg.Registered = true;
  cfg.OrgID = login->Organisation.ID;
  cfg.OrgName = login->Organisation.Name;
  cfg.DeviceID = std::move(device_id);
  cfg.DeviceName = config::DeviceName(deps.os);
  cfg.AccessToken = token;
  cfg.RegisteredAt = now(deps.os);
  cfg.Paused = false;
  cfg.EventsToday = 0;
  // Reuses the value instead of reading the clock again, so both times are exactly equal in a new
  // record.
  cfg.LastSync = cfg.RegisteredAt;
  cfg.CollectorsRunning = true;
  cfg.Server = deps.base_url;
  return cfg;
}

std::string OrgDisplayName(std::string_view org_code) {
  if (org_code.empty()) return "Unknown Organization";
  std::string out;
  out.reserve(org_code.size());
  bool word_start = true;
  // "foo-bar_4you" gives "Foo Bar 4you": the digit uses up the start of its word, so the y stays
  // small. Each separator gives one space, so doubled ones stay doubled.
  for (char c : org_code) {
    if (c == '-' || c == '_') {
      out += ' ';
      word_start = true;
      continue;
    }
    out += (word_start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return out;
}

}  // namespace tarn::registration
