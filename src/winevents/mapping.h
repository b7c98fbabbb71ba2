// ECS documents from Windows events: the event's identity, time, level and raw winlog fields,
// all of its event data, then the well-known event-data names of Security, Sysmon, PowerShell
// and other channels lifted into ECS fields (process, user, source, destination, file, registry,
// DNS, service, related values), with process starts and logons categorised. The mapping goes by
// event-data names, not event IDs, so it applies to every channel. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/doc.h"
#include "winevents/event.h"

namespace tarn::winevents {

// The document for `e`. "event.id" is EventID(deviceID, "winlog:" + Channel, RecordID + "@" +
// TimeCreated): stable when a record is read again, distinct after a log clear restarts the
// numbering. An unparsable time becomes `now`.
telemetry::Doc ToDoc(std::string_view deviceID, const Event& e,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "tarn.windows.<short name>" for the known channels; any other channel lower-cased with each run
// of characters other than a-z and 0-9 turned into one "_", trimmed of "_".
std::string datasetFor(std::string_view channel);

// Adds the ECS fields of `e` to `doc`.
void mapECS(telemetry::Doc& doc, const Event& e);

// Decimal, or hexadecimal after "0x"/"0X"; nullopt for empty or malformed text.
std::optional<int64_t> parsePID(std::string_view text);

// The address in its standard text form (IPv4 dotted decimal; IPv6 per RFC 5952: lower case,
// leading zeros dropped, the longest run of two or more zero groups compressed; IPv4-mapped
// addresses as IPv4), or "" when `text` is not an address ("-", host names, zones).
std::string validIP(std::string_view text);

// The first of `names` whose value, trimmed, is neither empty nor "-"; "" when there is none.
std::string firstValue(const DataMap& data, std::initializer_list<std::string_view> names);

}  // namespace tarn::winevents
