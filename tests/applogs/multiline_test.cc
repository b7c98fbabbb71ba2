/*
 * Compares MultilineParser::StartsRecord with RE2's own unanchored search, for each pattern paired
 * with each line. The lines are fixed samples followed by random byte strings. A difference is
 * reported with both inputs, and the loops go on to the next pair.
 */
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applogs/generic_parsers.h"
#include "applogs/multiline.h"

namespace tarn::applogs {
namespace {

// The first-byte shortcut must never change which lines start a record: every pattern here,
// anchored or not, against lines that start with every kind of byte, agrees with a plain search.
TEST(MultilineParser, StartTestAgreesWithTheExpressionEverywhere) {
  // In "^a|b" the anchor holds only for the first branch, so a b anywhere counts, as in "xb". The
  // bar in "[|]" and between \Q and \E is a literal, not a branch. "^x?" can match nothing, so no
  // first byte rules a line out.
  const std::vector<std::string> patterns = {
      R"(^\d{4}-)",          R"(^(ERROR|WARN) )",  R"(^(?i)error)",   R"(^\[)",
      R"(^[]x])",            R"(^[^ \t])",         R"(^a|b)",         R"(^(a)|b)",
      R"(^[|]x)",            R"(^\|)",             R"(^.*x)",         R"(^x?)",
      R"(^$)",               R"(\d{4}-)",          R"(^\Qa|b\E)",     R"(^é)",
      R"(^\S)",              R"(^(?:\d+|[A-Z])-)", R"(^[[:alpha:]]x|y)"};
  std::vector<std::string> lines = {"",          "2026-12-15 boom", "    at x(Foo.java:1)",
                                    "ERROR x",    "error",           "Error: x",
                                    "[main]",     "]x",              "xb",
                                    "b",          "|x",              "ab",
                                    "x",          "é!",              "\xff\xfe",
                                    "\tcontinued", "12-",             "A-",
                                    "yy",         "a|b",             "z x"};
  // The fixed seed gives the same random lines on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string s(1 + rng() % 6, ' ');
    for (char& c : s) c = static_cast<char>(rng() % 256);
    lines.push_back(s);
  }
  for (const std::string& pattern : patterns) {
    auto p = MultilineParser::New(pattern, *GenericParser::New("app", ""));
    ASSERT_TRUE(p) << pattern;
    RE2 re(pattern, RE2::Quiet);
    for (const std::string& line : lines) {
      EXPECT_EQ((*p)->StartsRecord(line), RE2::PartialMatch(line, re))
          << "pattern " << pattern << " line " << ::testing::PrintToString(line);
    }
  }
}

}  // namespace
}  // namespace tarn::applogs
