/*
 * Turns PowerShell output into JSON arrays and reads single members out of their records. psJSON
 * builds the command, runs it and hands the printed text to decodePSJSON, which brings the
 * possible shapes of output to one array. The member readers answer a missing or unsuitable value
 * with "" or nullopt, so one odd field does not fail a whole record.
 */
#include "metrics/psjson.h"

#include <charconv>

#include "platform/powershell.h"

namespace tarn::metrics {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  // Without this return, substr below would get npos as its start and throw for text that is all
  // white space.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Result<nlohmann::json> decodePSJSON(std::string_view output) {
  std::string_view t = trim(output);
  // Trimmed again because white space behind the mark is reachable only once the mark is gone; a
  // mark alone ends up as the empty list.
  if (t.starts_with("\xEF\xBB\xBF")) t = trim(t.substr(3));
  std::string text;
  if (t.empty()) {
    text = "[]";
  } else if (t.front() != '[') {
    // A bare null becomes [null], so elements of the array need not be objects; the member readers
    // test for that.
    text.reserve(t.size() + 2);
    text.append("[").append(t).append("]");
  } else {
    text = std::string(t);
  }
  // With exceptions off, a syntax error comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_array()) {
    return Fail(errc::kInvalidArgument, "output is not json");
  }
  return j;
}

Result<nlohmann::json> psJSON(platform::Platform& os, std::string_view command,
                              std::chrono::milliseconds limit, const CancelToken& cancel) {
  platform::PowerShellRun run;
  // The added pipe binds to the last statement of `command`, so the output of earlier statements
  // would not be converted.
  run.command = "$ProgressPreference='SilentlyContinue'; " + std::string(command) +
                " | ConvertTo-Json -Compress -Depth 3";
  run.limit = limit;
  run.cancel = cancel;
  auto out = platform::RunPowerShell(os, run);
  if (!out) return Fail(out.error());
  auto j = decodePSJSON(out->out);
  if (!j && out->exit_code != 0) {
    return Fail(j.error().Wrap("powershell exited with " + std::to_string(out->exit_code)));
  }
  return j;
}

std::string jsonText(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

std::optional<int64_t> jsonInt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A fraction is cut towards zero: 2.9 gives 2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end is compared too: "12"
    // gives 12, "12 MB" gives nullopt.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  return std::nullopt;
}

std::optional<bool> jsonBool(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v == 0 || v == 1) return v == 1;
  }
  return std::nullopt;
}

}  // namespace tarn::metrics
