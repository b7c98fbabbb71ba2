// The Windows member of the combined event source: polls the event channels through the
// collector and answers the audit-policy health checks. Built once per start of collection on the
// events loop's thread and used only there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/probes.h"
#include "platform/platform.h"
#include "telemetry/checkpoints.h"
#include "winevents/audit.h"
#include "winevents/collector.h"

namespace tarn::winevents {

class Source final : public agent::EventSource {
 public:
  // `os` and `store` must outlive the source. `log` receives whole standard-error lines (unset:
  // standard error).
  Source(platform::Platform& os, telemetry::Checkpoints& store,
         std::function<std::string()> deviceID,
         std::function<void(const std::string&)> log = nullptr);

  void Poll(const CancelToken& cancel, const agent::DocSink& sink) override;
  std::vector<health::Check> Health(const CancelToken& cancel) override;
  void Close() override {}

  Collector& collector() { return collector_; }

 private:
  platform::Platform& os_;
  Collector collector_;
  HealthLog log_;
};

// The Windows member for the combined source: a Source on Windows, nullptr elsewhere (no
// channels, no tool runs, no "winlog:" keys, no checks).
std::unique_ptr<agent::EventSource> NewWindowsSource(platform::Platform& os,
                                                     telemetry::Checkpoints& store,
                                                     std::function<std::string()> deviceID);

}  // namespace tarn::winevents
