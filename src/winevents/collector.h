// The Windows event-channel collector: reads a fixed list of channels incrementally with
// wevtutil, remembers per channel the highest record ID read ("winlog:" + channel in the shared
// checkpoint store, as decimal text) and turns each new event into a document. A channel seen
// for the first time starts after its newest record, so nothing older than the first poll is
// sent. Each batch's checkpoint is stored before its documents go to the sink: a stop between
// the two loses those documents but never reads them twice. Not thread-safe: one events loop
// drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/probes.h"
#include "base/cancel.h"
#include "base/error.h"
#include "platform/platform.h"
#include "telemetry/checkpoints.h"

namespace tarn::winevents {

// The channels polled, in order.
extern const std::vector<std::string_view> kChannels;

inline constexpr std::string_view kCheckpointPrefix = "winlog:";
inline constexpr int kBatchSize = 1000;
inline constexpr int kMaxBatches = 5;  // per channel and poll
inline constexpr std::chrono::seconds kWevtutilLimit{60};
// A batch reaches the sink in slices of about this much event XML, each after its checkpoint,
// so large events (script blocks) are never all held as documents at once. A document holds its
// event's text about three times (the original, the event data, the ECS field) and spooling
// encodes it once more, so 4 MiB keeps a batch of 30 KB script blocks near 55 MiB.
inline constexpr size_t kSliceBytes = 4u << 20;

class Collector {
 public:
  // `store` must outlive the collector. `deviceID` is called once per event.
  Collector(platform::Platform& os, telemetry::Checkpoints& store,
            std::function<std::string()> deviceID);

  // Polls every channel in order, handing documents to `sink` as it goes. A failing channel ends
  // silently and the next one is polled; `cancel` ends the poll early (the tool run in progress
  // is ended). Errors of the store and of the sink are ignored.
  void Poll(const CancelToken& cancel, const agent::DocSink& sink);

  // One channel: at most kMaxBatches runs of kBatchSize events.
  void pollChannel(std::string_view channel, const CancelToken& cancel, const agent::DocSink& sink);

  // The record ID of the channel's newest event; 0 for an empty channel. Fails when the tool
  // fails or the ID is not a number.
  Result<uint64_t> newestRecordID(std::string_view channel, const CancelToken& cancel);

  // Runs wevtutil with `args` (60 s limit, `cancel`) and returns its output as UTF-8. Fails when
  // it cannot start, times out, is cancelled or exits non-zero.
  Result<std::string> wevtutil(std::vector<std::string> args, const CancelToken& cancel);

  // For tests: the slice size.
  void SetSliceBytes(size_t n) { sliceBytes_ = n; }

 private:
  void store(const std::string& key, uint64_t value);

  platform::Platform& os_;
  telemetry::Checkpoints& store_;
  std::function<std::string()> deviceID_;
  size_t sliceBytes_ = kSliceBytes;
};

}  // namespace tarn::winevents
