// The control operations that change the registration or the pause state, and the confirmation
// of a registration made against another server. Each holds ops_ for its whole length, takes mu_
// after it only to read or replace fields and to start or stop collection, and never holds mu_
// across a request to the vendor API.
#include "agent/control.h"

#include <utility>

#include "agent/agent.h"
#include "api/client.h"
#include "base/cancel.h"
#include "base/format.h"
#include "config/acl.h"
#include "config/build.h"
#include "config/paths.h"

namespace tarn::agent {

std::optional<ipc::RegisterProgress> ProgressReport(
    const std::vector<registration::StepInfo>& steps) {
  if (steps.empty()) return std::nullopt;
  // The bound i + 1 < size() stops the walk on the last step. With statuses complete, in progress,
  // pending it stops at i = 1 of 3; with three complete steps it ends at i = 2 and reports that
  // step as "complete".
  size_t i = 0;
  while (i + 1 < steps.size() && steps[i].Status == registration::StepStatus::kComplete) ++i;
  const registration::StepInfo& s = steps[i];
  ipc::RegisterProgress p;
  p.Step = static_cast<int>(i);
  p.Total = static_cast<int>(steps.size());
  p.StepName = s.Name;
  p.Detail = s.Detail;
  switch (s.Status) {
    case registration::StepStatus::kInProgress:
      p.Status = "in_progress";
      break;
    case registration::StepStatus::kComplete:
      p.Status = "complete";
      break;
    default:
      p.Status = "pending";
      break;
  }
  return p;
}

// An injected client is shared between calls, otherwise each call makes a new one. Callers pass it
// on by reference, so they must keep the returned pointer alive for as long as the request runs.
std::shared_ptr<platform::HttpClient> Agent::httpClient() {
  if (opts_.client) return opts_.client;
  return std::shared_ptr<platform::HttpClient>(platform::MakeHttpClient());
}

// The result has three outcomes: true when the server knows the device, false when it does not,
// and an error when that stays open. Call it without mu_, since it waits for the network.
Result<bool> Agent::checkDevice(const std::string& token, const std::string& deviceID,
                                const CancelToken& cancel) {
  std::shared_ptr<platform::HttpClient> http = httpClient();
  api::Client client(*http, api::kRequestTimeout, opts_.baseURL, cancel);
  return client.CheckDevice(token, deviceID);
}

Result<ipc::RegisterResult> Agent::Register(const std::string& org_id, const std::string& pin,
                                            const ipc::ProgressCallback& progress) {
  std::lock_guard ops(ops_);
  CancelToken cancel;
  {
    // The token is copied under mu_ so that the lock can be dropped before the registration sends
    // its requests. ops_ stays held, which keeps the other control operations from registering in
    // between.
    std::lock_guard lock(mu_);
    if (cfg_.Registered) {
      return Fail(Error("already registered to " + Quote(cfg_.OrgName) + "; disconnect first"));
    }
    if (ctx_) cancel = *ctx_;
  }

  std::shared_ptr<platform::HttpClient> http = httpClient();
  registration::Deps deps{os_, *http, opts_.baseURL, {}, cancel};
  registration::ProgressFunc listener;
  if (progress) {
    // The lambda refers to the caller's callback, so it must not be called after Register has
    // returned.
    listener = [&progress](const std::vector<registration::StepInfo>& steps) {
      if (auto p = ProgressReport(steps)) progress(*p);
    };
  }
  auto cfg = registration::RunRegistration(deps, org_id, pin, listener);
  if (!cfg) return Fail(cfg.error());

  // The file is written before cfg_ changes, so a failed save leaves the agent unregistered in
  // memory and starts no collection.
  if (auto st = cfg->Save(os_); !st) return Fail(st.error().Wrap("saving registration"));
  (void)config::RestrictToAdmins(os_, config::Path(os_));  // the record stays usable without it

  // The result is filled before cfg is moved into cfg_ below, which may leave its strings empty.
  ipc::RegisterResult result{cfg->OrgID, cfg->OrgName, cfg->DeviceID};
  std::lock_guard lock(mu_);
  cfg_ = std::move(*cfg);
  startCollectionLocked();
  return result;
}

::tarn::Status Agent::Disconnect() {
  std::lock_guard ops(ops_);
  std::unique_lock lock(mu_);
  if (!cfg_.Registered) return Fail(Error("not registered"));
  return clearRegistrationLocked(lock);
}

::tarn::Status Agent::clearRegistrationLocked(std::unique_lock<std::mutex>& lock) {
  // Collection stops before the purge, because documents spooled after it would outlive the
  // registration they belong to.
  stopCollectionLocked(lock);
  // Documents not yet delivered belong to the registration that ends here.
  if (pipeline_ != nullptr) (void)pipeline_->Purge();
  config::Config next;
  next.DeviceID = cfg_.DeviceID;  // lets a later registration reuse the device
  if (auto st = next.Save(os_); !st) return Fail(st.error().Wrap("saving config"));
  // cfg_ is replaced only once the cleared record has been saved.
  cfg_ = std::move(next);
  return Ok();
}

::tarn::Status Agent::SetPaused(bool paused) {
  std::lock_guard ops(ops_);
  std::unique_lock lock(mu_);
  if (!cfg_.Registered) return Fail(Error("not registered"));
  cfg_.Paused = paused;
  if (auto st = cfg_.Save(os_); !st) return st;
  if (paused) {
    stopCollectionLocked(lock);
  } else {
    startCollectionLocked();
  }
  return Ok();
}

::tarn::Status Agent::ImportLegacy(const ipc::LegacyConfig& legacy) {
  std::lock_guard ops(ops_);
  CancelToken cancel;
  {
    std::lock_guard lock(mu_);
    if (cfg_.Registered) return Fail(Error("already registered"));
    if (ctx_) cancel = *ctx_;
  }
  // Only these three fields are required; the organisation name and registration time are passed
  // on as they come.
  if (legacy.DeviceID.empty() || legacy.AccessToken.empty() || legacy.OrgID.empty()) {
    return Fail(Error("incomplete legacy registration"));
  }
  const std::string domain(config::VendorDomain);
  auto known = checkDevice(legacy.AccessToken, legacy.DeviceID, cancel);
  if (!known) return Fail(known.error().Wrap("checking device with " + domain));
  if (!*known) {
    return Fail(Error("this device is no longer registered on " + domain + "; register again"));
  }
  // adopt locks mu_ itself, so mu_ must be free here. Passing the current base URL as the server
  // means confirmServer has nothing left to check.
  return adopt(opts_.baseURL, legacy.OrgID, legacy.OrgName, legacy.DeviceID, legacy.AccessToken,
               legacy.RegisteredAt);
}

// Works on a copy of the configuration and takes ops_ only once an answer is in, so a disconnect
// or pause can run during the request and the retry wait.
void Agent::confirmServer(const CancelToken& token) {
  for (;;) {
    config::Config copy;
    {
      std::lock_guard lock(mu_);
      copy = cfg_;
    }
    // An empty server, as set by importLegacyFromDisk, differs from the base URL and so leads to a
    // check.
    if (!copy.Registered || copy.Server == opts_.baseURL) return;

    auto known = checkDevice(copy.AccessToken, copy.DeviceID, token);
    if (token.Cancelled()) return;
    // A yes, a no and a refused token are final answers. Other errors, such as an unexpected
    // status, leave the registration alone and lead to a retry.
    if (known || known.error().Is(api::kTokenRefused)) {
      std::lock_guard ops(ops_);
      std::unique_lock lock(mu_);
      // A registration change since the check makes its answer moot.
      if (!cfg_.Registered || cfg_.AccessToken != copy.AccessToken) return;
      if (known && *known) {
        cfg_.Server = opts_.baseURL;
        if (auto st = cfg_.Save(os_); !st)
          logLine("tarn: saving config: " + st.error().Message() + "\n");
        if (!cfg_.Paused) startCollectionLocked();  // no-op when it already runs
        return;
      }
      logLine("tarn: this device was registered with another Quorix server (" + opts_.baseURL +
              " does not know it); register it again\n");
      if (auto st = clearRegistrationLocked(lock); !st) {
        logLine("tarn: " + st.error().Message() + "\n");
      }
      return;
    }
    logLine("tarn: checking the registration with " + opts_.baseURL + ": " +
            known.error().Message() + " (retrying)\n");
    // A false return means the wait was cancelled. After a full wait the loop copies cfg_ again,
    // so a disconnect in the meantime ends it at the check above.
    if (!token.SleepFor(opts_.confirmRetryDelay)) return;
  }
}

}  // namespace tarn::agent
