#include "telemetry/stamp.h"

#include <cstring>

#include "platform/crypto.h"

namespace tarn::telemetry {

namespace {

// Steps before the identifier: identity, ECS version, creation time and host fields.
void stampFields(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id) {
  // Same effect as Set("ecs.version", ...), Set("agent.type", ...) and so on in order, but each
  // parent object is looked up once. Empty identity strings change nothing, as with Set.
  Object& root = doc.root();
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
  if (doc.Get("event.created") == nullptr) doc.Set("event.created", TimeText(now));
  if (id.Host) {
    // "host" is made (or a non-object there replaced) only when a value is written into it.
    for (const auto& [name, value] : *id.Host) {
      if (value.IsAbsent()) continue;
      if (const std::string* s = value.As<std::string>(); s != nullptr && s->empty()) continue;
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
std::string_view datasetOf(const Doc& doc) {
  const Value* v = doc.Get("event.dataset");
  const std::string* s = v != nullptr ? v->As<std::string>() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

}  // namespace

Doc& Stamp(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id) {
  stampFields(doc, now, id);
  if (doc.Get("event.id") == nullptr) {
    std::string encoded;
    encoded.reserve(1024);
    if (!doc.EncodeTo(encoded)) encoded.clear();
    doc.Set("event.id", EventID(id.DeviceID, doc.String("event.dataset"), encoded));
  }
  return doc;
}

Status StampAndEncode(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id,
                      std::string& out) {
  stampFields(doc, now, id);
  const Value* event = doc.Get("event");
  const bool splice = event != nullptr && event->IsObject() && doc.Get("event.id") == nullptr;
  if (!splice) {
    // Either the document names its own identifier or "event" is no object yet; both are rare.
    Stamp(doc, now, id);
    return doc.EncodeTo(out);
  }
  const size_t mark = out.size();
  size_t at = 0;
  SpliceKind kind{};
  if (auto st = EncodeWithEventIdSlot(doc, out, at, kind); !st) {
    // As Stamp does: the identifier is then taken over the empty text.
    doc.Set("event.id", EventID(id.DeviceID, doc.String("event.dataset"), ""));
    return st;
  }
  std::string eventId = EventID(id.DeviceID, datasetOf(doc), std::string_view(out).substr(mark));
  // The member goes in place without a temporary string: ,"id":"<40 hex>" or "id":"<40 hex>",
  char member[49];
  size_t n = 0;
  if (kind == SpliceKind::kAfterLast) member[n++] = ',';
  std::memcpy(member + n, "\"id\":\"", 6);
  n += 6;
  std::memcpy(member + n, eventId.data(), eventId.size());
  n += eventId.size();
  member[n++] = '"';
  if (kind == SpliceKind::kBeforeKey) member[n++] = ',';
  out.insert(at, member, n);
  SetPath(ChildObject(doc.root(), "event"), "id", std::move(eventId));
  return Ok();
}

std::string EventID(std::string_view a, std::string_view b, std::string_view c) {
  static constexpr char kZero[1] = {'\0'};
  const std::string_view parts[] = {a, {kZero, 1}, b, {kZero, 1}, c};
  const auto digest = platform::Sha256Parts(parts);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (size_t i = 0; i < 20; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace tarn::telemetry
