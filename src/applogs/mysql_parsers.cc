/*
 * Turns lines of the MySQL and MariaDB logs into documents, with one parser per log format. The
 * error, general and audit parsers judge each line on its own and append at most one document; a
 * line of the wrong shape becomes a plain document in the first two and nothing in the audit
 * parser. The slow-log parser gathers lines into one entry per path under its mutex, and slowDoc
 * builds the document when the statement ends, the next entry opens or FlushPending runs.
 * Documents start in newDoc, and later members are mostly added in byte order of their keys, which
 * lets addMember append instead of searching.
 */
#include "applogs/mysql_parsers.h"

#include <re2/re2.h>

#include <algorithm>

#include "applogs/parser_helpers.h"
#include "applogs/times.h"

namespace tarn::applogs {
namespace {

constexpr std::string_view kErrorDataset = "tarn.mysql.error";
constexpr std::string_view kSlowDataset = "tarn.mysql.slowlog";
constexpr std::string_view kGeneralDataset = "tarn.mysql.general";
constexpr std::string_view kAuditDataset = "tarn.mariadb.audit";

// Only `s` is folded, so the prefix must already be in lower case: "USE shop;" starts with "use ",
// but a prefix "USE " would match nothing.
bool startsWithFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (lowerAscii(s[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// `n` counts the whole match as m[0], so an expression with six groups needs seven pieces. The
// pieces point into `text`, which must outlive them.
bool match(const RE2& re, std::string_view text, re2::StringPiece* m, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m,
                  n);
}

const telemetry::StringList& authentication() {
  static const telemetry::StringList kList{"authentication"};
  return kList;
}

}  // namespace

// ---- error log ----

MySQLErrorParser::MySQLErrorParser(const platform::LocalZone& zone)
    : zone_(zone),
      current_(fixedExpression(
          R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) (\d+) \[(\w+)\] (?:\[(MY-\d+)\] )?(?:\[(\w+)\] )?(.*)$)")),
      older_(fixedExpression(R"(^(\d{4}-\d{2}-\d{2}\s+\d{1,2}:\d{2}:\d{2}) (\d+) \[(\w+)\] (.*)$)")) {}

// Defined here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it.
MySQLErrorParser::~MySQLErrorParser() = default;

// Tries the current format, then the older one, then keeps the line as a plain document. Both
// expressions share `m`; the older one fills only its first five pieces.
void MySQLErrorParser::Parse(const tail::Line& line, std::string_view deviceID,
                             std::vector<telemetry::Doc>& out) {
  re2::StringPiece m[7];
  std::string_view text = line.Text;
  // The current format has "T" behind the date: other lines skip its expression.
  if (text.size() > 10 && text[10] == 'T' && match(*current_, text, m, 7)) {
    // The expression checks digits, not the calendar. A time that cannot be read costs the line
    // its own time, not its document.
    auto t = ReadRfc3339(group(m, 1));
    telemetry::Doc doc = newDoc(kErrorDataset, line, deviceID, t ? *t : Now());
    telemetry::Object& root = doc.root();
    // The code and subsystem groups are optional in the expression. When one did not take part its
    // text is empty, and addMember leaves the field out.
    addMember(root, "error", "code", group(m, 4));
    // For a line with a path, newDoc has already made "log" with file.path in it; the level joins
    // that object.
    addMember(root, "log", "level", lowerValue(group(m, 3)));
    addMember(root, "message", group(m, 6));
    telemetry::Object& mysql = addObject(root, "mysql");
    addMember(mysql, "subsystem", group(m, 5));
    addMember(mysql, "thread_id", atoi(group(m, 2)));
    out.push_back(std::move(doc));
    return;
  }
  if (match(*older_, text, m, 5)) {
    // The date, one space and the time: the expression allows one run of white space between
    // them (MariaDB pads a one-digit hour with a space), rebuilt here without a heap copy.
    std::string_view when = group(m, 1);
    // "2026-12-15  9:05:03" gives the clock "9:05:03" and the rebuilt text "2026-12-15 9:05:03".
    // The expression limits the clock to 8 characters, so at most 10 + 1 + 8 = 19 of the 24 bytes
    // are used, however long the white space was.
    std::string_view clock = trimSpace(when.substr(10));
    char buf[24];
    when.copy(buf, 10);
    buf[10] = ' ';
    clock.copy(buf + 11, clock.size());
    auto t = ReadTime(std::string_view(buf, 11 + clock.size()), "YYYY-MM-DD hh:mm:ss", zone_);
    telemetry::Doc doc = newDoc(kErrorDataset, line, deviceID, t ? *t : Now());
    telemetry::Object& root = doc.root();
    addMember(root, "log", "level", lowerValue(group(m, 3)));
    addMember(root, "message", group(m, 4));
    addMember(root, "mysql", "thread_id", atoi(group(m, 2)));
    out.push_back(std::move(doc));
    return;
  }
  rawDoc(kErrorDataset, line, deviceID, out);
}

// ---- slow query log ----

MySQLSlowParser::MySQLSlowParser(const platform::LocalZone&)
    : setTimestamp_(fixedExpression(R"(^SET timestamp=(\d+);)")),
      userHost_(fixedExpression(R"(^# User@Host: (\S*?)\[[^\]]*\] @ (\S*) \[([^\]]*)\])")),
      stats_(fixedExpression(
          R"(Query_time: ([\d.]+)\s+Lock_time: ([\d.]+)\s+Rows_sent: (\d+)\s+Rows_examined: (\d+))")) {
}

MySQLSlowParser::~MySQLSlowParser() = default;

std::shared_ptr<MySQLSlowParser> NewMySQLSlowParser(const platform::LocalZone& zone) {
  return std::make_shared<MySQLSlowParser>(zone);
}

// Looks only at the header lines in use: the strings beyond headerLines may still hold lines of an
// earlier entry.
bool MySQLSlowParser::hasUserHost(const Entry& e) {
  for (size_t i = 0; i < e.headerLines; ++i) {
    if (StartsWithLiteral(e.header[i], "# User@Host:")) return true;
  }
  return false;
}

// The result says whether the line has the SET form, even if its number does not fit: `seconds` is
// then -1, and the caller still keeps the line out of the statement text. The literal test spares
// other lines the expression.
bool MySQLSlowParser::isSetTimestamp(std::string_view line, int64_t* seconds) const {
  if (!StartsWithLiteral(line, "SET timestamp=")) return false;
  re2::StringPiece m[2];
  if (!match(*setTimestamp_, line, m, 2)) return false;
  if (seconds != nullptr && !parseInt(group(m, 1), *seconds)) *seconds = -1;
  return true;
}

// A line first decides whether it opens an entry; then it is stored as a header or as statement
// text, and a statement line may complete the entry.
void MySQLSlowParser::Parse(const tail::Line& line, std::string_view deviceID,
                            std::vector<telemetry::Doc>& out) {
  std::string_view text = line.Text;
  std::lock_guard lock(mu_);
  // Lines of one file come in runs: the path of the last look-up is tried first.
  auto it = last_ != pending_.end() && last_->first == line.Path ? last_ : pending_.find(line.Path);
  // Finding a node is not enough: after its document was emitted, it stays in the map with `open`
  // false.
  const bool pending = it != pending_.end() && it->second.open;
  bool opens = StartsWithLiteral(text, "# Time:");
  if (!opens && StartsWithLiteral(text, "# User@Host:")) {
    // In the usual sequence "# Time:", "# User@Host:", "# Query_time:", the second line belongs to
    // the entry the first one opened. It opens an entry itself only when none is pending, or when
    // the pending one already has statement lines or a user line.
    opens = !pending || it->second.queryLines != 0 || hasUserHost(it->second);
  }
  if (opens) {
    if (it == pending_.end()) it = pending_.emplace(std::string(line.Path), Entry{}).first;
    last_ = it;
    Entry& e = it->second;
    // An entry that never got a statement line is overwritten without a document. This must run
    // before the resets below, which clear what slowDoc reads.
    if (pending && e.queryLines != 0) out.push_back(slowDoc(it->first, e, deviceID));
    e.open = true;
    e.fileID.assign(line.FileID);
    e.offset = line.Offset;
    // Clearing by count and by clear() keeps the string buffers. `seconds` needs no reset because
    // it is read only when `timed` is true.
    e.headerLines = 0;
    e.statement.clear();
    e.queryLines = 0;
    e.timed = false;
    e.querySize = 0;
  } else if (!pending) {
    // Lines ahead of the first opener, and those between an emitted entry and the next opener,
    // belong to no entry.
    return;
  }
  last_ = it;
  Entry& e = it->second;
  // The opening line comes through here too, since both openers begin with "#"; that is how a "#
  // User@Host:" opener gets into the header.
  if (StartsWithLiteral(text, "#")) {
    // Comment lines are few per entry; a flood of them is bounded like the statement.
    if (e.querySize < kMaxStatement) {
      // Comments and statement share one size. Once comments alone have reached the bound, later
      // ones are ignored and the next statement line completes the entry.
      e.querySize += text.size();
      // Only these lines are read again (the others count towards the bound).
      if (StartsWithLiteral(text, "# User@Host:") ||
          text.find("Query_time: ") != std::string::npos) {
        // Grows only when every string is in use; otherwise assign refills a buffer left by an
        // earlier entry.
        if (e.headerLines == e.header.size()) e.header.emplace_back();
        e.header[e.headerLines++].assign(text);
      }
    }
    return;
  }
  ++e.queryLines;
  e.querySize += text.size() + 1;
  int64_t secs = -1;
  const bool setTimestamp = isSetTimestamp(text, &secs);
  if (setTimestamp) {
    // The upper bound, 8589934592 seconds, is below the roughly 9223372036 seconds that a signed
    // 64-bit count of nanoseconds can hold, so the conversion in slowDoc cannot overflow. A value
    // outside the range leaves an earlier timestamp in force.
    if (secs >= 0 && secs < (int64_t{1} << 33)) {
      e.timed = true;
      e.seconds = secs;
    }
  } else {
    if (!e.statement.empty()) e.statement.push_back('\n');
    e.statement.append(text);
  }
  std::string_view trimmed = trimSpace(text);
  // A final ";" ends the entry, except on the lines that come ahead of the real statement. "use
  // shop;", "SET timestamp=1700000000;" and "SELECT 1;" thus give one document, with the statement
  // "use shop;" and "SELECT 1;" on two lines.
  bool complete =
      !trimmed.empty() && trimmed.back() == ';' && !setTimestamp && !startsWithFold(text, "use ");
  if (complete || e.querySize >= kMaxStatement) {
    out.push_back(slowDoc(it->first, e, deviceID));
    // The node keeps its old text, so `open` is what stops a second document for the same entry.
    e.open = false;
  }
}

void MySQLSlowParser::Flush(std::string_view, std::vector<telemetry::Doc>&) {
  // Nothing leaves on a poll; the nodes of emitted entries give their buffers back.
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [](const auto& kv) { return !kv.second.open; });
  // The erased nodes may include the one `last_` points to; without this reset the next Parse
  // would read a freed node.
  last_ = pending_.end();
}

void MySQLSlowParser::FlushPending(std::string_view deviceID, std::vector<telemetry::Doc>& out) {
  std::lock_guard lock(mu_);
  for (const auto& [path, e] : pending_) {
    // Closed nodes still hold the text of an entry already emitted; testing `open` keeps them from
    // being emitted again.
    if (e.open && e.queryLines != 0) out.push_back(slowDoc(path, e, deviceID));
  }
  pending_.clear();
  last_ = pending_.end();
}

// Called with the mutex held. `user` and `domain` are views into the header strings of `e`, so the
// entry must not change until the document is built.
telemetry::Doc MySQLSlowParser::slowDoc(std::string_view path, const Entry& e,
                                        std::string_view deviceID) const {
  // The header lines in order, a later value replacing an earlier one as a later Set would.
  std::string_view user, domain;
  std::string ip;
  bool stats = false, timed = false, locked = false;
  int64_t duration = 0, sent = 0, examined = 0;
  double lock = 0;
  re2::StringPiece m[5];
  for (size_t i = 0; i < e.headerLines; ++i) {
    const std::string& h = e.header[i];
    if (StartsWithLiteral(h, "# User@Host: ") && match(*userHost_, h, m, 4)) {
      if (!group(m, 1).empty()) user = group(m, 1);
      if (!group(m, 2).empty()) domain = group(m, 2);
      if (!group(m, 3).empty()) {
        if (std::string v = validIP(group(m, 3)); !v.empty()) ip = std::move(v);
      }
    }
    if (matchFrom(*stats_, "Query_time: ", h, m, 5)) {
      stats = true;
      double q;
      // The expression also admits text such as "1.2.3", which parseDecimal refuses. Each time
      // therefore has its own flag, and a bad one is left out rather than reported as 0.
      if (parseDecimal(group(m, 1), q)) {
        timed = true;
        // Seconds become whole nanoseconds: "0.25" gives 250000000.
        duration = static_cast<int64_t>(q * 1e9);
      }
      if (double l; parseDecimal(group(m, 2), l)) {
        locked = true;
        lock = l;
      }
      sent = atoi(group(m, 3));
      examined = atoi(group(m, 4));
    }
  }

  SysNanos t = e.timed ? SysNanos{std::chrono::seconds{e.seconds}} : Now();
  // Stands for the entry's first line, so the event id derives from where the entry began and not
  // from the line that completed it.
  tail::Line first{path, {}, e.fileID, e.offset};
  telemetry::Doc doc = newDoc(kSlowDataset, first, deviceID, t);
  telemetry::Object& root = doc.root();
  if (timed) telemetry::SetPath(eventObject(root), "duration", duration);
  addMember(root, "message", e.statement);
  // Without this test, an entry with neither statistics nor statement text would carry an empty
  // slowlog object.
  if (stats || !e.statement.empty()) {
    telemetry::Object& slowlog = addObject(addObject(root, "mysql"), "slowlog");
    if (locked) addMember(slowlog, "lock_time", "sec", lock);
    addMember(slowlog, "query", e.statement);
    if (stats) {
      addMember(slowlog, "rows_examined", examined);
      addMember(slowlog, "rows_sent", sent);
    }
  }
  addMember(root, "source", "domain", domain);
  addMember(root, "source", "ip", std::move(ip));
  addMember(root, "user", "name", user);
  return doc;
}

// ---- general query log ----

MySQLGeneralParser::MySQLGeneralParser(const platform::LocalZone& zone)
    : zone_(zone), column_(fixedExpression(R"(^\s*(\d+)\s+([A-Za-z].*)$)")) {}

MySQLGeneralParser::~MySQLGeneralParser() = default;

// Splits off up to three columns, finds the one holding thread id and command, and reads the time
// ahead of it and the argument behind it. "\t\t   12 Query\tSELECT 1" has its match in column 2,
// thread 12, and the message "SELECT 1".
void MySQLGeneralParser::Parse(const tail::Line& line, std::string_view deviceID,
                               std::vector<telemetry::Doc>& out) {
  std::string_view text = line.Text;
  // Columns 0..2 and where the rest (column 3 on) begins.
  std::string_view cols[3];
  size_t ncols = 0, pos = 0;
  bool more = true;
  while (ncols < 3 && more) {
    size_t tab = text.find('\t', pos);
    if (tab == std::string_view::npos) {
      cols[ncols++] = text.substr(pos);
      more = false;
      pos = text.size();
    } else {
      cols[ncols++] = text.substr(pos, tab - pos);
      pos = tab + 1;
    }
  }
  re2::StringPiece m[3];
  size_t hit = ncols;
  for (size_t c = 0; c < ncols; ++c) {
    // The expression needs a digit behind the leading white space (RE2's \s): most lines have
    // empty columns ahead of the thread id, and this skips them without a match.
    std::string_view col = cols[c];
    size_t first = col.find_first_not_of(" \t\n\f\r");
    if (first == std::string_view::npos || col[first] < '0' || col[first] > '9') continue;
    // A time column starts with a digit as well but does not match: in "261215  9:05:03" a digit
    // follows the white space where the expression wants a letter. Stopping at the first hit
    // leaves its groups in `m` for the code below.
    if (match(*column_, col, m, 3)) {
      hit = c;
      break;
    }
  }
  if (hit == ncols) {
    rawDoc(kGeneralDataset, line, deviceID, out);
    return;
  }
  // The current time stands unless a column ahead of the thread id can be read in one of the two
  // layouts.
  SysNanos t = Now();
  if (hit != 0 && !cols[0].empty()) {
    if (auto r = ReadRfc3339(cols[0])) {
      t = *r;
    } else {
      std::string buf;
      if (auto l = ReadTime(CollapseSpace(cols[0], buf), "YYMMDD hh:mm:ss", zone_)) t = *l;
    }
  }
  // The message: every column after the matching one, joined with tabs as written.
  std::string_view message;
  // The columns are views into `text`, so the difference of the pointers is the column's offset.
  // When the column ends the line, `end` equals the size and the message stays empty.
  size_t end = static_cast<size_t>(cols[hit].data() - text.data()) + cols[hit].size();
  if (end < text.size()) message = text.substr(end + 1);  // behind the tab
  std::string_view command = trimSpace(group(m, 2));
  // The command lower-cased with "_" for its spaces, on the stack for every real command.
  auto actionChar = [](char c) { return c == ' ' ? '_' : lowerAscii(c); };
  telemetry::Value action;
  // "Init DB" becomes "init_db".
  if (char buf[telemetry::Value::kInlineChars]; command.size() <= sizeof buf) {
    std::transform(command.begin(), command.end(), buf, actionChar);
    action = telemetry::Value(std::string_view(buf, command.size()));
  } else {
    std::string longer(command);
    std::transform(longer.begin(), longer.end(), longer.begin(), actionChar);
    action = telemetry::Value(std::move(longer));
  }
  telemetry::Doc doc = newDoc(kGeneralDataset, line, deviceID, t);
  telemetry::Object& root = doc.root();
  telemetry::Object& event = eventObject(root);
  // The members of `event` are set before anything more is added to root, so the reference is not
  // used after root has changed.
  telemetry::SetPath(event, "action", std::move(action));
  const bool connect = command == "Connect";
  if (connect) telemetry::SetPath(event, "category", authentication());
  addMember(root, "message", message);
  addMember(root, "mysql", "thread_id", atoi(group(m, 1)));
  if (connect) {
    std::string_view who = message;
    if (size_t on = who.find(" on "); on != std::string_view::npos) who = who.substr(0, on);
    if (size_t at = who.find('@'); at != std::string_view::npos) {
      addMember(root, "source", "ip", validIP(who.substr(at + 1)));
      addMember(root, "user", "name", who.substr(0, at));
    }
  }
  out.push_back(std::move(doc));
}

// ---- MariaDB audit log ----

MariaDBAuditParser::MariaDBAuditParser(const platform::LocalZone& zone) : zone_(zone) {}

// The first eight commas separate plain fields and the last comma precedes the return code, so
// commas inside the object survive: "'SELECT a, b',0" splits into the quoted statement and "0".
void MariaDBAuditParser::Parse(const tail::Line& line, std::string_view deviceID,
                               std::vector<telemetry::Doc>& out) {
  std::string_view text = line.Text;
  std::string_view parts[9];
  size_t pos = 0;
  for (int i = 0; i < 8; ++i) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) return;
    parts[i] = text.substr(pos, comma - pos);
    pos = comma + 1;
  }
  parts[8] = text.substr(pos);
  size_t last = parts[8].rfind(',');
  if (last == std::string_view::npos) return;
  std::string_view object = parts[8].substr(0, last);
  std::string_view code = parts[8].substr(last + 1);
  auto t = ReadTime(parts[0], "YYYYMMDD hh:mm:ss", zone_);
  // Unlike the other parsers, this one drops a line whose time cannot be read.
  if (!t) return;

  telemetry::Doc doc = newDoc(kAuditDataset, line, deviceID, *t);
  doc.Set("user.name", parts[2]);
  // An address is kept whole ("::1" has colons but no port); otherwise host:port loses its port.
  std::string_view address = parts[3];
  std::string ip = validIP(address);
  if (ip.empty()) {
    size_t colon = address.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < address.size() &&
        address.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
      address = address.substr(0, colon);
      ip = validIP(address);
    }
  }
  doc.Set("source.address", address);
  doc.Set("source.ip", std::move(ip));
  doc.Set("mariadb.audit.connection_id", parts[4]);
  doc.Set("mariadb.audit.query_id", parts[5]);
  std::string action = lowerCopy(parts[6]);
  doc.Set("mariadb.audit.database", parts[7]);
  // Each end loses at most one quote. The second emptiness test matters for an object that is a
  // single quote, which the first step has already used up.
  if (!object.empty() && object.front() == '\'') object.remove_prefix(1);
  if (!object.empty() && object.back() == '\'') object.remove_suffix(1);
  doc.Set("mariadb.audit.object", object);
  doc.Set("message", object.empty() ? parts[6] : object);
  if (action == "connect" || action == "failed_connect") {
    doc.Set("event.category", authentication());
  }
  // `action` is moved from here, so the comparison with the connect operations has to come first.
  doc.Set("event.action", std::move(action));
  // Table events carry no return code: their outcome is unknown, not a failure.
  if (!code.empty()) {
    // A code of "1045" gives the outcome "failure" and is kept as error.code; "0" gives only
    // "success".
    doc.Set("event.outcome", code == "0" ? "success" : "failure");
    if (code != "0") doc.Set("error.code", code);
  }
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
