// The agent: the heart of the "_agent" process. It owns the configuration record, the delivery
// pipeline and the control-channel server, and while the device is registered and not paused it
// runs three collection loops on their own threads:
//   telemetry: host sample, uptime, sessions and heartbeat every 60 s (first at once); posture,
//     time sync, drive health and temperature 30 s after start and then 900 s after each pass;
//     inventory 120 s after start and then 3600 s after each pass; host fields every 3600 s;
//   events: a poll of the event source at once and every 30 s, its health checks at once (after
//     the first poll) and every 900 s;
//   legacy metrics: the legacy payload at once and every 600 s.
// Every loop hands its documents to the pipeline, which stamps and spools them; delivery runs
// whether or not collection does.
//
// Locks, always in this order: the control channel's request lock -> ops_ -> mu_ -> the
// pipeline's, spool's and checkpoint store's own. mu_ is held only briefly and never while
// waiting for the loops or across a network call. Thread-safe.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/probes.h"
#include "agent/schedule.h"
#include "base/cancel.h"
#include "base/error.h"
#include "config/build.h"
#include "config/config.h"
#include "ipc/server.h"
#include "platform/http_client.h"
#include "platform/platform.h"
#include "telemetry/doc.h"
#include "telemetry/pipeline.h"
#include "telemetry/spool.h"
#include "telemetry/stamp.h"

namespace tarn::agent {

// Byte cap of the agent's spool (512 MiB).
inline constexpr int64_t kSpoolCap = 536870912;

// The loops' periods. The defaults are the product's; tests shorten them.
struct Periods {
  Duration sample = std::chrono::seconds(60);
  Duration postureFirst = std::chrono::seconds(30);
  Duration postureAfter = std::chrono::seconds(900);
  Duration inventoryFirst = std::chrono::seconds(120);
  Duration inventoryAfter = std::chrono::seconds(3600);
  Duration hostRefresh = std::chrono::seconds(3600);
  Duration eventsPoll = std::chrono::seconds(30);
  Duration health = std::chrono::seconds(900);
  Duration legacy = std::chrono::seconds(600);
};

// Construction options. The product passes none; every field's default is the product's
// behaviour, and the others exist for tests.
struct Options {
  Periods periods;
  LoopClock* clock = nullptr;            // SteadyClock() when null; must outlive the agent
  std::optional<Collectors> collectors;  // BuiltInCollectors(os) when absent
  // Every HTTP request of the agent goes through it (delivery, registration, device checks); a
  // native one when null.
  std::shared_ptr<platform::HttpClient> client;
  // The vendor API base URL: the ingest endpoint, registration and device checks hang below it,
  // and a registration made against any other server is confirmed with it.
  std::string baseURL = std::string(config::BaseURL);
  // Wait between two attempts to confirm a registration while the server cannot be reached.
  std::chrono::nanoseconds confirmRetryDelay = std::chrono::seconds(300);
  // Sees every list of documents a loop hands to the pipeline, just before it does.
  std::function<void(const std::vector<telemetry::Doc>&)> observe;
  // Receives each background failure line ("tarn: ...\n"); standard error when empty.
  std::function<void(std::string_view)> log;
  // Whether Run starts the control-channel server; tests on systems without Unix-domain sockets
  // (Wine) run the agent without it.
  bool controlChannel = true;
  // Receives the "running" line; standard output when empty.
  std::function<void(std::string_view)> print;
  // The spool's byte cap; an eighth of it stays free for the loops that cannot wait (SpoolRoom).
  int64_t spoolCap = kSpoolCap;
};

class Agent final : public ipc::Handler {
 public:
  // Loads the configuration ("loading config: %w"). `os` must outlive the agent.
  static Result<std::unique_ptr<Agent>> New(platform::Platform& os, Options opts = {});
  ~Agent() override;
  Agent(const Agent&) = delete;  // owns threads that point back at it
  Agent& operator=(const Agent&) = delete;

  // Runs until `token` is cancelled: opens the spool (its error is returned unchanged), reads
  // the host fields, starts delivery and the control channel ("starting IPC server: %w"), prints
  // the "running" line, and collects while registered and not paused. On cancellation the loops
  // and the delivery task are stopped and awaited and the spool is closed. Call once.
  ::tarn::Status Run(const CancelToken& token);

  // The current access token and the identity documents are stamped with, read under mu_.
  std::string token();
  telemetry::Identity identity();

  // Whether the collection loops are running (started and not yet told to stop).
  bool CollectionRunning();
  // One entry per failing check of the last health pass.
  std::vector<std::string> HealthGaps();

  // ipc::Handler. Status and About report the current state. SetPaused ("not registered"; a
  // save failure leaves the new value in memory and collection untouched), Register ("already
  // registered to %q; disconnect first", the workflow's errors, "saving registration: ..."),
  // Disconnect ("not registered", "saving config: ...": collection stopped, spool purged, only
  // the device ID kept) and ImportLegacy ("already registered", "incomplete legacy
  // registration", "checking device with <domain>: ...", "this device is no longer registered
  // on <domain>; register again") each hold ops() throughout and save the configuration.
  ipc::StatusResponse Status() override;
  ipc::AboutResponse About() override;
  ::tarn::Status SetPaused(bool paused) override;
  Result<ipc::RegisterResult> Register(const std::string& org_id, const std::string& pin,
                                       const ipc::ProgressCallback& progress) override;
  ::tarn::Status Disconnect() override;
  ::tarn::Status ImportLegacy(const ipc::LegacyConfig& legacy) override;

  // Collection control; the caller holds mu_. stopCollectionLocked releases `lock` while it
  // waits for the loops and holds it again on return.
  void startCollectionLocked();
  void stopCollectionLocked(std::unique_lock<std::mutex>& lock);

  // Builds the heartbeat from the pipeline's figures; `previous` is the drop total of the loop's
  // previous heartbeat and is updated to the current total.
  telemetry::Doc heartbeat(SystemTime now, int64_t& previous);

  // Internal, exposed for tests.
  // Stops collection, purges the spool and replaces the registration by a record that keeps only
  // the device ID; the caller holds ops_ and `lock` on mu_ (released while the loops finish).
  // Error: "saving config: ..." (the in-memory record then stays as it was).
  ::tarn::Status clearRegistrationLocked(std::unique_lock<std::mutex>& lock);
  // Confirms a registration whose server is not Options::baseURL by asking that server about the
  // device: known, it records the server; unknown or refused token, it clears the registration.
  // A transport failure or unexpected status is retried every confirmRetryDelay until `token` is
  // cancelled. Run starts it on its own thread when needed.
  void confirmServer(const CancelToken& token);
  // Saves and applies a registration made elsewhere (unpaused, collectors on, synced now) and
  // starts collection when the agent runs. A save failure is returned unchanged.
  ::tarn::Status adopt(const std::string& server, const std::string& orgID,
                       const std::string& orgName, const std::string& deviceID,
                       const std::string& token, Time registeredAt);
  // Adopts the newest registered per-user configuration of an earlier installation (with an
  // empty server, so that Run confirms it) and renames every such file to <path>.migrated.
  // Failures are written as one line. New calls it when elevated and unregistered.
  void importLegacyFromDisk();
  // The per-user configuration files of the earlier installation, in name order:
  // <SystemDrive or "C:">\Users\*\.tarn\config.json (on POSIX $SystemDrive/Users/*/... when
  // the variable is set, otherwise /home/*/...).
  std::vector<std::string> legacyConfigPaths();

  // Locks ops_/mu_ for code that must hold them (control operations, tests).
  std::mutex& ops() { return ops_; }
  std::mutex& mu() { return mu_; }

 private:
  // The running loops. Their token is separate from ctx_ (collection also stops while the agent
  // runs on): Run stops collection itself once ctx_ is cancelled, and collection never starts
  // once it is.
  struct Collection {
    CancelSource cancel;  // ends the loops' waits and the collectors' work
    std::vector<std::thread> loops;
  };

  Agent(platform::Platform& os, Options opts, config::Config cfg);

  void runTelemetry(const CancelToken& cancel);
  void runEvents(const CancelToken& cancel);
  void runLegacyMetrics(const CancelToken& cancel);

  void sampleStep(Sampler* sampler, int64_t& previous, const CancelToken& cancel);
  void postureStep(const CancelToken& cancel);
  void inventoryStep(Inventory* inventory, const CancelToken& cancel);
  void refreshStep();
  void pollStep(EventSource* source, const CancelToken& cancel);
  void healthStep(EventSource* source, const CancelToken& cancel);
  void legacyStep(const CancelToken& cancel);
  // The events loop's sink: stages one chunk for the spool, logging a failure. flushEvents
  // spools what is staged; the loop calls it after each poll and at its end.
  ::tarn::Status enqueueEvents(std::vector<telemetry::Doc>& docs);
  void flushEvents();

  ::tarn::Status enqueue(std::vector<telemetry::Doc>&& docs);
  void logLine(const std::string& line);
  void printLine(const std::string& line);
  // Options::client, or a new native client when there is none.
  std::shared_ptr<platform::HttpClient> httpClient();
  // Asks the vendor API (each request limited to 20 s) whether it knows the device.
  Result<bool> checkDevice(const std::string& token, const std::string& deviceID,
                           const CancelToken& cancel);
  SystemTime now() { return os_.Now(); }

  platform::Platform& os_;
  Options opts_;
  Collectors collectors_;
  LoopClock& clock_;

  std::mutex ops_;
  std::mutex mu_;
  config::Config cfg_;
  std::shared_ptr<const telemetry::HostFields> hostFields_;
  std::vector<std::string> healthGaps_;
  std::optional<CancelToken> ctx_;
  std::unique_ptr<Collection> coll_;  // absent while collection is stopped

  // Built by Run before any other thread can see them; kept until the agent goes away.
  std::unique_ptr<telemetry::Spool> spool_;
  std::unique_ptr<telemetry::Pipeline> pipeline_;
};

}  // namespace tarn::agent
