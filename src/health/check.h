// Health checks: one result each, and the health document built from a list of them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "telemetry/doc.h"

namespace tarn::health {

struct Check {
  std::string ID;  // stable identifier; dots nest deeper in the document
  std::string Name;
  bool OK = false;
  std::string Detail;
};

// The "tarn.telemetry.health" state document: one boolean per check under
// "tarn.telemetry.checks.", the number of failures as "tarn.telemetry.gaps" and, when any failed,
// their names in input order as "tarn.telemetry.missing".
telemetry::Doc Doc(const std::vector<Check>& checks, std::chrono::system_clock::time_point t);

}  // namespace tarn::health
