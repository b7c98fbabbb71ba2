#include "agent/probes.h"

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

  // Legacy metrics payload.

  return c;
}

}  // namespace tarn::agent
