#include "agent/probes.h"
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

  // Time sync and user sessions.

 private:
  [[maybe_unused]] platform::Platform& os_;
};

}  // namespace

Collectors BuiltInCollectors(platform::Platform& os) {
  Collectors c;
  c.probes = std::make_shared<BuiltInProbes>(os);
  // Host sampler and its failure count.

  // Inventory.

  // Event sources (Windows event channels, application logs).
  c.newEvents = [&os](telemetry::Checkpoints& store, std::function<std::string()> deviceID) {
    return events::New(os, store, std::move(deviceID), config::Dir(os));
  };

  // Legacy metrics payload.

  return c;
}

}  // namespace tarn::agent
