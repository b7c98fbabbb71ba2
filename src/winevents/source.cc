/*
 * Fits the collector and the audit health checks to the agent's event-source interface: both work
 * on the same platform object, and the factory yields a source on Windows only.
 */
#include "winevents/source.h"

namespace tarn::winevents {

Source::Source(platform::Platform& os, telemetry::Checkpoints& store,
               std::function<std::string()> deviceID, std::function<void(const std::string&)> log)
    : os_(os), collector_(os, store, std::move(deviceID)) {
  log_.write = std::move(log);
}

void Source::Poll(const CancelToken& cancel, const agent::DocSink& sink) {
  collector_.Poll(cancel, sink);
}

std::vector<health::Check> Source::Health(const CancelToken& cancel) {
  // The qualifier is needed because the member Health hides the namespace function. log_ is a
  // member, so its state lasts across passes.
  return winevents::Health(os_, cancel, log_);
}

std::unique_ptr<agent::EventSource> NewWindowsSource(platform::Platform& os,
                                                     telemetry::Checkpoints& store,
                                                     std::function<std::string()> deviceID) {
  if (os.Flavor() != platform::PathFlavor::kWindows) return nullptr;
  return std::make_unique<Source>(os, store, std::move(deviceID));
}

}  // namespace tarn::winevents
