// The collectors the agent's loops drive, seen from the agent: small interfaces over the host
// sampler, the posture, drive, temperature, uptime, time-sync and session probes, the inventory
// tracker, the event sources and the legacy metrics payload. Each loop builds or calls them as
// the collection loops describe; a collector that is not part of this build contributes nothing
// (no documents, no errors). Implementations must be safe to call from the loop task that owns
// them; the shared Probes object is called from one loop at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "config/config.h"
#include "health/check.h"
#include "telemetry/doc.h"

namespace tarn::telemetry {
class Checkpoints;
}
namespace tarn::platform {
class HttpClient;
}

namespace tarn::agent {

using SystemTime = std::chrono::system_clock::time_point;

// Probe records of the posture, disk-encryption and drive-health probes.
struct PatchInfo {
  std::string LastDate;  // YYYY-MM-DD or ""
  int64_t MissingCriticalCount = 0;
};
struct FirewallInfo {
  bool Enabled = false;
  std::string Provider;
};
struct AntivirusInfo {
  bool Installed = false;
  std::string Name;
  bool Enabled = false;
  bool RealTime = false;
  std::string DefsDate;  // YYYY-MM-DD or ""
};
struct EncryptionInfo {
  bool Enabled = false;
  std::string Provider;
  std::string Volume;
};
struct DriveHealth {
  std::string Device;
  std::string Model;
  std::string Status;
};
struct PostureFacts {
  std::optional<PatchInfo> Patch;
  std::optional<FirewallInfo> Firewall;
  std::optional<AntivirusInfo> Antivirus;
};
struct UptimeFacts {
  int64_t Seconds = 0;             // 0 when not available
  std::optional<SystemTime> Boot;  // absent when not available
};

// Host probes. None fails: an unavailable probe answers absent or empty. The defaults are what a
// build without the probes reports. `cancel` fires when collection stops: a probe then returns at
// once with what it has (its tool runs are ended).
class Probes {
 public:
  virtual ~Probes() = default;
  virtual PostureFacts Posture(const CancelToken&) { return {}; }
  virtual std::optional<EncryptionInfo> DiskEncryption(const CancelToken&) { return std::nullopt; }
  virtual std::vector<DriveHealth> DrivesHealth(const CancelToken&) { return {}; }
  virtual UptimeFacts Uptime(const CancelToken&) { return {}; }
  // Degrees Celsius.
  virtual std::optional<double> Temperature(const CancelToken&) { return std::nullopt; }
  // The time-synchronisation document for `now`.
  virtual std::optional<telemetry::Doc> TimeSyncDoc(SystemTime, const CancelToken&) {
    return std::nullopt;
  }
  // The user-session document, when the sessions could be read.
  virtual std::optional<telemetry::Doc> UsersDoc(SystemTime, const CancelToken&) {
    return std::nullopt;
  }
};

// The host sampler: one per start of collection (rates start over). Sample never fails.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual std::vector<telemetry::Doc> Sample(SystemTime now, const CancelToken& cancel) = 0;
};

// Inventory collection and change tracking: one per start of collection, reading its state from
// the state directory. Run collects a snapshot and returns the change documents; the new state
// is kept only once Commit is called, which the loop does after the documents were spooled (a
// pass whose documents could not be spooled reports the same changes again next time).
class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual std::vector<telemetry::Doc> Run(SystemTime now, const CancelToken& cancel) = 0;
  virtual void Commit() {}
};

// Receives one batch of event documents; its read positions are already stored. An error means
// the batch could not be spooled (the loop has logged it); the source goes on. The sink may take
// the documents or leave them: a source clears the vector after the call and keeps its capacity
// for the next batch (a batch of a thousand documents is a block big enough that freeing and
// making it again per batch shows in a busy poll).
using DocSink = std::function<Status(std::vector<telemetry::Doc>&&)>;

// The bytes the spool can still take before its cap would drop documents, less a reserve kept for
// the other loops; zero or less when it is (nearly) full. Thread-safe.
using SpoolRoom = std::function<int64_t()>;

// A source of event documents (Windows event channels and application logs).
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Reads what is new since the previous call and hands it to `sink` batch by batch, each batch
  // once its read positions are stored, so a poll never holds all it read. Returns early, with
  // the batches so far handed on, when `cancel` fires.
  virtual void Poll(const CancelToken& cancel, const DocSink& sink) = 0;
  virtual std::vector<health::Check> Health(const CancelToken& cancel) = 0;
  // At a clean end of the events loop, before Close: hands on every record still pending
  // (multi-line records and entries whose lines were already committed).
  virtual void Flush(const DocSink&) {}
  // Called once, before the first Poll. A source whose input waits where it is (log files, whose
  // read positions simply stay) reads only what fits into `room`, so a spool that delivery cannot
  // empty fast enough stops the reading instead of dropping what was read. Others ignore it.
  virtual void SetRoom(SpoolRoom room) { (void)room; }
  virtual void Close() = 0;
};

// The legacy metrics payload: collects it for a copy of the configuration and posts it with the
// copy's access token.
class LegacyMetrics {
 public:
  virtual ~LegacyMetrics() = default;
  virtual Status CollectAndSend(const config::Config& cfg, const CancelToken& cancel) = 0;
};

// What the loops build and call. Empty factories and null pointers mean "not in this build".
struct Collectors {
  std::shared_ptr<Probes> probes;
  std::function<std::unique_ptr<Sampler>()> newSampler;
  std::function<std::unique_ptr<Inventory>(const std::string& stateDir)> newInventory;
  // Called with the checkpoint store (which outlives the source) and a function returning the
  // current device ID.
  std::function<std::unique_ptr<EventSource>(telemetry::Checkpoints& store,
                                             std::function<std::string()> deviceID)>
      newEvents;
  std::shared_ptr<LegacyMetrics> legacy;
  // The process-wide count of failed host samples.
  std::function<int64_t()> collectorErrors;
};

// What the built-in collectors need from the agent besides the platform.
struct CollectorSettings {
  // The vendor API base URL; the legacy metrics payload is posted below it.
  std::string baseURL;
  // The HTTP client for the legacy metrics send; a native one when null.
  std::shared_ptr<platform::HttpClient> client;
  // Receives each background failure line ("tarn: ...\n"); standard error when empty.
  std::function<void(std::string_view)> log;
};

// The collectors of this build. The first form uses the compiled-in base URL, a native HTTP
// client and standard error.
Collectors BuiltInCollectors(platform::Platform& os);
Collectors BuiltInCollectors(platform::Platform& os, const CollectorSettings& settings);

}  // namespace tarn::agent
