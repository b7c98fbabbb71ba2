/*
 * Runs the MongoDB and SQL Server log parsers over stored logs and checks the fields of the
 * documents they emit. The MongoDB tests hand a whole fixture to one parser and then address the
 * documents by position, so the order of the fixture's lines matters. The SQL Server test first
 * cuts a UTF-16LE file into pieces and passes each one, with its byte offset, to a single parser.
 * A decoder for such pieces is also tested alone, on hand-made byte strings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "applogs/mongo_parsers.h"
#include "applogs/mssql_parser.h"
#include "support/fake_zone.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using tarn::testing::FakeZone;
using namespace testing;

TEST(MongoParser, StructuredLines) {
  MongoParser p;
  auto docs = ParseFixture(p, "mongod.log", "/m");
  // A wrong count stops the test here, since the indexing below would otherwise read past the end
  // of docs.
  ASSERT_EQ(docs.size(), 6u);
  const auto& accepted = docs[0];
  EXPECT_EQ(accepted.String("@timestamp"), "2026-12-15T09:05:03.123Z");
  EXPECT_EQ(accepted.String("log.level"), "info");
  EXPECT_EQ(accepted.String("mongodb.component"), "NETWORK");
  EXPECT_EQ(accepted.String("event.code"), "51");
  EXPECT_EQ(accepted.String("mongodb.context"), "listener");
  EXPECT_EQ(accepted.String("message"), "Connection accepted");
  EXPECT_EQ(accepted.String("source.address"), "10.0.0.4:999");
  EXPECT_EQ(accepted.String("source.ip"), "10.0.0.4");
  EXPECT_EQ(Int(accepted, "mongodb.attr.connectionId"), 7);
  EXPECT_EQ(accepted.String("mongodb.attr.uuid.uuid.$uuid"),
            "6f1b2c3d-0000-4000-8000-000000000001");
  const auto& slow = docs[1];
  EXPECT_EQ(slow.String("@timestamp"), "2026-12-15T08:05:04Z");
  EXPECT_EQ(slow.String("log.level"), "warning");
  // Durations are in nanoseconds: 250000000 is a quarter of a second.
  EXPECT_EQ(Int(slow, "event.duration"), 250000000);
  // Arrays are kept as their JSON text, while nested objects become dotted field names.
  EXPECT_EQ(slow.String("mongodb.attr.tags"), R"(["a","b"])");
  EXPECT_EQ(slow.String("mongodb.attr.a_b"), "dotted");
  EXPECT_EQ(slow.String("mongodb.attr.command.find"), "items");
  EXPECT_EQ(slow.String("mongodb.attr.command.filter.a"), R"({"$gt":1})");  // three levels down
  EXPECT_EQ(docs[2].String("log.level"), "debug");
  EXPECT_FALSE(Has(docs[3], "log.level"));
  EXPECT_EQ(docs[4].String("source.ip"), "::1");
  EXPECT_EQ(docs[4].String("error.message"), "connection reset");
  // The pre-4.4 text line is a plain document.
  EXPECT_EQ(docs[5].String("message").substr(0, 10), "2026-12-15");
  EXPECT_FALSE(Has(docs[5], "log.level"));
}

TEST(MongoAuditParser, Records) {
  MongoAuditParser p;
  auto docs = ParseFixture(p, "mongo_audit.json", "/a");
  ASSERT_EQ(docs.size(), 3u);  // the line that is not JSON gives nothing
  EXPECT_EQ(docs[0].String("event.outcome"), "success");
  EXPECT_FALSE(Has(docs[0], "error.code"));
  EXPECT_EQ(docs[0].String("user.name"), "app");
  EXPECT_EQ(docs[0].String("user.domain"), "admin");
  EXPECT_EQ(docs[0].String("source.ip"), "10.0.0.5");
  EXPECT_EQ(Int(docs[0], "source.port"), 51234);
  EXPECT_EQ(docs[0].String("mongodb.audit.param.mechanism"), "SCRAM-SHA-256");
  EXPECT_EQ(List(docs[0], "event.category"), std::vector<std::string>{"authentication"});
  EXPECT_EQ(docs[1].String("event.outcome"), "failure");
  EXPECT_EQ(docs[1].String("error.code"), "18");
  EXPECT_EQ(docs[1].String("source.ip"), "10.0.0.6");
  EXPECT_FALSE(Has(docs[1], "user.name"));
  EXPECT_EQ(docs[2].String("error.code"), "13");
  EXPECT_EQ(docs[2].String("event.action"), "authCheck");
  // A failed authCheck has an error code but does not count as authentication, so its category
  // list is empty.
  EXPECT_TRUE(List(docs[2], "event.category").empty());
  EXPECT_EQ(Int(docs[2], "mongodb.audit.param.args.filter.a"), 1);
}

// The pieces a tailer hands out for a UTF-16LE file: cut after every 0x0A byte that ends a
// UTF-16 line feed (an even offset followed by 0x00), each piece up to that byte.
std::vector<FixtureLine> utf16Pieces(const std::string& name) {
  // Binary mode keeps bytes and offsets as stored, whatever the platform does to text files.
  std::ifstream in(std::string(TARN_TESTDATA_DIR) + "/applogs/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<FixtureLine> pieces;
  size_t start = 0;
  // Written as i + 1 < size, the bound keeps all[i + 1] in range and avoids the wrap of size() - 1
  // on an empty file.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    // U+4E0A is stored as 0A 4E, so its 0x0A has an even offset but no 0x00 after it. A 0x0A at an
    // odd offset is the high byte of a unit.
    if (all[i] == '\n' && i % 2 == 0 && all[i + 1] == '\0') {
      pieces.push_back({all.substr(start, i - start), static_cast<int64_t>(start)});
      // The next piece starts with the 0x00 half of this line feed. Bytes after the last line feed
      // are not returned.
      start = i + 1;
    }
  }
  return pieces;
}

TEST(DecodeUTF16, Pieces) {
  struct Case {
    std::string in, want;
  };
  // Explicit lengths keep the embedded NULs. A leading NUL is the rest of the previous line feed;
  // skipping it realigns the units, so 00 3C D8 89 DF becomes D83C DF89, and 0x10000 + (0x3C <<
  // 10) + 0x389 is 0x1F389. Split literals stop a hex escape from taking in the letter a.
  const Case cases[] = {
      {"plain text\r", "plain text\r"},  // no NUL: not UTF-16, unchanged
      {std::string("\xFF\xFE" "a\0b\0\r\0", 8), "ab"},
      {std::string("\0a\0b\0\r\0", 7), "ab"},
      {std::string("\0a\0b\0\r", 6), "ab"},                         // odd: last byte dropped
      {std::string("\0\x0A\x4E\r\0", 5), "\xE4\xB8\x8A"},           // U+4E0A
      {std::string("\0\x3C\xD8\x89\xDF", 5), "\xF0\x9F\x8E\x89"},   // U+1F389, a pair
      {std::string("\0\x3D\xD8" "a\0", 5), "\xEF\xBF\xBD" "a"},     // lone high surrogate
      {std::string("\0\x89\xDF", 3), "\xEF\xBF\xBD"},               // lone low surrogate
      {std::string("\0\r\0", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeUTF16(c.in), c.want);
  }
}

TEST(MSSQLErrorlogParser, UTF16Errorlog) {
  MSSQLErrorlogParser p(FakeZone::Berlin());
  std::vector<telemetry::Doc> docs;
  auto pieces = utf16Pieces("mssql_errorlog.txt");
  ASSERT_EQ(pieces.size(), 11u);
  for (const auto& piece : pieces) p.Parse(At("/ERRORLOG", piece.text, piece.offset), kDevice, docs);
  ASSERT_EQ(docs.size(), 10u);  // the empty line gives nothing
  EXPECT_EQ(docs[0].String("mssql.errorlog.origin"), "Server");
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-12-15T08:05:03.12Z");
  EXPECT_EQ(docs[1].String("message"), "\tOct  8 2022 05:58:25 ");  // banner continuation
  const auto& error = docs[5];
  EXPECT_EQ(error.String("event.code"), "18456");
  EXPECT_EQ(error.String("error.code"), "18456");
  EXPECT_EQ(Int(error, "mssql.error.severity"), 14);
  EXPECT_EQ(Int(error, "mssql.error.state"), 8);
  // The login text is a record of its own after the error numbers, so address and outcome are
  // checked here.
  const auto& failed = docs[6];
  EXPECT_EQ(failed.String("source.ip"), "10.0.0.8");
  EXPECT_EQ(failed.String("event.outcome"), "failure");
  EXPECT_EQ(List(failed, "event.category"), std::vector<std::string>{"authentication"});
  // The first character is U+4E0A, whose low byte is 0x0A; a cut at that byte would split the
  // name.
  EXPECT_NE(docs[8].String("message").find("'\xE4\xB8\x8A\xE6\xB5\xB7'"), std::string::npos);
  EXPECT_FALSE(Has(docs[8], "source.ip"));  // <local machine>
  EXPECT_NE(docs[9].String("message").find("\xF0\x9F\x8E\x89"), std::string::npos);
  EXPECT_EQ(docs[9].String("mssql.errorlog.origin"), "spid51");
}

}  // namespace
}  // namespace tarn::applogs
