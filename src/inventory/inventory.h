// One inventory pass after another for the telemetry loop: collects the snapshot, logs each kind
// that could not be collected once per failure streak ("tarn: inventory: <kind> not collected:
// <reason>"; a pass cut short because collection stops is not a failure), and runs the tracker.
// Run computes; Commit keeps the new state once the caller has spooled the documents. Used by one
// loop; not thread-safe.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "inventory/tracker.h"
#include "platform/platform.h"

namespace tarn::inventory {

class Collector {
 public:
  using Log = std::function<void(std::string_view)>;

  // `root` is where the Linux readers look ("/" on a live system). `os` must outlive this.
  Collector(platform::Platform& os, const std::string& stateDir, std::string root, Log log);

  // The documents of one pass; none when `cancel` fired during it.
  std::vector<telemetry::Doc> Run(SystemTime now, const CancelToken& cancel);
  // Keeps the state of the last Run (write errors are logged).
  void Commit();

 private:
  platform::Platform& os_;
  std::string root_;
  Log log_;
  Tracker tracker_;
  std::set<std::string, std::less<>> failing_;
};

}  // namespace tarn::inventory
