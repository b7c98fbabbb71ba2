/*
 * Splits raw response lines into name and value pairs and looks values up by name. Names keep
 * their received spelling; case is folded on both sides at lookup.
 */
#include "platform/http_client.h"

#include "base/format.h"

namespace tarn::platform {

std::string HttpResponse::Header(std::string_view name) const {
  std::string want = AsciiLower(name);
  for (const auto& [k, v] : headers) {
    if (AsciiLower(k) == want) return v;
  }
  return {};
}

namespace internal {

void ParseHeaderLine(std::string_view line, HttpHeaders& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace internal
}  // namespace tarn::platform
