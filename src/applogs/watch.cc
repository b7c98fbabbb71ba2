/*
 * Counts running processes by lower-case name. ProcessNames takes the names from tasklist on
 * Windows, whose CSV output goes through ParseCSV, and from the comm files under /proc elsewhere;
 * both ways end in count, which brings the names to one form. ParseCSV keeps no state between
 * calls and gives up at the first malformed record.
 */
#include <algorithm>

#include "applogs/collector.h"
#include "base/format.h"
#include "platform/files.h"

namespace tarn::applogs {
namespace {

// "NGINX.EXE" and "nginx" both add to "nginx". Lowering comes first so that the suffix test
// matches in any case. A name that is only ".exe" is dropped.
void count(std::map<std::string, int64_t>& out, std::string name) {
  name = AsciiLower(name);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  if (!name.empty()) out[name]++;
}

}  // namespace

Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string field;
  bool quoted = false, fieldStarted = false;
  size_t line = 1;
  auto endRecord = [&]() -> Status {
    rec.push_back(std::move(field));
    field.clear();
    // A line holding only "" is not blank: its quote set fieldStarted, so it becomes a record with
    // one empty field.
    bool blank = rec.size() == 1 && rec[0].empty() && !fieldStarted;
    if (!blank) {
      if (!records.empty() && rec.size() != records[0].size()) {
        return Fail(errc::kInvalidArgument,
                    "record on line " + std::to_string(line) + ": wrong number of fields");
      }
      records.push_back(std::move(rec));
    }
    rec.clear();
    fieldStarted = false;
    return Ok();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // Quoted line breaks count too, so a wrong field count is reported on the line where the
        // record ends.
        if (c == '\n') line++;
        field.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      if (!field.empty()) {
        return Fail(errc::kInvalidArgument, "line " + std::to_string(line) + ": bare \" in field");
      }
      quoted = true;
      fieldStarted = true;
    } else if (c == ',') {
      rec.push_back(std::move(field));
      field.clear();
      fieldStarted = true;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    } else if (c == '\n') {
      if (auto st = endRecord(); !st) return Fail(st.error());
      line++;
    } else {
      field.push_back(c);
      fieldStarted = true;
    }
  }
  if (quoted) return Fail(errc::kInvalidArgument, "extraneous or missing \" in quoted field");
  // Takes in a last line without a newline. After a final newline all three are empty and no extra
  // record is made.
  if (fieldStarted || !field.empty() || !rec.empty()) {
    if (auto st = endRecord(); !st) return Fail(st.error());
  }
  return records;
}

Result<std::map<std::string, int64_t>> ProcessNames(platform::Platform& os,
                                                    const CancelToken& cancel) {
  std::map<std::string, int64_t> out;
  if (os.Flavor() == platform::PathFlavor::kWindows) {
    platform::ToolRun run({"tasklist", "/fo", "csv", "/nh"});
    run.limit = std::chrono::seconds(30);
    run.cancel = cancel;
    auto r = os.RunTool(run);
    if (!r) return Fail(r.error().Wrap("tasklist"));
    if (r->exit_code != 0) {
      return Fail(Error("tasklist: exit status " + std::to_string(r->exit_code)));
    }
    auto records = ParseCSV(r->out);
    if (!records) return Fail(records.error().Wrap("tasklist"));
    // rec[0] exists because ParseCSV stores no record without a field.
    for (auto& rec : *records) count(out, rec[0]);
    return out;
  }
  auto entries = platform::ListDir("/proc");
  if (!entries) return Fail(entries.error());
  for (const std::string& e : *entries) {
    // Only the all-digit entries of /proc are processes. all_of is true for an empty name, so that
    // is tested apart.
    if (e.empty() ||
        !std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto comm = platform::ReadFile("/proc/" + e + "/comm");
    if (!comm) continue;  // the process ended meanwhile
    std::string name = *comm;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    count(out, name);
  }
  return out;
}

}  // namespace tarn::applogs
