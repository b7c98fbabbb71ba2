/*
 * Adapts the separate collector packages to the interfaces the agent's loops call, and bundles
 * them into one Collectors value. Probes and legacy metrics are single shared objects that live as
 * long as the bundle, while sampler, inventory and event source come from factories, so each start
 * of a loop gets its own. The adapters mostly convert types and pass the cancel token through. The
 * probes, the legacy adapter and the factories hold the platform by reference, so it must outlive
 * the bundle.
 */
#include "agent/probes.h"
#include "platform/host_stats.h"
#include "sysmetrics/sampler.h"
#include "sysmetrics/sessions.h"
#include "sysmetrics/time_sync.h"

#include <cstdio>

#include "config/build.h"
#include "inventory/inventory.h"
#include "metrics/host.h"
#include "metrics/send.h"
#include "platform/http_client.h"
#include "config/paths.h"
#include "events/events.h"

namespace tarn::agent {

namespace {

// The host probes of this build. Each collector package contributes its methods; a probe that is
// not in the build keeps the base class's "not available" answer.
class BuiltInProbes final : public Probes {
 public:
  explicit BuiltInProbes(platform::Platform& os) : os_(os) {}

  // Posture, disk encryption, drive health, uptime and temperature.
  PostureFacts Posture(const CancelToken& cancel) override {
    // A Host is built for each call, so the probes carry no state of it from one pass to the next.
    metrics::Posture p = metrics::Host(os_).PostureFacts(cancel);
    PostureFacts out;
    // A fact that could not be determined stays empty, which keeps "unknown" apart from an answer
    // such as "not enabled".
    if (p.Patch) out.Patch = PatchInfo{p.Patch->LastDate, p.Patch->MissingCriticalCount};
    if (p.Firewall) out.Firewall = FirewallInfo{p.Firewall->Enabled, p.Firewall->Provider};
    if (p.Antivirus) {
      const metrics::AntivirusInfo& a = *p.Antivirus;
      // Filled by position, so the order here must follow the field order of AntivirusInfo; the
      // same holds for the other structs built this way.
      out.Antivirus = AntivirusInfo{a.Installed, a.Name, a.Enabled, a.RealTime, a.DefsDate};
    }
    return out;
  }
  std::optional<EncryptionInfo> DiskEncryption(const CancelToken& cancel) override {
    auto e = metrics::Host(os_).DiskEncryption(cancel);
    if (!e) return std::nullopt;
    return EncryptionInfo{e->Enabled, e->Provider, e->Volume};
  }
  std::vector<DriveHealth> DrivesHealth(const CancelToken& cancel) override {
    std::vector<DriveHealth> out;
    for (const metrics::DriveHealth& d : metrics::Host(os_).DrivesHealth(cancel)) {
      out.push_back({d.Device, d.Model, d.Status});
    }
    return out;
  }
  UptimeFacts Uptime(const CancelToken& cancel) override {
    metrics::UptimeInfo u = metrics::Host(os_).Uptime(cancel);
    UptimeFacts out;
    out.Seconds = u.Seconds;
    // Converted to the tick of SystemTime, which can drop finer digits. An unknown boot time stays
    // empty while Seconds is still reported.
    if (u.Boot) out.Boot = std::chrono::time_point_cast<SystemTime::duration>(*u.Boot);
    return out;
  }
  std::optional<double> Temperature(const CancelToken& cancel) override {
    return metrics::Host(os_).Temperature(cancel);
  }

  // Time sync and user sessions.
  std::optional<telemetry::Doc> TimeSyncDoc(SystemTime now, const CancelToken& cancel) override {
    // Created on the first call and kept until the process ends, so it is shared by all instances
    // of this class and survives restarts of collection. UsersDoc has a separate one.
    static platform::HostStats host;
    return sysmetrics::TimeSyncDoc(os_, host, now, cancel);
  }
  std::optional<telemetry::Doc> UsersDoc(SystemTime now, const CancelToken& cancel) override {
    static platform::HostStats host;
    return sysmetrics::UsersDocOf(os_, host, now, cancel);
  }

 private:
  platform::Platform& os_;
};

// Inventory: one collector per start of collection, reading its state from the state directory.
class BuiltInInventory final : public Inventory {
 public:
  BuiltInInventory(platform::Platform& os, const std::string& stateDir,
                   std::function<void(std::string_view)> log)
      : inv_(os, stateDir, "/", std::move(log)) {}
  std::vector<telemetry::Doc> Run(SystemTime now, const CancelToken& cancel) override {
    return inv_.Run(now, cancel);
  }
  // Kept apart from Run so the agent can commit after the documents have been spooled; after a
  // failure it skips this call.
  void Commit() override { inv_.Commit(); }

 private:
  inventory::Collector inv_;
};

// The legacy metrics payload, posted below the agent's base URL.
class BuiltInLegacy final : public LegacyMetrics {
 public:
  BuiltInLegacy(platform::Platform& os, std::string baseURL,
                std::shared_ptr<platform::HttpClient> client)
      : os_(os), baseURL_(std::move(baseURL)), client_(std::move(client)) {
    // Tests the member, since the parameter has been moved from. The client made here is reused
    // for every later send.
    if (!client_) client_ = platform::MakeHttpClient();
  }
  Status CollectAndSend(const config::Config& cfg, const CancelToken& cancel) override {
    // IDs and token come from the record passed with each call, so a new registration takes effect
    // with the next send; only the base URL and client are fixed at construction.
    metrics::Payload p = metrics::Host(os_).Collect(
        {cfg.DeviceID, cfg.OrgID, std::string(config::Version)}, cancel);
    return metrics::Send(p, cfg.AccessToken, baseURL_, *client_, cancel);
  }

 private:
  platform::Platform& os_;
  std::string baseURL_;
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace

Collectors BuiltInCollectors(platform::Platform& os) {
  // The null client makes the legacy adapter create a native one, and the empty log selects
  // standard error.
  return BuiltInCollectors(os, CollectorSettings{std::string(config::BaseURL), nullptr, {}});
}

Collectors BuiltInCollectors(platform::Platform& os, const CollectorSettings& settings) {
  std::function<void(std::string_view)> log = settings.log;
  if (!log) {
    // A string_view need not end in a zero byte, so it is written by length instead of with fputs.
    log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  }
  Collectors c;
  c.probes = std::make_shared<BuiltInProbes>(os);
  // Host sampler and its failure count.
  c.newSampler = [&os]() -> std::unique_ptr<Sampler> {
    struct HostSampler final : Sampler {
      std::unique_ptr<sysmetrics::Sampler> s;
      std::vector<telemetry::Doc> Sample(SystemTime now, const CancelToken& cancel) override {
        return s->Sample(now, cancel);
      }
    };
    auto h = std::make_unique<HostSampler>();
    h->s = sysmetrics::NewHostSampler(os);
    return h;
  };
  // A running total that is not tied to one sampler, so it continues when collection restarts and
  // a new sampler is made.
  c.collectorErrors = [] { return sysmetrics::CollectorErrors().load(); };

  // Inventory.
  c.newInventory = [&os, log](const std::string& stateDir) -> std::unique_ptr<Inventory> {
    return std::make_unique<BuiltInInventory>(os, stateDir, log);
  };

  // Event sources (Windows event channels, application logs).
  c.newEvents = [&os](telemetry::Checkpoints& store, std::function<std::string()> deviceID) {
    return events::New(os, store, std::move(deviceID), config::Dir(os));
  };

  // Legacy metrics payload.
  c.legacy = std::make_shared<BuiltInLegacy>(os, settings.baseURL, settings.client);

  return c;
}

}  // namespace tarn::agent
