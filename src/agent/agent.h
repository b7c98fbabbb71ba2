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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/probes.h"
#include "agent/schedule.h"
#include "base/error.h"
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
  std::shared_ptr<platform::HttpClient>
      client;  // the sender's client; a new one per request when null
  // Sees every list of documents a loop hands to the pipeline, just before it does.
  std::function<void(const std::vector<telemetry::Doc>&)> observe;
  // Receives each background failure line ("tarn: ...\n"); standard error when empty.
  std::function<void(std::string_view)> log;
  // Whether Run starts the control-channel server; tests on systems without Unix-domain sockets
  // (Wine) run the agent without it.
  bool controlChannel = true;
  // Receives the "running" line; standard output when empty.
  std::function<void(std::string_view)> print;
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
  ::tarn::Status Run(std::stop_token token);

  // The current access token and the identity documents are stamped with, read under mu_.
  std::string token();
  telemetry::Identity identity();

  // Whether the collection loops are running (started and not yet told to stop).
  bool CollectionRunning();
  // One entry per failing check of the last health pass.
  std::vector<std::string> HealthGaps();

  // ipc::Handler. Status and About report the current state; the operations that change the
  // registration or the pause state are not part of this build and fail with kUnsupported.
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

  // Locks ops_/mu_ for code that must hold them (control operations, tests).
  std::mutex& ops() { return ops_; }
  std::mutex& mu() { return mu_; }

 private:
  // The running loops. Their token is not linked to ctx_ by a stop callback (the MinGW runtime
  // can hang destroying one, see base/cancel.h): Run stops collection itself as soon as ctx_ is
  // cancelled, and collection never starts once it is.
  struct Collection {
    std::stop_source stop;
    std::vector<std::thread> loops;
  };

  Agent(platform::Platform& os, Options opts, config::Config cfg);

  void runTelemetry(std::stop_token stop);
  void runEvents(std::stop_token stop);
  void runLegacyMetrics(std::stop_token stop);

  void sampleStep(Sampler* sampler, int64_t& previous);
  void postureStep();
  void inventoryStep(Inventory* inventory);
  void refreshStep();
  void pollStep(EventSource* source);
  void healthStep(EventSource* source);
  void legacyStep();

  ::tarn::Status enqueue(std::vector<telemetry::Doc> docs);
  void logLine(const std::string& line);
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
  std::optional<std::stop_token> ctx_;
  std::unique_ptr<Collection> coll_;  // absent while collection is stopped

  // Built by Run before any other thread can see them; kept until the agent goes away.
  std::unique_ptr<telemetry::Spool> spool_;
  std::unique_ptr<telemetry::Pipeline> pipeline_;
};

}  // namespace tarn::agent
