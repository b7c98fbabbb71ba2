/*
 * Selects case-sensitive matching with backslash as the escape on POSIX.
 */
#include "platform/glob.h"

namespace tarn::platform {

GlobRules NativeGlobRules() {
  return GlobRules{.caseInsensitive = false, .backslashSeparates = false};
}

}  // namespace tarn::platform
