// Fixture access for the Windows event tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tarn::winevents::testing {

// The bytes of tests/winevents/testdata/<name>; empty when it cannot be read.
inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(WINEVENTS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarn::winevents::testing
