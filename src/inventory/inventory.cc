/*
 * Runs one collection pass, tracks which kinds are in a failure streak and hands the snapshot to
 * the tracker. The caller is expected to follow Run with Commit.
 */
#include "inventory/inventory.h"

#include "inventory/collect.h"

namespace tarn::inventory {

Collector::Collector(platform::Platform& os, const std::string& stateDir, std::string root,
                     Log log)
    : os_(os),
      root_(std::move(root)),
      log_(std::move(log)),
      tracker_(Tracker::NewTracker(stateDir, log_)) {}

std::vector<telemetry::Doc> Collector::Run(SystemTime now, const CancelToken& cancel) {
  Collection c = Collect(os_, root_, cancel);
  if (c.cancelled) {
    // A cancelled pass leaves the failure streaks untouched.
    tracker_.Discard();
    return {};
  }
  for (const auto& [kind, err] : c.failures) {
    // The insert succeeds only for the first failure of a streak.
    if (failing_.insert(kind).second && log_) {
      log_("tarn: inventory: " + kind + " not collected: " + err.Message() + "\n");
    }
  }
  // A kind collected again ends its streak, so its next failure is logged.
  for (const auto& [kind, items] : c.snapshot) {
    if (auto it = failing_.find(kind); it != failing_.end()) failing_.erase(it);
  }
  return tracker_.Run(c.snapshot, now);
}

void Collector::Commit() {
  if (auto st = tracker_.Commit(); !st && log_) {
    log_("tarn: inventory: " + st.error().Message() + "\n");
  }
}

}  // namespace tarn::inventory
