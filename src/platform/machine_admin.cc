/*
 * Vets the names of a folder walk before its folders are opened, so that no name can climb upwards
 * or hide a second step.
 */
#include "platform/machine_admin_internal.h"

namespace tarn::platform {

Status CheckPlainNames(const std::string& base, const std::vector<std::string>& below,
                       std::string_view separators) {
  if (below.empty()) return Fail(errc::kInvalidArgument, "no file named below " + base);
  for (const std::string& name : below) {
    // The caller's separators decide: "a:b" passes with "/" but fails with "\/:".
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(separators) != std::string::npos) {
      return Fail(errc::kInvalidArgument, "\"" + name + "\" below " + base + ": not a plain name");
    }
  }
  return Ok();
}

}  // namespace tarn::platform
