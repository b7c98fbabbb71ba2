#include "winevents/event.h"

#include <cstring>
#include <pugixml.hpp>

namespace tarn::winevents {

namespace {

constexpr std::string_view kEnd = "</Event>";
constexpr unsigned kParseOptions = pugi::parse_default;

// The earliest start tag ("<Event " or "<Event>") at or after `from`, in one pass: searching the
// two forms separately would rescan the rest of the output for the rare bare form every time.
size_t findStart(std::string_view s, size_t from) {
  constexpr std::string_view kOpen = "<Event";
  for (;;) {
    size_t at = s.find(kOpen, from);
    if (at == std::string_view::npos) return at;
    size_t next = at + kOpen.size();
    if (next < s.size() && (s[next] == ' ' || s[next] == '>')) return at;
    from = at + 1;
  }
}

// The name without its namespace prefix.
std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

const char* attr(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == name) return a.value();
  }
  return "";
}

// The character data directly inside `n` (not in its children), joined.
std::string directText(pugi::xml_node n) {
  pugi::xml_node only = n.first_child();
  if (!only) return {};
  if (!only.next_sibling() && only.type() == pugi::node_pcdata) return only.value();
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Post-order walk with the token stream's buffer rule: the buffer is emptied at every start and
// end tag, so an element's value is the text after its last child element. `unclosed` is the
// element a parse error left open (with its ancestors it never reached an end tag), or null.
void flattenNode(pugi::xml_node n, int depth, DataMap& data, pugi::xml_node unclosed = {}) {
  std::string buffer;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_element:
        flattenNode(c, depth + 1, data, unclosed);
        buffer.clear();
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        buffer += c.value();
        break;
      default:
        break;
    }
  }
  if (depth < 2) return;
  for (pugi::xml_node u = unclosed; u; u = u.parent()) {
    if (u == n) return;
  }
  std::string_view v = TrimSpace(buffer);
  if (v.empty()) return;
  std::string_view name = localName(n.name());
  if (data.find(name) == data.end()) data.emplace(std::string(name), std::string(v));
}

void flattenChildren(pugi::xml_node parent, DataMap& data, pugi::xml_node unclosed = {}) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) flattenNode(c, 1, data, unclosed);
  }
}

// The last element in document order below `n`.
pugi::xml_node lastElement(pugi::xml_node n) {
  pugi::xml_node last;
  for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling()) {
    if (c.type() == pugi::node_element) {
      last = c;
      break;
    }
  }
  if (!last) return {};
  pugi::xml_node deeper = lastElement(last);
  return deeper ? deeper : last;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

void ForEachEventText(std::string_view bytes, const std::function<void(std::string_view)>& fn) {
  size_t pos = 0;
  for (;;) {
    size_t start = findStart(bytes, pos);
    if (start == std::string_view::npos) return;
    size_t end = bytes.find(kEnd, start);
    if (end == std::string_view::npos) return;
    // An event cut off before its end tag: resume at the next start instead of swallowing the
    // following event into it.
    size_t next = findStart(bytes, start + 1);
    if (next < end) {
      pos = next;
      continue;
    }
    end += kEnd.size();
    fn(bytes.substr(start, end - start));
    pos = end;
  }
}

std::vector<Event> ParseEvents(std::string_view bytes) {
  std::vector<Event> out;
  ForEachEventText(bytes, [&](std::string_view raw) {
    Event e;
    if (parseEvent(raw, e)) out.push_back(std::move(e));
  });
  return out;
}

bool parseEvent(std::string_view bytes, Event& e) {
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8);
  if (!r) return false;
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root.name()) != "Event") return false;

  e = Event{};
  // One pass over System's own children (a RenderingInfo block beside System has its own Level,
  // Task, Channel and Keywords, which must not count).
  for (pugi::xml_node c = child(root, "System").first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view n = localName(c.name());
    if (n == "Provider") {
      e.ProviderName = attr(c, "Name");
      std::string_view guid = attr(c, "Guid");
      if (guid.starts_with('{')) guid.remove_prefix(1);
      if (guid.ends_with('}')) guid.remove_suffix(1);
      e.ProviderGUID = guid;
    } else if (n == "EventID") {
      e.EventID = TrimSpace(directText(c));
    } else if (n == "Version") {
      e.Version = directText(c);
    } else if (n == "Level") {
      e.Level = directText(c);
    } else if (n == "Task") {
      e.Task = directText(c);
    } else if (n == "Opcode") {
      e.Opcode = directText(c);
    } else if (n == "Keywords") {
      e.Keywords = directText(c);
    } else if (n == "TimeCreated") {
      e.TimeCreated = attr(c, "SystemTime");
    } else if (n == "EventRecordID") {
      e.RecordID = directText(c);
    } else if (n == "Execution") {
      e.ProcessID = attr(c, "ProcessID");
      e.ThreadID = attr(c, "ThreadID");
    } else if (n == "Channel") {
      e.Channel = directText(c);
    } else if (n == "Computer") {
      e.Computer = directText(c);
    } else if (n == "Security") {
      e.UserID = attr(c, "UserID");
    }
  }

  for (pugi::xml_node ed = root.first_child(); ed; ed = ed.next_sibling()) {
    if (ed.type() != pugi::node_element || localName(ed.name()) != "EventData") continue;
    for (pugi::xml_node d = ed.first_child(); d; d = d.next_sibling()) {
      if (d.type() != pugi::node_element || localName(d.name()) != "Data") continue;
      std::string value(TrimSpace(directText(d)));
      pugi::xml_attribute name;
      for (pugi::xml_attribute a = d.first_attribute(); a; a = a.next_attribute()) {
        if (localName(a.name()) == "Name") name = a;
      }
      if (name) {
        e.Data.insert_or_assign(name.value(), std::move(value));
      } else {
        e.Unnamed.push_back(std::move(value));
      }
    }
  }
  if (pugi::xml_node ud = child(root, "UserData")) flattenChildren(ud, e.Data);
  e.Raw = bytes;
  return true;
}

void flattenUserData(std::string_view inner, DataMap& data) {
  pugi::xml_document doc;
  // On an error pugixml keeps what it read up to the fault. The last element and its ancestors
  // may still be open there; they never reached an end tag, so they give nothing.
  pugi::xml_parse_result r = doc.load_buffer(
      inner.data(), inner.size(), kParseOptions | pugi::parse_fragment, pugi::encoding_utf8);
  flattenChildren(doc, data, r ? pugi::xml_node() : lastElement(doc));
}

std::string FindRecordID(std::string_view raw) {
  constexpr std::string_view kOpen = "<EventRecordID>";
  size_t at = raw.find(kOpen);
  if (at == std::string_view::npos) return {};
  at += kOpen.size();
  size_t end = raw.find('<', at);
  if (end == std::string_view::npos) return {};
  return std::string(TrimSpace(raw.substr(at, end - at)));
}

}  // namespace tarn::winevents
