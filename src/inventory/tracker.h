// Inventory change tracking. The Tracker compares each snapshot with the fingerprints it kept of
// the last one and emits one change document per added, removed or changed item, plus a full
// listing of every item at the first run and then at most once a day. Run only computes: the new
// state replaces the kept one (in memory and in "inventory.json") when Commit is called, which
// the caller does once the documents are safely spooled, so a pass whose documents were lost is
// reported again. The state file is replaced atomically and read all or nothing: one that does
// not decode is set aside as "inventory.json.corrupt" and the next pass starts a new baseline.
// Used by one loop; not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "inventory/item.h"
#include "telemetry/doc.h"

namespace tarn::inventory {

using SystemTime = std::chrono::system_clock::time_point;

// Kind -> key -> text.
using KeyedText = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// What the state file holds.
struct State {
  bool hasItems = false;  // an "items" map exists (loaded, or made by a committed run)
  Time lastFull;          // zero before the first full listing
  KeyedText items;        // fingerprints
  KeyedText fields;       // fields as compact JSON
};

// The state file's text: {"last_full":...,"items":{...},"fields":{...}}.
std::string encodeState(const State& st);
// Decodes all or nothing: kInvalidArgument naming the first fault (syntax, a missing key or a
// wrong type, last_full not RFC 3339, a fingerprint that is not 16 hex digits).
Result<State> decodeState(std::string_view text);

// The change document of one item: "event.category" = category, "event.type", "event.action",
// the fields under their names, `previous` under "tarn.change.previous.", and "message"
// "<action>: <key>".
telemetry::Doc changeDoc(std::string_view kind, std::string_view key, const Fields& fields,
                         std::string_view category, std::string_view type, std::string_view action,
                         const Fields* previous, SystemTime now);

class Tracker {
 public:
  using Log = std::function<void(std::string_view)>;

  // Reads "inventory.json" in `stateDir`. A missing file is a first run; one that cannot be read
  // or decoded too, and is renamed to inventory.json.corrupt, with one line on `log`.
  static Tracker NewTracker(const std::string& stateDir, Log log = {});

  // The documents of `snapshot` at `now`: change documents (kinds in table order), then the
  // state documents of a full listing (first run, 24 h after the last one, or a last listing
  // dated after `now`) or of kinds that have no stored state yet. Keeps the resulting state
  // pending until Commit; a new Run replaces what is pending.
  std::vector<telemetry::Doc> Run(const Snapshot& snapshot, SystemTime now);

  // Keeps the pending state and writes the state file (flushed temporary file, then rename).
  // A write error is returned; the state in memory is kept either way, and the next commit
  // writes the file again. Nothing pending: nothing done.
  Status Commit();

  // Drops what is pending (a pass whose documents are not to be kept).
  void Discard() { pending_.reset(); }

  const State& state() const { return st_; }
  const std::string& path() const { return path_; }

 private:
  struct Pending {
    std::map<std::string, std::pair<std::map<std::string, std::string, std::less<>>,
                                    std::map<std::string, std::string, std::less<>>>,
             std::less<>>
        kinds;  // kind -> (fingerprints, fields)
    std::optional<Time> lastFull;
  };

  std::string dir_;
  std::string path_;
  State st_;
  std::optional<Pending> pending_;
};

}  // namespace tarn::inventory
