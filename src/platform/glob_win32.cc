/*
 * Selects case-folded matching with backslash as a separator on Windows.
 */
#include "platform/glob.h"

namespace tarn::platform {

GlobRules NativeGlobRules() {
  return GlobRules{.caseInsensitive = true, .backslashSeparates = true};
}

}  // namespace tarn::platform
