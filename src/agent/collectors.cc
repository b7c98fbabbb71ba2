#include "agent/probes.h"

namespace tarn::agent {

Collectors BuiltInCollectors(platform::Platform&) {
  // No collector package is part of this build yet: the probes answer "not available", and the
  // sampler, inventory, event source and legacy payload are absent.
  Collectors c;
  c.probes = std::make_shared<Probes>();
  return c;
}

}  // namespace tarn::agent
