/*
 * Turns successive inventory snapshots into telemetry documents and keeps what it needs to compare
 * the next one. NewTracker loads the stored state, Run compares a snapshot with it and leaves the
 * result in pending_, and Commit merges that result into st_ and writes it to disk. Run reads st_
 * but leaves it unchanged, so repeated runs without a Commit compare against the same baseline.
 * Fingerprints decide whether an item changed, while the stored field texts supply the old values
 * for the documents. The state file passes through encodeState and decodeState, which must agree
 * on its layout.
 */
#include "inventory/tracker.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "base/json_writer.h"
#include "platform/files.h"

namespace tarn::inventory {
namespace {

// Measured from the last full listing that was committed: after one at 10:00, a run at 09:59 the
// next day is not full and one at 10:00 is.
constexpr auto kFullEvery = std::chrono::hours(24);

void appendKeyed(std::string& out, const KeyedText& m) {
  out += '{';
  bool firstKind = true;
  for (const auto& [kind, entries] : m) {
    if (!firstKind) out += ',';
    firstKind = false;
    AppendJsonString(out, kind);
    out += ":{";
    bool first = true;
    for (const auto& [key, text] : entries) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      AppendJsonString(out, text);
    }
    out += '}';
  }
  out += '}';
}

// Lower case only: "00ff00ff00ff00ff" passes, "00FF00FF00FF00FF" does not.
bool isFingerprint(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<KeyedText> decodeKeyed(const nlohmann::json& j, const char* name, bool fingerprints) {
  auto it = j.find(name);
  if (it == j.end()) return Fail(errc::kInvalidArgument, std::string("no \"") + name + "\" key");
  if (!it->is_object()) return Fail(errc::kInvalidArgument, std::string(name) + " is not an object");
  KeyedText out;
  for (auto k = it->begin(); k != it->end(); ++k) {
    if (!k.value().is_object()) {
      return Fail(errc::kInvalidArgument, std::string(name) + "." + k.key() + " is not an object");
    }
    // Creates the kind's entry even when its object is empty. Run needs it to tell a kind stored
    // with no items from one never stored.
    auto& entries = out[k.key()];
    for (auto e = k.value().begin(); e != k.value().end(); ++e) {
      if (!e.value().is_string()) {
        return Fail(errc::kInvalidArgument,
                    std::string(name) + "." + k.key() + " holds a value that is not text");
      }
      std::string text = e.value().get<std::string>();
      if (fingerprints && !isFingerprint(text)) {
        return Fail(errc::kInvalidArgument, "fingerprint " + Quote(text) + " of " + k.key() +
                                                " is not 16 hex digits");
      }
      entries.emplace(e.key(), std::move(text));
    }
  }
  return out;
}

}  // namespace

std::string encodeState(const State& st) {
  std::string out = "{\"last_full\":";
  // A zero time is still written as text, because decodeState refuses a file whose last_full is
  // missing or not a string.
  AppendJsonString(out, st.lastFull.IsZero() ? std::string("0001-01-01T00:00:00Z")
                                              : FormatUtc(st.lastFull.instant));
  out += ",\"items\":";
  appendKeyed(out, st.items);
  out += ",\"fields\":";
  appendKeyed(out, st.fields);
  out += '}';
  return out;
}

Result<State> decodeState(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(errc::kInvalidArgument, "not valid json");
  if (!j.is_object()) return Fail(errc::kInvalidArgument, "not a json object");
  State st;
  auto lf = j.find("last_full");
  if (lf == j.end() || !lf->is_string()) {
    return Fail(errc::kInvalidArgument, "last_full is missing or not text");
  }
  auto t = ParseRfc3339(lf->get<std::string>());
  if (!t) return Fail(t.error().Wrap(errc::kInvalidArgument, "last_full"));
  st.lastFull = *t;
  auto items = decodeKeyed(j, "items", true);
  if (!items) return Fail(items.error());
  auto fields = decodeKeyed(j, "fields", false);
  if (!fields) return Fail(fields.error());
  st.items = std::move(*items);
  st.fields = std::move(*fields);
  // Set even when both maps are empty: a decoded file counts as a baseline, so the next Run is not
  // treated as the first.
  st.hasItems = true;
  return st;
}

telemetry::Doc changeDoc(std::string_view kind, std::string_view key, const Fields& fields,
                         std::string_view category, std::string_view type, std::string_view action,
                         const Fields* previous, SystemTime now) {
  (void)kind;
  telemetry::Doc d = telemetry::New("event", "tarn.inventory.change", now);
  d.Set("event.category", std::string(category));
  d.Set("event.type", std::string(type));
  d.Set("event.action", std::string(action));
  for (const auto& [name, value] : fields) d.Set(name, toValue(value));
  // The prefix keeps old values beside the new ones: a changed "service.state" appears under its
  // own name and as "tarn.change.previous.service.state".
  if (previous != nullptr) {
    for (const auto& [name, value] : *previous) {
      d.Set("tarn.change.previous." + name, toValue(value));
    }
  }
  d.Set("message", std::string(action) + ": " + std::string(key));
  return d;
}

Tracker Tracker::NewTracker(const std::string& stateDir, Log log) {
  Tracker t;
  t.dir_ = stateDir;
  t.path_ = platform::JoinPath(stateDir, "inventory.json");
  auto text = platform::ReadFile(t.path_);
  if (!text) {
    // A missing file is the ordinary first run and stays silent. The log test matters because
    // calling an empty std::function throws.
    if (!text.error().Is(errc::kNotFound) && log) {
      log("tarn: inventory: state unreadable (" + text.error().Message() +
          "); starting a new baseline\n");
    }
    return t;
  }
  auto st = decodeState(*text);
  if (!st) {
    // Set the file aside so it can be looked at, and start over.
    (void)platform::RenameFile(t.path_, t.path_ + ".corrupt");
    if (log) {
      log("tarn: inventory: state unreadable (" + st.error().Message() +
          "); starting a new baseline\n");
    }
    // st_ is still empty here, so the next Run lists every kind it handles and reports no changes.
    return t;
  }
  t.st_ = std::move(*st);
  return t;
}

std::vector<telemetry::Doc> Tracker::Run(const Snapshot& snapshot, SystemTime now) {
  const bool hadState = st_.hasItems;
  // Brought to nanoseconds to compare with lastFull.instant, since the tick of system_clock
  // differs between platforms.
  const SysNanos nowNs = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  // A listing dated after now (the clock was once set ahead) is due rather than postponed.
  const bool full = !hadState || st_.lastFull.IsZero() || st_.lastFull.instant > nowNs ||
                    nowNs - st_.lastFull.instant >= kFullEvery;

  Pending next;
  std::vector<telemetry::Doc> changes;
  // Kinds whose items get state documents.
  std::vector<std::pair<std::string_view, const std::vector<Item>*>> listed;

  // Walking the table rather than the snapshot fixes the document order and ignores kinds the
  // table lacks.
  for (const KindRow& row : kKinds) {
    auto snap = snapshot.find(row.kind);
    // An absent kind means "not known", not "empty": it yields no removals, and Commit leaves its
    // stored entry alone.
    if (snap == snapshot.end()) continue;
    const std::vector<Item>& items = snap->second;
    const std::string kind(row.kind);

    auto prevItems = st_.items.find(kind);
    const bool known = hadState && prevItems != st_.items.end();
    const std::map<std::string, std::string, std::less<>>* prevFields = nullptr;
    if (auto f = st_.fields.find(kind); f != st_.fields.end()) prevFields = &f->second;
    // Gives nothing when the old fields were not stored or do not decode. The change is then still
    // reported, just without previous values.
    auto previousOf = [&](const std::string& key) -> std::optional<Fields> {
      if (prevFields == nullptr) return std::nullopt;
      auto it = prevFields->find(key);
      if (it == prevFields->end()) return std::nullopt;
      auto f = decodeFields(it->second);
      if (!f) return std::nullopt;
      return std::move(*f);
    };

    // A later item with the same key replaces an earlier one.
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(items.size());
    // Keeps the last index of each key: for keys a, b, a it holds a=2 and b=1, so the loop below
    // skips index 0. The string_view keys point into the snapshot, which outlives the map.
    for (size_t i = 0; i < items.size(); ++i) last[items[i].Key] = i;

    // Makes an entry even for an empty list, so after Commit the kind is known and its next item
    // is reported as added.
    auto& [fps, texts] = next.kinds[kind];
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      if (last[it.Key] != i) continue;
      std::string fp = fingerprint(it);
      const std::string* sameText = nullptr;  // the stored text of an unchanged item
      // Without a stored state for the kind there is nothing to compare, so its items are not
      // reported as added; they go out in the listing below.
      if (known) {
        auto p = prevItems->second.find(it.Key);
        if (p != prevItems->second.end() && p->second == fp && prevFields != nullptr) {
          if (auto f = prevFields->find(it.Key); f != prevFields->end()) sameText = &f->second;
        }
        if (p == prevItems->second.end()) {
          changes.push_back(changeDoc(kind, it.Key, it.fields, row.category, row.addType,
                                      row.added, nullptr, now));
        } else if (p->second != fp) {
          auto prev = previousOf(it.Key);
          changes.push_back(changeDoc(kind, it.Key, it.fields, row.category, "change",
                                      row.changed, prev ? &*prev : nullptr, now));
        }
      }
      // The fingerprint is moved only now, after the comparisons above have used it. The end hint
      // is cheap when keys arrive in order; any other order is slower but still correct.
      fps.emplace_hint(fps.end(), it.Key, std::move(fp));
      texts.emplace_hint(texts.end(), it.Key, sameText != nullptr ? *sameText : encodeFields(it.fields));
    }
    if (known) {
      for (const auto& [key, fp] : prevItems->second) {
        // Stored keys that the snapshot no longer has are the removed items. Their documents carry
        // the last stored fields, or none when those cannot be recovered.
        if (last.count(key) != 0) continue;
        auto prev = previousOf(key);
        Fields none;
        changes.push_back(changeDoc(kind, key, prev ? *prev : none, row.category,
                                    row.removeType, row.removed, nullptr, now));
      }
    }
    // A kind with no stored state yet is listed now rather than at the next daily listing.
    if (full || !known) listed.emplace_back(row.kind, &items);
  }

  for (const auto& [kind, items] : listed) {
    const std::string dataset = "tarn.inventory." + std::string(kind);
    for (const Item& it : *items) {
      telemetry::Doc d = telemetry::New("state", dataset, now);
      for (const auto& [name, value] : it.fields) d.Set(name, toValue(value));
      changes.push_back(std::move(d));
    }
  }
  // Stays unset when only new kinds were listed, so such a partial listing does not postpone the
  // daily one.
  if (full) next.lastFull = Time::At(nowNs);
  pending_ = std::move(next);
  return changes;
}

Status Tracker::Commit() {
  if (!pending_) return Ok();
  // Taken out before the file is written, so after a failed write a further Commit does nothing
  // until another Run has filled pending_.
  Pending p = std::move(*pending_);
  pending_.reset();
  // Replaces kind by kind instead of the whole maps, which preserves the state of kinds the
  // snapshot did not contain.
  for (auto& [kind, entry] : p.kinds) {
    st_.items[kind] = std::move(entry.first);
    st_.fields[kind] = std::move(entry.second);
  }
  st_.hasItems = true;
  if (p.lastFull) st_.lastFull = *p.lastFull;
  // The directory is made here rather than on loading, so a tracker that never commits creates
  // nothing.
  if (auto st = platform::MakeDirs(dir_, 0700); !st) return Fail(st.error().Wrap("saving inventory state"));
  if (auto st = platform::WriteFileAtomic(path_, encodeState(st_), 0600); !st) {
    return Fail(st.error().Wrap("saving inventory state"));
  }
  return Ok();
}

}  // namespace tarn::inventory
