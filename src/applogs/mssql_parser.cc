/*
 * Turns one piece of a SQL Server ERRORLOG into a document. The bytes are decoded to UTF-8, one
 * expression splits them into time, origin and message, and the message is then searched for an
 * error number, a client address and a failed login. The captures are views into the decoded
 * string, which must stay unchanged while they are used. A piece that does not fit the expression
 * still becomes a raw document with the decoded text.
 */
#include "applogs/mssql_parser.h"

#include <re2/re2.h>

#include "applogs/parser_helpers.h"
#include "applogs/times.h"

namespace tarn::applogs {
namespace {

// m[0] receives the whole match and the groups follow from m[1], so `n` is one more than the
// number of groups wanted.
bool match(const RE2& re, std::string_view text, re2::StringPiece* m, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m,
                  n);
}

// Writes `cp` as UTF-8 at `p` and returns the end; at most four bytes.
char* putUtf8(char* p, uint32_t cp) {
  // Each byte after the first carries six bits: U+00E9 becomes C3 A9.
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

}  // namespace

std::string decodeUTF16(std::string_view b) {
  if (b.find('\0') == std::string_view::npos) return std::string(b);
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xFE) {
    b.remove_prefix(2);
  } else if (!b.empty() && b[0] == '\0') {
    // Left in place, the NUL would shift each unit by one byte: 00 41 would read as U+4100 instead
    // of 41 00 as "A".
    b.remove_prefix(1);
  }
  if (b.size() % 2 == 1) b.remove_suffix(1);
  // A UTF-16 unit gives at most three bytes (a surrogate pair, two units, gives four): the
  // text is written into room sized for that and cut to what was written.
  std::string out(b.size() / 2 * 3, '\0');
  char* p = out.data();
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[i]) |
                                 (static_cast<unsigned char>(b[i + 1]) << 8));
  };
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = unit(i);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
      continue;
    }
    // The size test makes sure the second unit is whole before it is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // In hex, D83D DE00 gives 10000 + F400 + 200 = 1F600. The added step of 2 passes over the
        // second unit.
        p = putUtf8(p, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    p = putUtf8(p, u);
  }
  out.resize(static_cast<size_t>(p - out.data()));
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == '\0')) {
    out.pop_back();
  }
  return out;
}

MSSQLErrorlogParser::MSSQLErrorlogParser(const platform::LocalZone& zone)
    : zone_(zone),
      line_(fixedExpression(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{2}) (\S+)\s+(.*)$)")),
      error_(fixedExpression(R"(^Error: (\d+), Severity: (\d+), State: (\d+))")),
      client_(fixedExpression(R"(\[CLIENT: ([^\]]+)\])")) {}

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
MSSQLErrorlogParser::~MSSQLErrorlogParser() = default;

void MSSQLErrorlogParser::Parse(const tail::Line& line, std::string_view deviceID,
                                std::vector<telemetry::Doc>& out) {
  constexpr std::string_view kDataset = "tarn.mssql.errorlog";
  std::string text = decodeUTF16(line.Text);
  // Only the text is replaced; path, file ID and offset stay those of the undecoded line.
  tail::Line decoded{line.Path, text, line.FileID, line.Offset};
  re2::StringPiece m[4];
  if (!match(*line_, text, m, 4)) {
    rawDoc(kDataset, decoded, deviceID, out);
    return;
  }
  // The stamp names no zone, so zone_ is passed to read it; if that gives no time, Now() stands
  // in.
  auto t = ReadTime(group(m, 1), "YYYY-MM-DD hh:mm:ss.ff", zone_);
  telemetry::Doc doc = newDoc(kDataset, decoded, deviceID, t ? *t : Now());
  doc.Set("mssql.errorlog.origin", group(m, 2));
  std::string_view message = group(m, 3);
  doc.Set("message", message);
  re2::StringPiece e[4];
  // The prefix test spares running the expression and loses no match, as error_ is anchored to the
  // same words. "Error: 18456, Severity: 14, State: 8" gives code "18456", severity 14 and state
  // 8.
  if (message.starts_with("Error: ") && match(*error_, message, e, 4)) {
    doc.Set("event.code", group(e, 1));
    doc.Set("error.code", group(e, 1));
    doc.Set("mssql.error.severity", atoi(group(e, 2)));
    doc.Set("mssql.error.state", atoi(group(e, 3)));
  }
  re2::StringPiece c[2];
  // The literal repeats the fixed start of client_'s pattern, so the two have to change together.
  if (matchFrom(*client_, "[CLIENT: ", message, c, 2)) {
    doc.Set("source.ip", validIP(group(c, 1)));
  }
  if (message.starts_with("Login failed")) {
    // Built once, on the first failed login; C++ makes that initialization safe when several
    // threads arrive together.
    static const telemetry::StringList kAuthentication{"authentication"};
    doc.Set("event.category", kAuthentication);
    doc.Set("event.outcome", "failure");
  }
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
