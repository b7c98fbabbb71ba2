#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>

namespace {

TEST(Re2, FullMatchWithNamedGroups) {
  RE2 re(R"((?P<user>[\w.-]+)@(?P<host>[\w.-]+):(?P<port>\d+))");
  ASSERT_TRUE(re.ok()) << re.error();
  const std::map<std::string, int>& groups = re.NamedCapturingGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at("user"), 1);
  EXPECT_EQ(groups.at("host"), 2);
  EXPECT_EQ(groups.at("port"), 3);

  std::string user, host;
  int port = 0;
  EXPECT_TRUE(RE2::FullMatch("svc.backup@db-01.corp:5432", re, &user, &host, &port));
  EXPECT_EQ(user, "svc.backup");
  EXPECT_EQ(host, "db-01.corp");
  EXPECT_EQ(port, 5432);
  // A full match must cover the whole text; a partial one need not.
  EXPECT_FALSE(RE2::FullMatch("svc@db:5432 trailing", re));
  EXPECT_TRUE(RE2::PartialMatch("svc@db:5432 trailing", re));
  // Integer parsing rejects values out of range instead of wrapping.
  EXPECT_FALSE(RE2::FullMatch("a@b:99999999999", re, &user, &host, &port));
}

TEST(Re2, RejectsBadPatternWithMessage) {
  RE2 re("(unclosed", RE2::Quiet);
  EXPECT_FALSE(re.ok());
  EXPECT_EQ(re.error_code(), RE2::ErrorMissingParen);
}

// "é" is one character in UTF-8 mode (two bytes) and two characters in Latin-1 mode, where the
// single byte 0xE9 is the character instead.
TEST(Re2, Utf8AndLatin1Encodings) {
  const std::string utf8 = "caf\xc3\xa9";
  const std::string latin1 = "caf\xe9";

  RE2 one_char_utf8("caf.");
  ASSERT_TRUE(one_char_utf8.ok());
  EXPECT_TRUE(RE2::FullMatch(utf8, one_char_utf8));
  EXPECT_FALSE(RE2::FullMatch(utf8, R"(\w+)"));  // \w is ASCII-only: no match on é...
  RE2 letters_utf8(R"(\pL+)");
  EXPECT_TRUE(RE2::FullMatch(utf8, letters_utf8));  // ...but \pL knows it is a letter.
  EXPECT_TRUE(RE2::FullMatch("\xd0\x9f\xd1\x80\xd0\xb8", letters_utf8));  // Cyrillic "При"

  RE2::Options latin1_opts;
  latin1_opts.set_encoding(RE2::Options::EncodingLatin1);
  RE2 one_char_latin1("caf.", latin1_opts);
  ASSERT_TRUE(one_char_latin1.ok());
  EXPECT_FALSE(RE2::FullMatch(utf8, one_char_latin1));
  EXPECT_TRUE(RE2::FullMatch(latin1, one_char_latin1));
  RE2 e_acute_latin1("caf\xe9", latin1_opts);
  EXPECT_TRUE(RE2::FullMatch(latin1, e_acute_latin1));

  RE2::Options ci;
  ci.set_case_sensitive(false);
  EXPECT_TRUE(RE2::FullMatch("CAF\xc3\x89", RE2(utf8, ci)));  // case folding from the tables
}

}  // namespace
