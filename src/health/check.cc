/*
 * Builds the state document in one pass over the checks, recording each result and gathering the
 * names of the failed ones.
 */
#include "health/check.h"

namespace tarn::health {

telemetry::Doc Doc(const std::vector<Check>& checks, std::chrono::system_clock::time_point t) {
  telemetry::Doc d = telemetry::New("state", "tarn.telemetry.health", t);
  telemetry::StringList missing;
  for (const Check& c : checks) {
    d.Set("tarn.telemetry.checks." + c.ID, c.OK);
    if (!c.OK) missing.push_back(c.Name);
  }
  // Counted before the list is moved away below.
  d.Set("tarn.telemetry.gaps", static_cast<int64_t>(missing.size()));
  if (!missing.empty()) d.Set("tarn.telemetry.missing", std::move(missing));
  return d;
}

}  // namespace tarn::health
