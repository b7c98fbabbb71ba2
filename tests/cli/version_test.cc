/*
 * Checks version parsing and comparison. parseVersion turns dotted decimal text into a list of
 * numbers or nothing, and compareVersions yields 1, 0 or -1, with 0 whenever either text does not
 * parse.
 */
#include "cli/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarn::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(CompareVersions, ComparesNumbersPositionByPosition) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"2.6.1", "2.6.0", 1},    {"2.6.0", "2.6.1", -1},   {"2.6", "2.6.0", 0},
      {"v2.6", "2.6.0", 0},     {"v2.6.1", "v2.6.1", 0},  {"2.10.0", "2.9.9", 1},
      {"2.9.9", "2.10.0", -1},  {"3", "2.99.99", 1},      {"2.6.0.1", "2.6", 1},
      {"+2.6.1", "2.6.1", 0},   {"02.06.01", "2.6.1", 0},
      // Anything that does not parse compares equal to everything.
      {"2.6.1-rc1", "2.6.0", 0}, {"2.6.0", "2.6.1-rc1", 0}, {"2.-1.0", "1.0.0", 0},
      {"", "1.0", 0},           {"v", "1.0", 0},          {"1..0", "0.9", 0},
      {"vv2.6", "1.0", 0},      {"V2.6", "1.0", 0},       {"2.6.", "1.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

TEST(ParseVersion, AcceptsDecimalPiecesOnly) {
  EXPECT_THAT(parseVersion("v2.6.1"), Optional(ElementsAre(2, 6, 1)));
  EXPECT_THAT(parseVersion("10"), Optional(ElementsAre(10)));
  // A sign is accepted while the value is not negative: "-0" gives 0, but "-2" below is refused,
  // as is a sign without digits.
  EXPECT_THAT(parseVersion("1.-0"), Optional(ElementsAre(1, 0)));
  for (std::string_view in : {"", "v", ".", "1.", ".1", "1.a", "1.-2", "1. 2", "1.+", "-",
                              "1.99999999999999999999", "2.6.1-rc1", "2.6.1 "}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseVersion(in).has_value());
  }
}

}  // namespace
}  // namespace tarn::cli
