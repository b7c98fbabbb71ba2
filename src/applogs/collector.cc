/*
 * Follows the log files of built-in and custom modules and turns their lines into documents for a
 * sink. Discovery builds an ordered list of tailers, one per pattern, each with a parser and its
 * module. A poll rediscovers when due, reads each tailer within a byte and line budget, flushes
 * parsers that hold documents back, and at longer intervals reports whether the logged services
 * run. Health reads what discovery and the last full poll left behind. All of this state is
 * guarded by mu_, which stays held while the sink runs.
 */
#include "applogs/collector.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/glob.h"

namespace tarn::applogs {
namespace {

// Hands `docs` on in chunks of kChunk; with `all`, the rest too.
void emit(std::vector<telemetry::Doc>& docs, const DocSink& sink, bool all) {
  // With kChunk + 5 documents, one full chunk goes out and 5 stay for the next call; with `all`
  // those 5 follow as a short chunk. An empty vector never reaches the sink.
  while (docs.size() >= kChunk || (all && !docs.empty())) {
    size_t n = std::min(docs.size(), kChunk);
    if (n == docs.size()) {
      (void)sink(std::move(docs));
      // A moved-from vector has an unspecified content; clearing it makes it certain that the
      // caller goes on with an empty one.
      docs.clear();
      // Room for the next chunk at once, instead of growing it again by doubling.
      if (!all) docs.reserve(kChunk);
      return;
    }
    std::vector<telemetry::Doc> head(std::make_move_iterator(docs.begin()),
                                     std::make_move_iterator(docs.begin() + n));
    docs.erase(docs.begin(), docs.begin() + n);
    (void)sink(std::move(head));
  }
}

// "service.type" = `id` on docs[from:]. A document without a "service" object gets a copy of one
// built once per module (exactly one member, where setting the member alone would make the new
// object with room for several).
class ServiceType {
 public:
  // Keeps a reference to `id`, so the string must outlive this object. The callers pass a module's
  // id and use the object only briefly.
  explicit ServiceType(const std::string& id) : id_(id), service_(telemetry::Value::EmptyObject{}) {
    // Made in place: MinGW's GCC 12 at -O3 takes a moved temporary Value for uninitialized here.
    service_.As<telemetry::Object>()->emplace_back(
        std::piecewise_construct, std::forward_as_tuple("type"), std::forward_as_tuple(id));
  }
  void Set(std::vector<telemetry::Doc>& docs, size_t from) const {
    for (size_t i = from; i < docs.size(); ++i) {
      telemetry::Object& root = docs[i].root();
      if (telemetry::GetPath(root, "service") == nullptr) {
        telemetry::SetPath(root, "service", service_);
      } else {
        // The document already has a "service" object: only its type is set, so that the parser's
        // other members survive.
        docs[i].Set("service.type", id_);
      }
    }
  }

 private:
  const std::string& id_;
  telemetry::Value service_;
};

// For the flush paths, which need the type once per parser; Poll keeps one ServiceType for all
// lines of a tailer.
void setType(std::vector<telemetry::Doc>& docs, size_t from, const std::string& id) {
  ServiceType(id).Set(docs, from);
}

}  // namespace

// `parsers` is moved from, so builtin_ is built from parsers_. Members are initialized in the
// order of their declaration, so parsers_ must be declared before builtin_.
Collector::Collector(telemetry::Checkpoints& store, std::function<std::string()> deviceID,
                     const std::string& configDir, platform::Platform& os, Parsers parsers,
                     std::shared_ptr<tail::Files> files)
    : env(DefaultEnv(os)),
      store_(store),
      deviceID_(std::move(deviceID)),
      customPath_(platform::JoinPath(configDir, "sources.json")),
      os_(os),
      parsers_(std::move(parsers)),
      files_(files ? std::move(files) : std::make_shared<tail::NativeFiles>(os)),
      builtin_(BuiltInModules(parsers_, os)) {}

std::vector<std::string> Collector::Patterns() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& t : tailers_) out.push_back(t.t->Glob());
  return out;
}

// Rebuilds tailers_ and logged_ from scratch; the caller must hold mu_. Built-in modules come
// first in `mods`, so they win a pattern that a custom source names as well.
void Collector::discoverLocked() {
  lastDiscover_ = os_.Now();
  std::vector<const Module*> mods;
  for (const Module& m : builtin_) mods.push_back(&m);

  auto sources = LoadCustom(customPath_);
  if (!sources) {
    customErr_ = sources.error();
    // An unreadable source file drops the custom tailers in this round, but custom_ keeps the
    // modules, so their parsers return once the file loads again.
    customCount_ = 0;
  } else {
    customErr_.reset();
    customCount_ = sources->size();
    for (const CustomSource& s : *sources) {
      // Name, format and paths identify a source: a changed pattern alone keeps the parser built
      // before, until the agent restarts.
      std::string identity = s.Name + "|" + s.Format + "|";
      for (size_t i = 0; i < s.Paths.size(); ++i) {
        // The separator keeps path lists apart that would otherwise join to the same text, such as
        // {"a", "bc"} and {"ab", "c"}.
        if (i > 0) identity.push_back('\0');
        identity += s.Paths[i];
      }
      auto& slot = custom_[identity];
      // Modules live on the heap and are not erased here, so the raw Module pointers in tailers_
      // and logged_ stay valid when a source disappears.
      if (!slot) slot = std::make_unique<Module>(CustomModule(s, parsers_));
      mods.push_back(slot.get());
    }
  }

  // Tailers of the last round, by pattern. Those still wanted are moved back below; the rest are
  // destroyed on return.
  std::map<std::string, tailed> previous;
  for (auto& t : tailers_) {
    std::string glob = t.t->Glob();
    previous.emplace(std::move(glob), std::move(t));
  }
  tailers_.clear();
  logged_.clear();

  std::vector<std::string> taken;
  for (const Module* mod : mods) {
    for (const Source& src : mod->sources(env)) {
      if (src.glob.empty()) continue;
      std::string pattern = CleanPath(src.glob, env.sep);
      // Each pattern is tailed once: the first module to name it keeps it, and cleaning the path
      // first lets different spellings meet.
      if (std::find(taken.begin(), taken.end(), pattern) != taken.end()) continue;
      // Done before the parser check, so a module whose logs exist counts as logged for Health and
      // the service watch even without a parser. A failed expansion counts as no match.
      if (auto m = platform::ExpandGlob(pattern); m && !m->empty()) logged_.insert(mod);
      // Without a parser the lines would be committed and lost: such a pattern is not tailed.
      if (!src.parser) continue;
      tailed t;
      auto old = previous.find(pattern);
      // A tailer is reused only with the very same parser object; otherwise lines would go to a
      // parser the module no longer uses.
      if (old != previous.end() && old->second.parser == src.parser) {
        t = std::move(old->second);
        previous.erase(old);
      } else {
        t.t = tail::New(pattern, store_, files_);
        t.parser = src.parser;
      }
      t.mod = mod;
      t.t->Skip = [earlier = taken](std::string_view path) {
        for (const auto& q : earlier) {
          auto m = platform::MatchGlob(q, path);
          if (m && *m) return true;
        }
        return false;
      };
      tailers_.push_back(std::move(t));
      taken.push_back(std::move(pattern));
    }
  }
}

void Collector::Poll(const CancelToken& cancel, const DocSink& sink) {
  std::lock_guard lock(mu_);
  auto now = os_.Now();
  // The zero time point means that no discovery has run yet.
  if (lastDiscover_ == std::chrono::system_clock::time_point{} ||
      now - lastDiscover_ >= kDiscoverEvery) {
    discoverLocked();
  }
  const std::string dev = deviceID_();
  std::set<std::string> lagging;
  std::vector<telemetry::Doc> docs;
  // Line bytes, and lines, that still fit into the spool in this poll; every tailer takes from
  // both. Bytes alone would let a log of short lines overrun the room many times over.
  int64_t fits = INT64_MAX, linesFit = INT64_MAX;
  if (room) {
    const auto wall = std::chrono::steady_clock::now();
    // Once too little room was found, room() is not asked again until noRoomUntil_ and the room
    // counts as 0. The steady clock keeps changes of the system time out of this wait.
    const int64_t r = wall < noRoomUntil_ ? 0 : std::max<int64_t>(room(), 0);
    fits = r / kSpoolBytesPerLogByte;
    linesFit = r / kSpoolBytesPerLine;
    if (fits < kMinRead && wall >= noRoomUntil_) noRoomUntil_ = wall + kRoomRetry;
  }
  for (tailed& t : tailers_) {
    // Returning here loses no documents: each tailer's loop ends by emitting everything. lagging_
    // keeps the result of the last poll that got through.
    if (cancel.Cancelled()) return;
    int64_t budget = std::min(tail::kCollectorBudget, fits);
    // linesFit can be below zero after a first read that ignored the room: 0 left and 3 lines read
    // gives -3, which the cast would turn into a huge limit.
    size_t maxLines = static_cast<size_t>(std::max<int64_t>(linesFit, 0));
    if (budget < kMinRead || maxLines == 0) {
      // A pattern's first read only takes its files' places, however full the spool: lines
      // written while it waited would otherwise fall before those places.
      if (t.t->Initialized() || t.t->FromStart) continue;
      budget = tail::kCollectorBudget;
      maxLines = SIZE_MAX;
    }
    int64_t bytes = 0, lines = 0;
    const ServiceType type(t.mod->id);
    // Reads in steps of at most kReadStep, so a large budget does not bring all its lines into
    // memory at once.
    for (int64_t left = budget; left > 0;) {
      const int64_t step = std::min(left, kReadStep);
      for (const tail::Line& line : t.t->Read(step, maxLines - static_cast<size_t>(lines))) {
        // Taken anew for each line, because a parser may add no document or several and emit may
        // have shortened docs since.
        size_t from = docs.size();
        t.parser->Parse(line, dev, docs);
        type.Set(docs, from);
        // The extra 1 stands for the line break: a line of 99 bytes counts as 100.
        bytes += static_cast<int64_t>(line.Text.size()) + 1;
        ++lines;
        emit(docs, sink, false);
      }
      // Less than asked for: every file was read to its end, or no further line fits.
      if (t.t->Consumed() < step || static_cast<size_t>(lines) >= maxLines) break;
      left -= t.t->Consumed();
      // Leaves only the inner loop, so that the documents already parsed still reach the sink
      // below.
      if (cancel.Cancelled()) break;
    }
    emit(docs, sink, true);
    // Kept by module id: one busy pattern is enough to mark the whole module as lagging.
    if (bytes >= kLaggingBytes) lagging.insert(t.mod->id);
    fits -= bytes;
    linesFit -= lines;
  }
  lagging_ = std::move(lagging);

  std::set<Parser*> flushed;
  for (tailed& t : tailers_) {
    auto* f = dynamic_cast<Flusher*>(t.parser.get());
    // Several tailers can share a parser. It is flushed once, and its documents get the type of
    // the first tailer's module. Parsers that are no Flusher hold nothing to flush.
    if (f == nullptr || !flushed.insert(t.parser.get()).second) continue;
    size_t from = docs.size();
    f->Flush(dev, docs);
    setType(docs, from, t.mod->id);
    emit(docs, sink, false);
  }
  emit(docs, sink, true);

  if (lastWatch_ == std::chrono::system_clock::time_point{} || now - lastWatch_ >= kWatchEvery) {
    // Set before the work, so a failed process listing waits for the next interval instead of
    // being repeated in each poll.
    lastWatch_ = now;
    // The emit above left docs empty, so this assignment overwrites nothing.
    docs = watchDocsLocked(now, cancel);
    emit(docs, sink, true);
  }
}

// Works on the tailers of the last discovery and starts none itself; before the first one there
// are no tailers and the sink is not called.
void Collector::FlushPending(const DocSink& sink) {
  std::lock_guard lock(mu_);
  const std::string dev = deviceID_();
  std::set<Parser*> flushed;
  std::vector<telemetry::Doc> docs;
  for (tailed& t : tailers_) {
    auto* f = dynamic_cast<Flusher*>(t.parser.get());
    if (f == nullptr || !flushed.insert(t.parser.get()).second) continue;
    size_t from = docs.size();
    f->FlushPending(dev, docs);
    setType(docs, from, t.mod->id);
    emit(docs, sink, false);
  }
  emit(docs, sink, true);
}

// custom_ also holds modules of sources since removed or changed; only one with a tailer in the
// current round is active.
bool Collector::isActiveCustomLocked(const Module* m) const {
  return std::any_of(tailers_.begin(), tailers_.end(), [m](const tailed& t) { return t.mod == m; });
}

std::vector<health::Check> Collector::Health(const CancelToken& cancel) {
  std::lock_guard lock(mu_);
  // Lets a check that comes before the first poll see the real patterns.
  if (lastDiscover_ == std::chrono::system_clock::time_point{}) discoverLocked();
  std::vector<health::Check> out;
  for (const Module& m : builtin_) {
    if (m.inspect) {
      Checks c = m.inspect(env, cancel);
      if (c.installed) out.insert(out.end(), c.checks.begin(), c.checks.end());
    }
    if (auto* ac = dynamic_cast<AccessCounters*>(m.access.get())) {
      AccessCounts n = ac->TakeCounts();
      // The format complaint needs a log without one parsed line: 0 lines and 12 unparsed fails
      // log_format, while 5 lines without a duration fails request_time and shows the module's
      // hint.
      if (n.lines > 0) {
        out.push_back({m.id + ".request_time", m.id + " request duration", n.withDuration > 0,
                       m.durationHint});
      } else if (n.unparsed > 0) {
        out.push_back({m.id + ".log_format", m.id + " access log format", false,
                       "access log lines are not in the combined/common format; use the default "
                       "combined format (optionally with a trailing duration) or a custom source"});
      }
    }
    if (lagging_.count(m.id)) {
      out.push_back({m.id + ".backlog", m.id + " log backlog", false,
                     "more than 8 MB per 30 s; events are delayed"});
    }
  }
  if (customErr_) {
    out.push_back({"custom.sources", "Custom log sources", false, customErr_->Message()});
  } else if (customCount_ > 0) {
    out.push_back({"custom.sources", "Custom log sources", true, ""});
  }
  if (!customErr_) {
    for (const auto& [identity, m] : custom_) {
      // An active source without files gets its own failing check, beside the passing one for the
      // source file itself.
      if (!logged_.count(m.get()) && isActiveCustomLocked(m.get())) {
        out.push_back({"custom." + m->id, "Custom source " + m->id, false,
                       "no file matches the configured paths"});
      }
    }
  }
  return out;
}

std::vector<telemetry::Doc> Collector::watchDocsLocked(std::chrono::system_clock::time_point now,
                                                       const CancelToken& cancel) {
  // Avoids listing processes when no logged built-in module names one.
  bool any = std::any_of(builtin_.begin(), builtin_.end(),
                         [&](const Module& m) { return logged_.count(&m) && !m.procs.empty(); });
  if (!any) return {};
  auto procs = ProcessNames(os_, cancel);
  // A failed listing yields no documents at all; treating it as an empty list would report running
  // services as stopped.
  if (!procs) return {};
  return watchDocsFromLocked(*procs, now);
}

std::vector<telemetry::Doc> Collector::watchDocsFromLocked(
    const std::map<std::string, int64_t>& procs, std::chrono::system_clock::time_point now) {
  std::vector<telemetry::Doc> out;
  telemetry::Checkpoints::Updates updates;
  const int64_t nowS =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const Module& m : builtin_) {
    if (!logged_.count(&m) || m.procs.empty()) continue;
    int64_t running = 0;
    for (const auto& p : m.procs) {
      if (auto it = procs.find(p); it != procs.end()) running += it->second;
    }
    const std::string key = "watch:" + m.id;
    int64_t last = 0;
    try {
      std::string v = store_.Get(key);
      size_t used = 0;
      if (!v.empty()) last = std::stoll(v, &used);
      // Text left after the number voids the value: "17x" stops at 2 of 3 characters and reads as
      // 0, the same as never seen.
      if (used != v.size()) last = 0;
    } catch (const std::exception&) {
      last = 0;
    }
    if (running > 0) {
      // Limits the writes to about one an hour while the service runs: with last = 10000 nothing
      // is stored at 13600, but at 13601 it is. The stored time can therefore trail the last
      // sighting by an hour.
      if (nowS - last > 3600) updates[key] = std::to_string(nowS);
    } else if (last == 0 || nowS - last > 604800) {
      // A service never seen running, or last recorded more than 7 days (604800 s) ago, is left
      // out; in between it is reported with running = false.
      continue;
    }
    telemetry::Doc d = telemetry::New("state", "tarn.service.watch", now);
    d.Set("service.type", m.id);
    d.Set("tarn.watch.name", m.id);
    d.Set("tarn.watch.running", running > 0);
    d.Set("tarn.watch.processes", running);
    d.Set("tarn.watch.expected", telemetry::StringList(m.procs));
    out.push_back(std::move(d));
  }
  if (!updates.empty()) (void)store_.SetMany(updates);
  return out;
}

}  // namespace tarn::applogs
