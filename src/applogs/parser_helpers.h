// The pieces every log-format parser shares: the document of one log record with its stable
// identifier, the plain document of a line no format fits, IP address and integer normalisation,
// flattening of JSON objects into dotted fields, and compiling the parsers' fixed expressions.
// All functions are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/time.h"
#include "tail/line.h"
#include "telemetry/doc.h"

namespace tarn::applogs {

// JSON as the parsers read it: members kept in the order the line wrote them.
using Json = nlohmann::ordered_json;

// The document of the record that begins with `line`: New("event", dataset, t), "event.id" =
// EventID(deviceID, "file:" + Path, Key) and "log.file.path" = Path. Re-reading the same bytes
// of the same file incarnation gives the same "event.id".
telemetry::Doc newDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
                      SysNanos t);

// newDoc with the empty object custom.<name>, in key order, for a custom format that has fields
// to put there: `fields` is that object, valid while nothing is added to the root. Left empty,
// it would be written as {}.
telemetry::Doc newCustomDoc(std::string_view dataset, const tail::Line& line,
                            std::string_view deviceID, SysNanos t, std::string_view name,
                            telemetry::Object*& fields);
// newDoc for a parser that learns the record's time while it reads it: everything but
// "@timestamp", which setTime adds.
telemetry::Doc newDocUntimed(std::string_view dataset, const tail::Line& line,
                             std::string_view deviceID);
void setTime(telemetry::Doc& doc, SysNanos t);
// "@timestamp" as the document writes it (telemetry::TimeText) for a log time.
std::string timeText(SysNanos t);
// The same as a document value, held inside the value.
telemetry::Value timeValue(SysNanos t);

// Filling a document object by object with members in key order: each member is appended
// without a search or a shift. A key that does not sort after the object's last member goes
// through SetPath / ChildObject instead, so the object stays canonical in any order. Like Set,
// absent values and empty strings are left out, and no object is made for them.
void addMember(telemetry::Object& o, std::string_view key, telemetry::Value v);
// The object under `key` (made when missing).
telemetry::Object& addObject(telemetry::Object& o, std::string_view key);
// The document's "event" object, which newDoc places first or second in the root (third behind
// newCustomDoc's "custom"); found by a search only when the root was rearranged.
telemetry::Object& eventObject(telemetry::Object& root);
// `v` at o.key.member, as Set("key.member") does.
void addMember(telemetry::Object& o, std::string_view key, std::string_view member,
               telemetry::Value v);

// Appends newDoc at the current time with "message" = the text unchanged, unless the text is
// empty or only white space.
void rawDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
            std::vector<telemetry::Doc>& out);

// The address in canonical text (dotted decimal for IPv4 and IPv4-mapped IPv6, compressed
// lower-case form for other IPv6), or "" for host names, ports, zones and anything else. White
// space, surrounding brackets and a leading "::ffff:" are removed first.
std::string validIP(std::string_view s);

// The decimal value of `s` (an optional sign and digits, nothing else), or 0.
int64_t atoi(std::string_view s);
// Like atoi, but tells whether `s` was a valid integer.
bool parseInt(std::string_view s, int64_t& out);
// A decimal number such as "2.5" or "0.0001" (no exponent, no sign); false otherwise.
bool parseDecimal(std::string_view s, double& out);

// Copies the members of `object` into `doc` as prefix "." member fields, member names with "."
// replaced by "_", in the object's order (a later member mapping to the same field wins).
// Strings and booleans as they are; integers that fit in 64 bits as integers, other numbers as
// floats; null skipped; arrays as compact JSON text; objects flattened while depth <= 1 and
// written as compact JSON text (keys sorted) below that. Callers pass depth 0.
void flattenScalars(telemetry::Doc& doc, std::string_view prefix, const Json& object, int depth);

// Compact JSON text with object keys in ascending byte order.
std::string sortedJson(const Json& value);

// Decodes `text` as JSON without throwing; nullopt-like discarded value on failure.
Json decodeJson(std::string_view text);

// Trims ASCII white space from both ends.
std::string_view trimSpace(std::string_view s);
bool isBlank(std::string_view s);
// ASCII lower-casing of one byte; bytes >= 0x80 are left alone.
inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowerCopy(std::string_view s);
// lowerCopy as a document value: a short word (a level, an action) is lower-cased straight into
// the value, without a std::string.
telemetry::Value lowerValue(std::string_view s);

// A parser's fixed expression, compiled once. Built-in expressions are ASCII and read the text
// byte by byte (Latin-1), so a line with invalid UTF-8 still matches where its bytes fit. An
// expression that does not compile is a bug and aborts.
std::unique_ptr<RE2> fixedExpression(std::string_view pattern);

// Matches an unanchored expression every match of which begins with `literal`: anchored at the
// literal's first occurrence first, which spares RE2 searching for the match before it reads the
// groups (the leftmost match, if any starts there, is that one), and searching the text only when
// that occurrence does not match. False when the literal does not occur.
bool matchFrom(const RE2& re, std::string_view literal, std::string_view text, re2::StringPiece* m,
               int n);

// The text of capture group `g` (1-based) after a match with `n` submatches requested.
inline std::string_view group(const re2::StringPiece* m, int g) {
  return std::string_view(m[g].data() == nullptr ? "" : m[g].data(), m[g].size());
}

}  // namespace tarn::applogs
