/*
 * Carries the agent from loading its configuration through Run, which builds the spool and
 * pipeline, starts delivery, and then starts the collection loops when the device is registered
 * and not paused. Each loop turns what its collectors return into documents and hands them to the
 * pipeline, through enqueue or, for events, by staging chunks and flushing them once per poll. The
 * configuration record, host fields, health gaps and the running collection are shared between
 * threads under mu_, so slow work happens on copies or before the lock is taken. Shutdown depends
 * on order: the collection loops end first, then delivery, then the control server, and the spool
 * closes last.
 */
#include "agent/agent.h"

#include <utility>

#include "agent/documents.h"
#include "base/cancel.h"
#include "base/thread.h"
#include "config/build.h"
#include "config/paths.h"
#include "health/check.h"
#include "hostinfo/hostinfo.h"
#include "telemetry/checkpoints.h"

namespace tarn::agent {
namespace {

// Closes an event source on every way out of the events loop.
struct SourceCloser {
  // Not owned; null when the collectors offer no event source.
  EventSource* source;
  ~SourceCloser() {
    if (source != nullptr) source->Close();
  }
};

}  // namespace

// Members are initialised in declaration order, so opts_ is filled before collectors_ and clock_
// read it. The initialisers must use opts_, because the parameter has been moved from by then.
Agent::Agent(platform::Platform& os, Options opts, config::Config cfg)
    : os_(os),
      opts_(std::move(opts)),
      collectors_(
          opts_.collectors
              ? *opts_.collectors
              : BuiltInCollectors(os, CollectorSettings{opts_.baseURL, opts_.client, opts_.log})),
      clock_(opts_.clock != nullptr ? *opts_.clock : SteadyClock()),
      cfg_(std::move(cfg)) {
  // sampleStep and postureStep dereference probes without a check, so a set of collectors without
  // them gets the base class, which answers "not available".
  if (!collectors_.probes) collectors_.probes = std::make_shared<Probes>();
}

Result<std::unique_ptr<Agent>> Agent::New(platform::Platform& os, Options opts) {
  auto cfg = config::Load(os);
  if (!cfg) return Fail(cfg.error().Wrap("loading config"));
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Agent> agent(new Agent(os, std::move(opts), std::move(*cfg)));
  // No other thread knows the agent yet, so cfg_ is read without mu_. ctx_ is still empty, so a
  // registration adopted here starts no loops; Run decides on that later.
  if (os.IsElevated() && !agent->cfg_.Registered) agent->importLegacyFromDisk();
  return agent;
}

// Does nothing after a completed Run. Otherwise it joins loops that are still running, since they
// hold a pointer to this agent and destroying a joinable std::thread ends the process.
Agent::~Agent() {
  std::unique_lock lock(mu_);
  stopCollectionLocked(lock);
}

::tarn::Status Agent::Run(const CancelToken& token) {
  {
    // Setting ctx_ is what allows startCollectionLocked to act; before this it returns at once.
    std::lock_guard lock(mu_);
    ctx_ = token;
  }
  std::string spoolDir = config::JoinPath(os_.Flavor(), config::StateDir(os_), "spool");
  auto spool = telemetry::OpenSpool(spoolDir, opts_.spoolCap);
  if (!spool) return Fail(spool.error());
  spool_ = std::move(*spool);

  // Read before taking mu_, so that callers of token() or Status() do not wait for the host
  // queries.
  auto fields = std::make_shared<const telemetry::HostFields>(hostinfo::Fields(os_));
  {
    std::lock_guard lock(mu_);
    hostFields_ = std::move(fields);
  }

  telemetry::Sender sender;
  sender.Endpoint = opts_.baseURL + "/tarn-ingest";
  // A callback instead of a fixed string, so a token changed by a later registration is picked up
  // without rebuilding the pipeline.
  sender.Token = [this] { return this->token(); };
  sender.AgentVersion = std::string(config::Version);
  // A raw pointer: opts_ keeps the client alive for as long as the agent, and so for as long as
  // pipeline_. It may be null.
  sender.Client = opts_.client.get();
  pipeline_ = std::make_unique<telemetry::Pipeline>(*spool_, std::move(sender),
                                                    [this] { return identity(); });

  // The delivery task runs until the token is cancelled and is awaited before the spool closes,
  // since it reads the spool until it stops. If the control channel cannot start, the run ends
  // before delivery started.
  std::unique_ptr<ipc::Server> server;
  // Started only after pipeline_ is set, because a request can arrive on another thread at once
  // and Status reads pipeline_ without a lock.
  if (opts_.controlChannel) {
    server = std::make_unique<ipc::Server>(os_, *this);
    if (auto st = server->Start(token); !st) {
      (void)spool_->Close();
      return Fail(st.error().Wrap("starting IPC server"));
    }
  }
  auto started = StartThread([this, token] { pipeline_->Run(token); });
  if (!started) {
    // Requests may already be running, so the server goes away before the spool is closed under
    // them.
    server.reset();
    (void)spool_->Close();
    return Fail(started.error().Wrap("starting delivery"));
  }
  // From here on a return without joining would destroy a joinable thread and end the process, so
  // later failures are logged instead of returned.
  std::thread delivery = std::move(*started);

  printLine("Tarn Agent " + std::string(config::Version) + " running (state: " + config::Dir(os_) +
            ")\n");

  bool confirm = false;
  {
    std::lock_guard lock(mu_);
    // With a different, non-empty server recorded, confirm is true and unconfirmed is false:
    // collection starts now while the check runs beside it. With an empty server both are true and
    // only the check starts. With a server equal to baseURL neither is true and no check is made.
    confirm = cfg_.Registered && cfg_.Server != opts_.baseURL;
    // A registration adopted from a per-user file (no server recorded: its user could have
    // written it) collects nothing until the server has confirmed it.
    const bool unconfirmed = confirm && cfg_.Server.empty();
    if (cfg_.Registered && !cfg_.Paused && !unconfirmed) startCollectionLocked();
  }
  std::thread confirmation;
  if (confirm) {
    if (auto t = StartThread([this, token] { confirmServer(token); })) {
      confirmation = std::move(*t);
    } else {
      logLine("tarn: checking the registration: " + t.error().Message() + "\n");
    }
  }

  token.Wait();

  // The confirmation ends its retry wait and any request at the cancellation.
  if (confirmation.joinable()) confirmation.join();
  {
    std::unique_lock lock(mu_);
    // ctx_ is cancelled by now, so startCollectionLocked refuses and no control request can bring
    // the loops back while the rest shuts down.
    stopCollectionLocked(lock);
  }
  delivery.join();
  server.reset();  // waits for requests still running
  (void)spool_->Close();
  return Ok();
}

std::string Agent::token() {
  std::lock_guard lock(mu_);
  return cfg_.AccessToken;
}

// All IDs are copied under one lock, so a document never mixes the device of one registration with
// the organisation of another. Host shares the immutable host fields instead of copying them, and
// is null until Run has read them.
telemetry::Identity Agent::identity() {
  std::lock_guard lock(mu_);
  telemetry::Identity id;
  id.DeviceID = cfg_.DeviceID;
  id.OrgID = cfg_.OrgID;
  id.OrgName = cfg_.OrgName;
  id.AgentVersion = std::string(config::Version);
  id.Host = hostFields_;
  return id;
}

// Turns false as soon as stopCollectionLocked takes coll_, even while the loops are still
// finishing.
bool Agent::CollectionRunning() {
  std::lock_guard lock(mu_);
  return coll_ != nullptr;
}

std::vector<std::string> Agent::HealthGaps() {
  std::lock_guard lock(mu_);
  return healthGaps_;
}

void Agent::startCollectionLocked() {
  // Makes the call harmless when collection already runs, before Run has set its token, and after
  // that token is cancelled.
  if (coll_ != nullptr || !ctx_ || ctx_->Cancelled()) return;
  auto c = std::make_unique<Collection>();
  // Each loop captures its own copy of this token, so cancelling the collection reaches all of
  // them at once.
  CancelToken cancel = c->cancel.Token();
  // A loop that cannot start is logged; the others run.
  auto start = [&](auto fn) {
    if (auto t = StartThread(std::move(fn))) {
      c->loops.push_back(std::move(*t));
    } else {
      logLine("tarn: starting a collection loop: " + t.error().Message() + "\n");
    }
  };
  start([this, cancel] { runLegacyMetrics(cancel); });
  start([this, cancel] { runTelemetry(cancel); });
  start([this, cancel] { runEvents(cancel); });
  coll_ = std::move(c);
}

void Agent::stopCollectionLocked(std::unique_lock<std::mutex>& lock) {
  if (coll_ == nullptr) return;
  // Taken out under the lock, so a second caller finds null and returns without joining the same
  // threads; it does not wait for the loops. The caller must not be one of the loops, which would
  // then join itself, and must recheck anything guarded by mu_ afterwards, since the lock was
  // released in between.
  std::unique_ptr<Collection> c = std::move(coll_);
  c->cancel.Cancel();
  // The loops take mu_ themselves, so it is released while they finish.
  lock.unlock();
  for (std::thread& t : c->loops) t.join();
  c.reset();
  lock.lock();
}

// Called from several threads at once, so a log callback must accept concurrent calls. The line
// brings its own newline.
void Agent::logLine(const std::string& line) {
  if (opts_.log) {
    opts_.log(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

void Agent::printLine(const std::string& line) {
  if (opts_.print) {
    opts_.print(line);
  } else {
    std::fputs(line.c_str(), stdout);
    // Output to a pipe or file is usually buffered, and Run then blocks until cancellation, so
    // without the flush the line could stay unseen for the whole run.
    std::fflush(stdout);
  }
}

::tarn::Status Agent::enqueue(std::vector<telemetry::Doc>&& docs) {
  if (opts_.observe) opts_.observe(docs);
  return pipeline_->Enqueue(docs);
}

telemetry::Doc Agent::heartbeat(SystemTime now, int64_t& previous) {
  auto st = pipeline_->Stats();
  HeartbeatStats s;
  s.SpoolBytes = st.PendingBytes;
  s.Dropped = st.Dropped;
  // With drop totals of 12, 12 and 15 in three heartbeats and previous starting at 0, the
  // intervals are 12, 0 and 3. The telemetry loop starts previous at 0 each time, so its first
  // heartbeat reports the pipeline's whole total.
  s.DroppedInterval = st.Dropped - previous;
  s.Rejected = st.Rejected;
  s.SendErrors = st.SendErrors;
  s.CollectorErrors = collectors_.collectorErrors ? collectors_.collectorErrors() : 0;
  s.CollectorErrors += st.Unencodable;  // documents a collector built that could not be encoded
  // Without a successful delivery so far, LastSuccess keeps its default instead of carrying a zero
  // time.
  if (!st.LastSuccess.IsZero()) {
    s.LastSuccess = std::chrono::time_point_cast<SystemTime::duration>(st.LastSuccess.instant);
  }
  previous = st.Dropped;
  return heartbeatDoc(s, now);
}

// ---- telemetry loop ----

void Agent::runTelemetry(const CancelToken& cancel) {
  // Sampler and inventory belong to this loop, so stopping and starting collection begins with new
  // ones.
  std::unique_ptr<Sampler> sampler = collectors_.newSampler ? collectors_.newSampler() : nullptr;
  std::unique_ptr<Inventory> inventory =
      collectors_.newInventory ? collectors_.newInventory(config::StateDir(os_)) : nullptr;
  int64_t previous = 0;
  sampleStep(sampler.get(), previous, cancel);

  const Periods& p = opts_.periods;
  // Read after the first sample, so the time that sample took does not shorten the first waits.
  SteadyTime start = clock_.Now();
  Ticker sample(start, p.sample);
  Timer posture(start + p.postureFirst);
  Timer inv(start + p.inventoryFirst);
  Ticker host(start, p.hostRefresh);
  for (;;) {
    if (!clock_.WaitUntil(cancel, Earliest(sample, posture, inv, host))) return;
    SteadyTime t = clock_.Now();
    // One step runs per turn; whatever else is due waits for the next. At 3600 s both the host
    // refresh and a sample are due, and the refresh goes first so that the sample's documents can
    // carry the new fields.
    if (host.Due(t)) {
      host.Take(t);
      refreshStep();
    } else if (posture.Due(t)) {
      postureStep(cancel);
      // The clock is read again because the pause counts from the end of the pass: a first pass
      // that starts at 30 s and takes 20 s puts the next one at 950 s, not 930 s.
      posture.Reset(clock_.Now() + p.postureAfter);
    } else if (inv.Due(t)) {
      inventoryStep(inventory.get(), cancel);
      inv.Reset(clock_.Now() + p.inventoryAfter);
    } else if (sample.Due(t)) {
      sample.Take(t);
      sampleStep(sampler.get(), previous, cancel);
    }
    telemetry::ReleaseFreeMembers();
  }
}

void Agent::sampleStep(Sampler* sampler, int64_t& previous, const CancelToken& cancel) {
  // One wall-clock time for the whole batch, so its documents line up; the schedule itself runs on
  // clock_. Uptime and heartbeat are added even without a sampler.
  SystemTime t = now();
  std::vector<telemetry::Doc> docs;
  if (sampler != nullptr) docs = sampler->Sample(t, cancel);
  UptimeFacts up = collectors_.probes->Uptime(cancel);
  docs.push_back(uptimeDocFrom(up.Seconds, up.Boot, t));
  if (auto users = collectors_.probes->UsersDoc(t, cancel)) docs.push_back(std::move(*users));
  // Built before the batch is enqueued, so its figures do not include the batch it travels in.
  docs.push_back(heartbeat(t, previous));
  if (auto st = enqueue(std::move(docs)); !st) {
    logLine("tarn: spooling telemetry: " + st.error().Message() + "\n");
  }
}

void Agent::postureStep(const CancelToken& cancel) {
  SystemTime t = now();
  Probes& probes = *collectors_.probes;
  PostureFacts facts = probes.Posture(cancel);
  std::vector<telemetry::Doc> docs;
  // Four separate findings share one posture document, whereas time sync, drive health and
  // temperature below get documents of their own when there is something to report.
  docs.push_back(postureDocFrom(facts.Patch, facts.Firewall, facts.Antivirus,
                                probes.DiskEncryption(cancel), t));
  if (auto sync = probes.TimeSyncDoc(t, cancel)) docs.push_back(std::move(*sync));
  for (telemetry::Doc& d : driveHealthDocsFrom(probes.DrivesHealth(cancel), t)) {
    docs.push_back(std::move(d));
  }
  if (auto temp = temperatureDocFrom(probes.Temperature(cancel), t)) {
    docs.push_back(std::move(*temp));
  }
  if (auto st = enqueue(std::move(docs)); !st) {
    logLine("tarn: spooling telemetry: " + st.error().Message() + "\n");
  }
}

void Agent::inventoryStep(Inventory* inventory, const CancelToken& cancel) {
  if (inventory == nullptr) return;
  std::vector<telemetry::Doc> docs = inventory->Run(now(), cancel);
  if (!docs.empty()) {
    if (auto st = enqueue(std::move(docs)); !st) {
      logLine("tarn: spooling telemetry: " + st.error().Message() + "\n");
      return;  // not committed: the next pass reports the same changes
    }
  }
  // Also reached when the pass produced no documents, since then nothing can fail to be spooled.
  inventory->Commit();
}

// Swaps in a new object instead of changing the old one, so an identity already handed out keeps
// reading a complete, unchanged set of fields.
void Agent::refreshStep() {
  auto fields = std::make_shared<const telemetry::HostFields>(hostinfo::Fields(os_));
  std::lock_guard lock(mu_);
  hostFields_ = std::move(fields);
}

// ---- events loop ----

void Agent::runEvents(const CancelToken& cancel) {
  // Declared before source, which receives a reference to the store, so the store is destroyed
  // after it. Without checkpoints this loop ends, while the others carry on.
  auto store = telemetry::LoadCheckpoints(config::StateDir(os_));
  if (!store) {
    logLine("tarn: checkpoints: " + store.error().Message() + "\n");
    return;
  }
  std::unique_ptr<EventSource> source;
  if (collectors_.newEvents) {
    // The device ID is looked up on each call, so the source sees a changed one. The callback
    // takes mu_, so it must not be called with mu_ held.
    source = collectors_.newEvents(**store, [this] {
      std::lock_guard lock(mu_);
      return cfg_.DeviceID;
    });
  }
  // Declared after source and therefore destroyed first: Close runs while the source and its
  // checkpoint store still exist.
  SourceCloser closer{source.get()};
  if (source != nullptr) {
    source->SetRoom([this] {
      // With the default cap of 536870912 an eighth is 67108864, which leaves 469762048 for
      // events; at 400000000 stored bytes the room is 69762048. The result turns negative once
      // more than seven eighths are in use.
      const int64_t cap = opts_.spoolCap;
      // Measured as the cap measures: the delivered head of the segment being read still
      // counts until that segment is finished (the open one's too, once it fills and closes),
      // and a cap reached drops whole segments.
      return cap - cap / 8 - (pipeline_ != nullptr ? pipeline_->StoredBytes() : 0);
    });
  }

  pollStep(source.get(), cancel);
  healthStep(source.get(), cancel);
  const Periods& p = opts_.periods;
  SteadyTime start = clock_.Now();
  Ticker poll(start, p.eventsPoll);
  Ticker health(start, p.health);
  for (;;) {
    if (!clock_.WaitUntil(cancel, Earliest(poll, health))) {
      // A clean end: records still pending in the source go to the spool before it closes.
      if (source != nullptr) {
        source->Flush([this](std::vector<telemetry::Doc>&& docs) { return enqueueEvents(docs); });
        flushEvents();
      }
      return;
    }
    SteadyTime t = clock_.Now();
    // Polling wins when both are due, as at 900 s with the default periods; the health checks
    // follow on the next turn.
    if (poll.Due(t)) {
      poll.Take(t);
      pollStep(source.get(), cancel);
    } else if (health.Due(t)) {
      health.Take(t);
      healthStep(source.get(), cancel);
    }
  }
}

::tarn::Status Agent::enqueueEvents(std::vector<telemetry::Doc>& docs) {
  // An empty chunk counts as success and reaches neither the observer nor the pipeline.
  if (docs.empty()) return Ok();
  if (opts_.observe) opts_.observe(docs);
  // The status is returned as well as logged, so the source learns whether its chunk was accepted.
  auto st = pipeline_->Stage(docs);
  if (!st) logLine("tarn: spooling events: " + st.error().Message() + "\n");
  return st;
}

void Agent::flushEvents() {
  if (auto st = pipeline_->Flush(); !st) {
    logLine("tarn: spooling events: " + st.error().Message() + "\n");
  }
}

void Agent::pollStep(EventSource* source, const CancelToken& cancel) {
  if (source == nullptr) return;
  // The documents stay the source's: it clears them and reuses the vector for its next batch.
  source->Poll(cancel, [this](std::vector<telemetry::Doc>&& docs) { return enqueueEvents(docs); });
  // One flush covers all chunks the source handed over during this poll.
  flushEvents();
  telemetry::ReleaseFreeMembers();
}

void Agent::healthStep(EventSource* source, const CancelToken& cancel) {
  std::vector<health::Check> checks;
  if (source != nullptr) checks = source->Health(cancel);
  std::vector<std::string> gaps;
  for (const health::Check& c : checks) {
    if (c.OK) continue;
    // A failing check named "disk" with detail "full" becomes "disk: full"; without a detail the
    // name stands alone.
    gaps.push_back(c.Detail.empty() ? c.Name : c.Name + ": " + c.Detail);
  }
  {
    // Replaced on every pass, even by an empty list, so gaps that have been resolved disappear
    // from Status.
    std::lock_guard lock(mu_);
    healthGaps_ = std::move(gaps);
  }
  if (checks.empty()) return;
  std::vector<telemetry::Doc> docs;
  docs.push_back(health::Doc(checks, now()));
  if (auto st = enqueue(std::move(docs)); !st) {
    logLine("tarn: spooling health: " + st.error().Message() + "\n");
  }
}

// ---- legacy metrics loop ----

void Agent::runLegacyMetrics(const CancelToken& cancel) {
  legacyStep(cancel);
  Ticker tick(clock_.Now(), opts_.periods.legacy);
  for (;;) {
    if (!clock_.WaitUntil(cancel, tick.Next())) return;
    tick.Take(clock_.Now());
    legacyStep(cancel);
  }
}

void Agent::legacyStep(const CancelToken& cancel) {
  if (!collectors_.legacy) return;
  config::Config copy;
  {
    // Sending works on a copy because mu_ must not be held across a network call.
    std::lock_guard lock(mu_);
    copy = cfg_;
  }
  if (auto st = collectors_.legacy->CollectAndSend(copy, cancel); !st) {
    logLine("tarn: metrics send failed: " + st.error().Message() + "\n");
    return;
  }
  // Only the counters are written, and to the current record, not to the copy: changes made to
  // cfg_ during the send survive the save.
  std::lock_guard lock(mu_);
  cfg_.LastSync = Time::At(std::chrono::time_point_cast<std::chrono::nanoseconds>(now()));
  // Goes up by one per successful send, whatever the payload held; a failed send returns earlier
  // and leaves both fields alone.
  cfg_.EventsToday += 1;
  (void)cfg_.Save(os_);  // a failed save is ignored; the next one writes the counters
}

// ---- control operations ----

ipc::StatusResponse Agent::Status() {
  // Record and gaps are copied together and mu_ is released before the pipeline is asked for its
  // figures.
  config::Config c;
  std::vector<std::string> gaps;
  {
    std::lock_guard lock(mu_);
    c = cfg_;
    gaps = healthGaps_;
  }
  ipc::StatusResponse r;
  r.Registered = c.Registered;
  // Derived from the record alone: a registered, unpaused device counts as connected even when
  // deliveries fail, which LastError shows instead.
  r.Connected = c.Registered && !c.Paused;
  r.Paused = c.Paused;
  r.OrgID = c.OrgID;
  r.OrgName = c.OrgName;
  r.DeviceID = c.DeviceID;
  r.DeviceName = c.DeviceName;
  r.OS = "Windows (amd64)";
  r.Platform = "windows";
  r.Version = std::string(config::Version);
  r.Collectors = {"metrics", "inventory", "events"};
  r.EventsToday = c.EventsToday;
  r.LastSync = c.LastSync;
  r.RegisteredAt = c.RegisteredAt;
  // Null until Run has built it; the delivery figures then keep their defaults.
  if (pipeline_ != nullptr) {
    auto st = pipeline_->Stats();
    r.SpoolBytes = st.PendingBytes;
    r.Dropped = st.Dropped;
    r.LastDelivered = st.LastSuccess;
    r.LastError = st.LastErr;
  }
  r.Health = std::move(gaps);
  return r;
}

ipc::AboutResponse Agent::About() {
  std::lock_guard lock(mu_);
  ipc::AboutResponse r;
  r.OrgID = cfg_.OrgID;
  r.OrgName = cfg_.OrgName;
  r.DeviceID = cfg_.DeviceID;
  r.DeviceName = cfg_.DeviceName;
  r.Version = std::string(config::Version);
  r.OS = "Windows (amd64)";
  r.Platform = "windows";
  r.RegisteredAt = cfg_.RegisteredAt;
  return r;
}

}  // namespace tarn::agent
