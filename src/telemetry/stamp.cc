#include "telemetry/stamp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/per_thread.h"
#include "telemetry/doc_internal.h"

namespace tarn::telemetry {

namespace {

// Steps before the identifier: identity, ECS version, creation time and host fields.
void stampFields(Object& root, std::chrono::system_clock::time_point now, const Identity& id) {
  // Same effect as Set("ecs.version", ...), Set("agent.type", ...) and so on in order, but each
  // parent object is looked up once. Empty identity strings change nothing, as with Set.
  // Room for the objects stamping adds ("agent", "ecs", "host", "organization", "tarn"), so the
  // root grows once at most.
  if (root.capacity() < root.size() + 5) root.reserve(root.size() + 5);
  SetPath(ChildObject(root, "ecs"), "version", "9.5.0");
  {
    Object& agent = ChildObject(root, "agent");
    SetPath(agent, "type", "tarn");
    SetPath(agent, "id", id.DeviceID);
    SetPath(agent, "version", id.AgentVersion);
  }
  if (!id.DeviceID.empty()) SetPath(ChildObject(root, "tarn"), "device_id", id.DeviceID);
  if (!id.OrgID.empty() || !id.OrgName.empty()) {
    Object& org = ChildObject(root, "organization");
    SetPath(org, "id", id.OrgID);
    SetPath(org, "name", id.OrgName);
  }
  if (GetPath(root, "event.created") == nullptr) SetPath(root, "event.created", TimeValue(now));
  if (id.Host) {
    // "host" is made (or a non-object there replaced) only when a value is written into it.
    for (const auto& [name, value] : *id.Host) {
      if (value.IsAbsent()) continue;
      if (value.Is<std::string>() && value.Text().empty()) continue;
      const Value* host = GetPath(root, "host");
      if (host != nullptr && host->IsObject() && GetPath(*host->As<Object>(), name) != nullptr) {
        continue;
      }
      Object& h = ChildObject(root, "host");
      if (h.empty()) h.reserve(id.Host->size());
      SetPath(h, name, value);
    }
  }
}

// The document's "event.dataset" without copying it ("" when absent or not a string).
std::string_view datasetOf(const Object& root) {
  const Value* v = GetPath(root, "event.dataset");
  return v != nullptr ? v->Text() : std::string_view();
}

// Writes the 40 hex digits of EventID(a, b, c) to `hex`.
void eventIdHex(std::string_view a, std::string_view b, std::string_view c, char* hex) {
  static constexpr char kZero[1] = {'\0'};
  // `a` and `b` (device and source: a log file's "file:" path) stay the same over runs of calls
  // where only `c` (the line's key) changes: the thread keeps the digest state after their whole
  // blocks instead of hashing them again for every line.
  char prefix[512];
  const size_t n = a.size() + b.size() + 2;
  platform::Sha256Digest digest;
  if (n <= sizeof prefix) {
    char* p = prefix;
    p = std::copy(a.begin(), a.end(), p);
    *p++ = '\0';
    p = std::copy(b.begin(), b.end(), p);
    *p++ = '\0';
    digest = platform::Sha256AfterPrefix(std::string_view(prefix, n), c);
  } else {
    const std::string_view parts[] = {a, {kZero, 1}, b, {kZero, 1}, c};
    digest = platform::Sha256Parts(parts);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 20; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xf];
  }
}

// One member of what stamping writes into a document that has none of it, kept with its encoding
// so that StampAndEncode can write it without touching the document's tree.
struct StampNode {
  std::string key;
  std::string member;               // `"key":<value>`, the encoding of the whole member
  std::vector<StampNode> children;  // sorted by key; only for an object
  bool object = false;
  // Whether a value the document already holds at this place is kept (the creation time and the
  // host fields) or replaced (identity and ECS version).
  bool documentWins = false;
};

// Where the "id" member goes in the encoding of the top-level "event" object.
struct EventSlot {
  bool placed = false;
  size_t at = 0;
  SpliceKind kind{};
};

// One identity at one time, prepared for any number of documents: the members stamping adds, as a
// sorted tree merged with each document's own tree while it is encoded. The merge follows
// stampFields member by member: a stamp object meeting a document object is merged into it; one
// meeting anything else replaces it, as ChildObject does; a stamp value replaces the document's
// unless the document's wins. Absent document values count as missing, as they do for GetPath.
class PreparedStamp final : public DeferredStamp {
 public:
  PreparedStamp(std::chrono::system_clock::time_point now, const Identity& id)
      : now_(now), id_(id) {
    // A host field holding an object is kept whole when the document has a value there, which
    // the merge (that would walk into it) does not model: such a stamp is written into the tree
    // as before. Fields that run into each other ("os" and "os.name") need nothing: the tree
    // below holds what the later one leaves, and the merge meets a document's value there as
    // stampFields does.
    if (id.Host) {
      for (const auto& [name, value] : *id.Host) {
        if (value.IsObject()) mergeable_ = false;
      }
    }
    Object stamped;
    stampFields(stamped, now, id);
    for (const auto& [k, v] : stamped) {
      nodes_.push_back(node(k, v, k == "event" || k == "host"));
    }
  }

  void Apply(Object& root, std::string_view eventId) const override {
    stampFields(root, now_, id_);
    // A document that brought its own identifier keeps it, as with Stamp.
    Object& event = ChildObject(root, "event");
    if (GetPath(event, "id") == nullptr) SetPath(event, "id", std::string(eventId));
  }

  bool Matches(std::chrono::system_clock::time_point now, const Identity& id) const {
    // The host map is never changed once published, so the same pointer means the same fields;
    // holding it here keeps its address from being reused for another map.
    return now == now_ && id.Host == id_.Host && id.DeviceID == id_.DeviceID &&
           id.AgentVersion == id_.AgentVersion && id.OrgID == id_.OrgID &&
           id.OrgName == id_.OrgName;
  }
  bool Mergeable() const { return mergeable_; }

  // Appends the encoding of `root` stamped, without "event.id", and where that member goes.
  // `root` must hold "event" as an object.
  Status Encode(const Object& root, std::string& out, EventSlot& slot) const {
    return merge(out, root, nodes_, &slot);
  }

 private:
  StampNode node(const std::string& key, const Value& v, bool documentWins) {
    StampNode n;
    n.key = key;
    n.documentWins = documentWins;
    AppendKey(n.member, key);
    if (!EncodeValue(n.member, v)) mergeable_ = false;  // a non-finite host value: as before
    if (const Object* o = v.As<Object>()) {
      n.object = true;
      for (const auto& [ck, cv] : *o) n.children.push_back(node(ck, cv, documentWins));
    }
    return n;
  }

  // Appends `{...}`: the members of `doc` and `stamp` in key order. `slot`, given for the
  // top-level object, is passed on to the "event" object, where it is filled.
  static Status merge(std::string& out, const Object& doc, const std::vector<StampNode>& stamp,
                      EventSlot* slot, bool isEvent = false) {
    out += '{';
    bool first = true;
    size_t i = 0, j = 0;
    for (;;) {
      while (i < doc.size() && doc[i].second.IsAbsent()) ++i;
      const bool haveDoc = i < doc.size(), haveStamp = j < stamp.size();
      if (!haveDoc && !haveStamp) break;
      int cmp = !haveDoc ? 1 : !haveStamp ? -1 : CompareKeys(doc[i].first, stamp[j].key);
      const std::string_view key = cmp <= 0 ? doc[i].first : stamp[j].key;
      if (isEvent && !slot->placed && key > "id") {
        slot->placed = true;
        slot->at = out.size() + (first ? 0 : 1);  // after the comma that follows
        slot->kind = SpliceKind::kBeforeKey;
      }
      if (!first) out += ',';
      first = false;
      if (cmp < 0) {
        AppendKey(out, key);
        if (auto st = EncodeValue(out, doc[i].second); !st) return st;
        ++i;
        continue;
      }
      if (cmp > 0) {
        out += stamp[j].member;
        ++j;
        continue;
      }
      const StampNode& n = stamp[j];
      const Value& own = doc[i].second;
      ++i;
      ++j;
      if (n.object) {
        if (const Object* o = own.As<Object>()) {
          AppendKey(out, key);
          const bool event = slot != nullptr && !isEvent && key == "event";
          if (auto st = merge(out, *o, n.children, event ? slot : nullptr, event); !st) return st;
          continue;
        }
      } else if (n.documentWins) {
        AppendKey(out, key);
        if (auto st = EncodeValue(out, own); !st) return st;
        continue;
      }
      out += n.member;
    }
    if (isEvent && !slot->placed) {
      slot->placed = true;
      slot->at = out.size();
      slot->kind = first ? SpliceKind::kOnly : SpliceKind::kAfterLast;
    }
    out += '}';
    return Ok();
  }

  const std::chrono::system_clock::time_point now_;
  const Identity id_;
  std::vector<StampNode> nodes_;  // sorted by key
  bool mergeable_ = true;
};

// The stamp of the thread's latest identity and time: a pipeline stamps every document of an
// Enqueue with the same ones, so it is prepared once per call, not once per document.
const std::shared_ptr<const PreparedStamp>& preparedFor(std::chrono::system_clock::time_point now,
                                                        const Identity& id) {
  auto& latest = platform::PerThread<std::shared_ptr<const PreparedStamp>>();
  if (latest == nullptr || !latest->Matches(now, id)) {
    latest = std::make_shared<const PreparedStamp>(now, id);
  }
  return latest;
}

}  // namespace

Doc& Stamp(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id) {
  stampFields(doc.root(), now, id);
  if (doc.Get("event.id") == nullptr) {
    std::string encoded;
    encoded.reserve(1024);
    if (!doc.EncodeTo(encoded)) encoded.clear();
    doc.Set("event.id", EventIDValue(id.DeviceID, doc.String("event.dataset"), encoded));
  }
  return doc;
}

Status StampAndEncode(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id,
                      std::string& out) {
  Object& root = doc.root();  // writes a stamp this document still carries
  const Value* event = GetPath(root, "event");
  const bool eventObject = event != nullptr && event->IsObject();
  // Documents that name their own identifier (log records do, so that a record read again gets
  // the same one) are merged the same way; only the splice of a computed identifier is left out.
  const bool splice = eventObject && GetPath(*event->As<Object>(), "id") == nullptr;
  const std::shared_ptr<const PreparedStamp>* prepared =
      eventObject ? &preparedFor(now, id) : nullptr;
  if (prepared == nullptr || !(*prepared)->Mergeable()) {
    // "event" is no object yet, or the host fields overlap; both are rare.
    Stamp(doc, now, id);
    return doc.EncodeTo(out);
  }
  const size_t mark = out.size();
  EventSlot slot;
  if (auto st = (*prepared)->Encode(root, out, slot); !st) {
    out.resize(mark);
    // As Stamp does: the document is stamped and a missing identifier taken over the empty text.
    stampFields(root, now, id);
    if (splice) {
      SetPath(ChildObject(root, "event"), "id", EventIDValue(id.DeviceID, datasetOf(root), ""));
    }
    return st;
  }
  if (!splice) {
    doc.deferred_ = *prepared;  // the tree's own identifier stays
    return Ok();
  }
  // The member goes in place without a temporary string: ,"id":"<40 hex>" or "id":"<40 hex>",
  char member[49];
  size_t n = 0;
  if (slot.kind == SpliceKind::kAfterLast) member[n++] = ',';
  std::memcpy(member + n, "\"id\":\"", 6);
  n += 6;
  char* hex = member + n;
  eventIdHex(id.DeviceID, datasetOf(root), std::string_view(out).substr(mark), hex);
  n += 40;
  member[n++] = '"';
  if (slot.kind == SpliceKind::kBeforeKey) member[n++] = ',';
  out.insert(slot.at, member, n);
  // The tree gets the stamp only if someone looks at it again; most documents are dropped now.
  doc.deferred_ = *prepared;
  std::memcpy(doc.deferredId_.data(), hex, doc.deferredId_.size());
  return Ok();
}

std::string EventID(std::string_view a, std::string_view b, std::string_view c) {
  std::string out(40, '0');
  eventIdHex(a, b, c, out.data());
  return out;
}

Value EventIDValue(std::string_view a, std::string_view b, std::string_view c) {
  char hex[40];
  eventIdHex(a, b, c, hex);
  return Value(std::string_view(hex, sizeof hex));
}

}  // namespace tarn::telemetry
