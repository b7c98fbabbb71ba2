#include "applogs/discovery.h"

namespace tarn::applogs {

// The format parsers of this build, plugged in here as they land. A slot left empty keeps its
// patterns untailed.
Parsers BuiltInParsers() {
  Parsers p;
  return p;
}

}  // namespace tarn::applogs
