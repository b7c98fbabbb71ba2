// One Windows event as wevtutil renders it with /f:XML, and the reading of such output. The
// parser is portable: it takes the tool's text (UTF-8) and never touches the OS. Output is split
// by plain byte search into "<Event ...>...</Event>" pieces, and each piece is decoded on its own,
// so one broken event never costs its neighbours. All functions are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::winevents {

// Event-data names to values.
using DataMap = std::map<std::string, std::string, std::less<>>;

// All texts as they stand in the XML (entities decoded) unless said otherwise.
struct Event {
  std::string ProviderName;
  std::string ProviderGUID;  // without the surrounding braces
  std::string EventID;       // white space trimmed
  std::string Version;
  std::string Level;
  std::string Task;
  std::string Opcode;
  std::string Keywords;
  std::string TimeCreated;  // the SystemTime attribute, unchanged
  std::string RecordID;     // EventRecordID
  std::string ProcessID;    // attributes of Execution
  std::string ThreadID;
  std::string Channel;
  std::string Computer;
  std::string UserID;  // the UserID attribute of Security
  // Named EventData values (trimmed; a later name replaces an earlier one), then the leaves of
  // UserData for names not taken yet.
  DataMap Data;
  // Values (trimmed) of EventData's Data elements without a Name, in order; empty ones included.
  std::vector<std::string> Unnamed;
  std::string Raw;  // the event's XML, byte for byte, from "<Event" to "</Event>"
};

// Calls `fn` with each "<Event ...>...</Event>" piece of `bytes`, in order. Bytes between events
// are skipped; a start tag that is followed by another start tag before any end tag is a cut-off
// event and is skipped; an unterminated last event ends the walk.
void ForEachEventText(std::string_view bytes, const std::function<void(std::string_view)>& fn);

// Every event of `bytes` that decodes; the others are left out.
std::vector<Event> ParseEvents(std::string_view bytes);

// Decodes one event's XML; false when it is not well-formed or its root is not Event.
bool parseEvent(std::string_view bytes, Event& out);

// Adds the leaf values of a UserData block (its inner XML) to `data`. An element's value is the
// text after its last child element (text before a child belongs to nobody); only elements below
// the top-level wrapper count; the first occurrence of a name wins and existing names are kept.
// Malformed input ends the walk at the fault.
void flattenUserData(std::string_view inner, DataMap& data);

// The EventRecordID text of an event's XML found by plain search, for events that do not decode;
// "" when there is none.
std::string FindRecordID(std::string_view raw);

// ASCII white space removed from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarn::winevents
