// The agent's combined event source: the Windows event channels first, then the application
// logs, polled in that order over the shared checkpoint store. Each member streams its documents
// to the sink in batches whose read positions are already stored. Called from the events loop
// only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/probes.h"
#include "applogs/collector.h"
#include "platform/platform.h"
#include "telemetry/checkpoints.h"

namespace tarn::events {

// A list of sources: Poll, Health, Flush and Close go to each in order.
class Multi final : public agent::EventSource {
 public:
  explicit Multi(std::vector<std::unique_ptr<agent::EventSource>> sources)
      : sources_(std::move(sources)) {}
  void Poll(const CancelToken& cancel, const agent::DocSink& sink) override;
  std::vector<health::Check> Health(const CancelToken& cancel) override;
  void Flush(const agent::DocSink& sink) override;
  void SetRoom(agent::SpoolRoom room) override;
  void Close() override;

 private:
  std::vector<std::unique_ptr<agent::EventSource>> sources_;
};

// The application-log collector as an event source.
class AppLogsSource final : public agent::EventSource {
 public:
  explicit AppLogsSource(std::unique_ptr<applogs::Collector> c) : c_(std::move(c)) {}
  void Poll(const CancelToken& cancel, const agent::DocSink& sink) override {
    c_->Poll(cancel, sink);
  }
  std::vector<health::Check> Health(const CancelToken& cancel) override {
    return c_->Health(cancel);
  }
  void Flush(const agent::DocSink& sink) override { c_->FlushPending(sink); }
  void SetRoom(agent::SpoolRoom room) override { c_->room = std::move(room); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<applogs::Collector> c_;
};

// The combined source over `store` (which must outlive it); `configDir` holds "sources.json".
std::unique_ptr<agent::EventSource> New(platform::Platform& os, telemetry::Checkpoints& store,
                                        std::function<std::string()> deviceID,
                                        const std::string& configDir);

}  // namespace tarn::events
