/*
 * Passes each call on to a list of sources, one after another, and for Health joins their answers
 * into one list. New builds that list from the Windows channels, where there are any, and the
 * application logs. Both work over the same Checkpoints store.
 */
#include "events/events.h"

#include "winevents/source.h"

namespace tarn::events {

void Multi::Poll(const CancelToken& cancel, const agent::DocSink& sink) {
  for (auto& s : sources_) {
    // Checked before each source, so a cancelled poll starts no further one; the source already
    // running gets the same token.
    if (cancel.Cancelled()) return;
    s->Poll(cancel, sink);
  }
}

std::vector<health::Check> Multi::Health(const CancelToken& cancel) {
  std::vector<health::Check> out;
  for (auto& s : sources_) {
    auto checks = s->Health(cancel);
    out.insert(out.end(), checks.begin(), checks.end());
  }
  return out;
}

void Multi::Flush(const agent::DocSink& sink) {
  for (auto& s : sources_) s->Flush(sink);
}

void Multi::SetRoom(agent::SpoolRoom room) {
  for (auto& s : sources_) s->SetRoom(room);
}

void Multi::Close() {
  for (auto& s : sources_) s->Close();
}

std::unique_ptr<agent::EventSource> New(platform::Platform& os, telemetry::Checkpoints& store,
                                        std::function<std::string()> deviceID,
                                        const std::string& configDir) {
  std::vector<std::unique_ptr<agent::EventSource>> sources;
  // The Windows event channels come first (none outside Windows).
  if (auto windows = winevents::NewWindowsSource(os, store, deviceID)) {
    sources.push_back(std::move(windows));
  }

  // deviceID is moved only here, at its last use; moving it in the call above would leave this
  // collector with an unspecified function.
  sources.push_back(std::make_unique<AppLogsSource>(std::make_unique<applogs::Collector>(
      store, std::move(deviceID), configDir, os, applogs::BuiltInParsers())));
  return std::make_unique<Multi>(std::move(sources));
}

}  // namespace tarn::events
