#include "agent/probes.h"
#include "platform/host_stats.h"
#include "sysmetrics/sampler.h"
#include "sysmetrics/sessions.h"
#include "sysmetrics/time_sync.h"

namespace tarn::agent {

namespace {

// The host probes of this build. Each collector package contributes its methods; a probe that is
// not in the build keeps the base class's "not available" answer.
class BuiltInProbes final : public Probes {
 public:
  explicit BuiltInProbes(platform::Platform& os) : os_(os) {}

  // Posture, disk encryption, drive health, uptime and temperature.

  // Time sync and user sessions.
  std::optional<telemetry::Doc> TimeSyncDoc(SystemTime now, const CancelToken& cancel) override {
    static platform::HostStats host;
    return sysmetrics::TimeSyncDoc(os_, host, now, cancel);
  }
  std::optional<telemetry::Doc> UsersDoc(SystemTime now, const CancelToken& cancel) override {
    static platform::HostStats host;
    return sysmetrics::UsersDocOf(os_, host, now, cancel);
  }

 private:
  [[maybe_unused]] platform::Platform& os_;
};

}  // namespace

Collectors BuiltInCollectors(platform::Platform& os) {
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
  c.collectorErrors = [] { return sysmetrics::CollectorErrors().load(); };

  // Inventory.

  // Event sources (Windows event channels, application logs).

  // Legacy metrics payload.

  return c;
}

}  // namespace tarn::agent
