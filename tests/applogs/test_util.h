// Helpers of the parser tests: lines as the tailer hands them out, and reading document fields.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "applogs/parser.h"
#include "telemetry/doc.h"

namespace tarn::applogs::testing {

inline constexpr std::string_view kDevice = "dev-1";

// A line of file `path` (incarnation "fid") at `offset`.
inline tail::Line At(std::string_view path, std::string_view text, int64_t offset = 0) {
  return tail::Line{path, text, "fid", offset};
}

inline std::vector<telemetry::Doc> ParseOne(Parser& p, std::string_view text,
                                            std::string_view path = "/var/log/x.log",
                                            int64_t offset = 0) {
  std::vector<telemetry::Doc> out;
  p.Parse(At(path, text, offset), kDevice, out);
  return out;
}

inline int64_t Int(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  if (v == nullptr || !v->Is<int64_t>()) return -1;
  return *v->As<int64_t>();
}

inline double Float(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  if (v == nullptr || !v->Is<double>()) return -1;
  return *v->As<double>();
}

inline bool Has(const telemetry::Doc& d, std::string_view path) { return d.Get(path) != nullptr; }

inline std::vector<std::string> List(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  if (v == nullptr || !v->Is<telemetry::StringList>()) return {};
  return *v->As<telemetry::StringList>();
}

// The lines of a fixture file under tests/testdata/applogs, with their byte offsets.
struct FixtureLine {
  std::string text;
  int64_t offset;
};
inline std::vector<FixtureLine> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TARN_TESTDATA_DIR) + "/applogs/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<FixtureLine> lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) break;  // the tailer keeps an unterminated line back
    std::string text = all.substr(pos, nl - pos);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines.push_back({std::move(text), static_cast<int64_t>(pos)});
    pos = nl + 1;
  }
  return lines;
}

// Feeds every line of a fixture to `p` as file `path`.
inline std::vector<telemetry::Doc> ParseFixture(Parser& p, const std::string& name,
                                                std::string_view path) {
  std::vector<telemetry::Doc> out;
  for (const FixtureLine& l : ReadFixture(name)) p.Parse(At(path, l.text, l.offset), kDevice, out);
  return out;
}

}  // namespace tarn::applogs::testing
