/*
 * Lists the logged-in sessions of a machine and sums them up in one metric document. UsersDocOf
 * picks the source by platform: the text printed by quser on Windows, the binary utmp records
 * elsewhere. Both parsers give the same Session list, in which a non-empty RemoteHost marks a
 * remote session, and UsersDoc counts from that. A source that cannot be read gives nullopt and so
 * no document, while a readable one without sessions gives a document with zero counts.
 */
#include "sysmetrics/sessions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>

#include "base/utf8.h"
#include "platform/console_text.h"
#include "platform/files.h"

namespace tarn::sysmetrics {

namespace {

std::string_view trimView(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The pieces are views into `s`, so the text behind it must outlive them.
std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be one number that fits 64 bits: "2" passes, while "", "2a" and "rdp-tcp#2"
// do not.
bool isInteger(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Byte offset of character `n` of UTF-8 text `s` (an invalid byte counts as one character);
// npos when `s` has fewer characters.
size_t charOffset(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (at >= s.size()) return std::string_view::npos;
    size_t len = Utf8SequenceLength(s.substr(at));
    at += len == 0 ? 1 : len;
  }
  // The end of the text still counts as a position: for "ab", n = 2 gives 2, while n = 3 has
  // already left the loop with npos.
  return at <= s.size() ? at : std::string_view::npos;
}

// The character column where the header's second label starts; 0 when it has none.
size_t secondLabelColumn(std::string_view header) {
  size_t i = 0, col = 0;
  auto step = [&] {
    size_t len = Utf8SequenceLength(header.substr(i));
    i += len == 0 ? 1 : len;
    ++col;
  };
  while (i < header.size() && header[i] == ' ') step();
  if (i >= header.size()) return 0;
  while (i < header.size() && header[i] != ' ') step();
  while (i < header.size() && header[i] == ' ') step();
  return i < header.size() ? col : 0;
}

void addSession(std::vector<Session>& out, std::string_view user,
                const std::vector<std::string_view>& rest) {
  // rest: [session name] ID STATE ...
  if (rest.size() < 2 || user.empty()) return;
  Session s;
  s.User = std::string(user);
  // A disconnected session has no session name, so its ID comes first: "2 Disc" leaves Terminal
  // empty, while "rdp-tcp#3 2 Active" sets it and is marked remote below.
  if (!isInteger(rest[0])) {
    if (!isInteger(rest[1])) return;  // no session ID: not a session line (error text)
    s.Terminal = std::string(rest[0]);
  }
  std::string lower = s.Terminal;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() >= 7 && lower.starts_with("rdp-tcp")) s.RemoteHost = "rdp";
  out.push_back(std::move(s));
}

std::string field(std::string_view rec, size_t off, size_t len) {
  std::string_view f = rec.substr(off, len);
  // A value that fills its whole fixed-width field has no NUL; find then gives npos and the full
  // field is kept.
  size_t nul = f.find('\0');
  return std::string(f.substr(0, nul));
}

int32_t int32At(std::string_view rec, size_t off) {
  int32_t v;
  // Copied rather than read through a cast pointer, since the buffer need not be aligned for an
  // int32_t. The caller guarantees four bytes at `off`.
  std::memcpy(&v, rec.data() + off, sizeof v);
  return v;
}

}  // namespace

std::vector<Session> parseQuser(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<Session> out;
  if (lines.empty()) return out;
  std::string_view header = lines[0];
  // A '\r' left after trailing blanks would otherwise pass for a second label.
  while (!header.empty() && (header.back() == '\r' || header.back() == ' '))
    header.remove_suffix(1);
  const size_t col = secondLabelColumn(header);

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Only the end is trimmed: leading blanks hold the column positions that the header alignment
    // relies on.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (trimView(line).empty()) continue;
    // Aligned with the header: quser cuts names to 20 characters, so the two characters before
    // the second column are always blank.
    if (col >= 3) {
      // Columns are counted in characters, because a non-ASCII name takes more bytes than columns.
      // With the second label at column 23, the name lies in columns 1 to 20, columns 21 and 22
      // must be blank, and the rest starts at 23.
      size_t before2 = charOffset(line, col - 2);
      size_t at = charOffset(line, col);
      if (before2 != std::string_view::npos && at != std::string_view::npos &&
          line.substr(before2, at - before2) == "  ") {
        // Column 0 is not part of the name; it is blank or holds the '>' marker. As col is at
        // least 3, before2 never lies ahead of this offset.
        size_t first = charOffset(line, 1);
        // Cutting by column keeps a name with spaces whole, which splitting at blanks could not
        // do.
        std::string_view user = trimView(line.substr(first, before2 - first));
        if (!user.empty()) {
          addSession(out, user, splitSpace(line.substr(at)));
          continue;
        }
      }
    }
    // Fallback for lines that do not match the header's columns: split at blanks, the first word
    // being the user. At least three words are needed, for user, ID and state.
    std::string_view t = trimView(line);
    if (t.starts_with('>')) t.remove_prefix(1);
    std::vector<std::string_view> f = splitSpace(t);
    if (f.size() < 3) continue;
    addSession(out, f[0], std::vector<std::string_view>(f.begin() + 1, f.end()));
  }
  return out;
}

std::optional<std::vector<Session>> ReadSessionsWindows(platform::Platform& os,
                                                        const CancelToken& cancel) {
  platform::ToolRun run({"quser"});
  run.limit = kQuserLimit;
  run.cancel = cancel;
  auto out = os.RunTool(run);
  if (!out) return std::nullopt;
  // Converted before parsing, since the parser counts columns in UTF-8 characters.
  return parseQuser(platform::ConsoleTextToUtf8(out->out));
}

std::vector<Session> ParseUtmp(std::string_view bytes,
                               const std::function<bool(int64_t pid)>& processExists) {
  constexpr int16_t kUserProcess = 7;
  std::vector<Session> out;
  // A partial record at the end is ignored, so every fixed offset used below lies inside `rec`.
  for (size_t off = 0; off + kUtmpRecordSize <= bytes.size(); off += kUtmpRecordSize) {
    std::string_view rec = bytes.substr(off, kUtmpRecordSize);
    int16_t type;
    std::memcpy(&type, rec.data(), sizeof type);
    if (type != kUserProcess) continue;
    Session s;
    s.User = SanitizeUtf8(field(rec, 44, 32));
    if (s.User.empty()) continue;
    // Asked only for user records with a name, so other records cost no process lookup.
    if (!processExists(int32At(rec, 4))) continue;  // a stale record of a session that ended
    s.Terminal = SanitizeUtf8(field(rec, 8, 32));
    std::string host = SanitizeUtf8(field(rec, 76, 256));
    // A host such as ":0" names a local display, so RemoteHost stays empty and the session is not
    // counted as remote.
    if (!host.empty() && host[0] != ':') s.RemoteHost = std::move(host);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<Session>> ReadUtmpSessions(const std::string& path,
                                                     platform::HostStats& host) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) return std::nullopt;
  return ParseUtmp(*bytes, [&](int64_t pid) { return host.ProcessExists(pid); });
}

telemetry::Doc UsersDoc(const std::vector<Session>& sessions,
                        std::chrono::system_clock::time_point now) {
  telemetry::Doc d = telemetry::New("metric", "tarn.system.users", now);
  std::set<std::string> names;  // std::string compares bytewise
  int64_t remote = 0;
  // With ann on the console, ann again on "rdp-tcp#1" and bob disconnected, this gives 3 sessions,
  // 2 unique names and 1 remote session.
  for (const Session& s : sessions) {
    names.insert(s.User);
    if (!s.RemoteHost.empty()) ++remote;
  }
  d.Set("tarn.users.sessions", static_cast<int64_t>(sessions.size()));
  d.Set("tarn.users.unique", static_cast<int64_t>(names.size()));
  d.Set("tarn.users.remote_sessions", remote);
  // The set delivers the names sorted and without duplicates; with no sessions the field is left
  // out, though the three counts are still set to 0.
  if (!names.empty()) d.Set("tarn.users.names", telemetry::StringList(names.begin(), names.end()));
  return d;
}

std::optional<telemetry::Doc> UsersDocOf(platform::Platform& os, platform::HostStats& host,
                                         std::chrono::system_clock::time_point now,
                                         const CancelToken& cancel, const std::string& utmpPath) {
  std::optional<std::vector<Session>> sessions = os.Flavor() == platform::PathFlavor::kWindows
                                                     ? ReadSessionsWindows(os, cancel)
                                                     : ReadUtmpSessions(utmpPath, host);
  if (!sessions) return std::nullopt;
  return UsersDoc(*sessions, now);
}

}  // namespace tarn::sysmetrics
