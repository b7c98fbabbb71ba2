// The JSON parsers read lines as a stream of members; these cases check that they give exactly the
// documents of reading through the decoded tree, on the shapes where the two could part: repeated
// keys (the tree keeps the last value at the first one's place), deep objects and arrays written
// back as text, numbers at the edges of 64 bits, and text that is not one JSON object.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "applogs/generic_parsers.h"
#include "applogs/json_stream.h"
#include "applogs/mongo_parsers.h"
#include "applogs/postgres_parsers.h"
#include "support/fake_zone.h"
#include "test_util.h"

namespace tarn::applogs {
namespace {

using namespace testing;
using Docs = std::vector<telemetry::Doc>;
using Read = std::function<void(const tail::Line&, Docs&)>;

// The encodings without "@timestamp", which is the current time where a line has none.
std::vector<std::string> timeless(const Docs& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    std::string text = *d.Encode();
    constexpr std::string_view kTime = "{\"@timestamp\":\"";
    if (text.starts_with(kTime)) {
      size_t end = text.find('"', kTime.size());
      text.erase(1, end + (text[end + 1] == ',' ? 1 : 0));
    }
    out.push_back(std::move(text));
  }
  return out;
}

TEST(JsonStream, GivesTheTreesDocuments) {
  tarn::testing::FakeZone zone(std::chrono::hours(1), true);
  MongoParser mongo;
  MongoAuditParser audit;
  PostgresParser pg(zone);
  auto custom = *GenericParser::New("app", "json", {}, zone);
  struct Reader {
    std::string_view name;
    Read stream, tree;
  };
  const Reader readers[] = {
      {"mongo", [&](auto& l, auto& o) { mongo.Parse(l, kDevice, o); },
       [&](auto& l, auto& o) { mongo.ParseWithTree(l, kDevice, o); }},
      {"audit", [&](auto& l, auto& o) { audit.Parse(l, kDevice, o); },
       [&](auto& l, auto& o) { audit.ParseWithTree(l, kDevice, o); }},
      {"postgres", [&](auto& l, auto& o) { pg.Parse(l, kDevice, o); },
       [&](auto& l, auto& o) { pg.ParseWithTree(l, kDevice, o); }},
      {"custom", [&](auto& l, auto& o) { custom->Parse(l, kDevice, o); },
       [&](auto& l, auto& o) { custom->ParseWithTree(l, kDevice, o); }},
  };
  std::vector<std::string> lines = {
      R"({"t":{"$date":"2026-12-15T09:05:03.123Z"},"s":"W","c":"NET","id":51,"ctx":"c","msg":"m",)"
      R"("attr":{"remote":"10.0.0.4:99","durationMillis":2.5,"error":"e","a":{"b":{"c":{"d":1}}}}})",
      // Repeated keys: at the top, in a flattened object, in a member read by name.
      R"({"attr":{"q":1},"msg":"x","attr":{"r":2}})",
      R"({"attr":{"x.y":1,"x_y":2,"x.y":3},"s":"I"})",
      R"({"t":{"$date":"2026-12-15T09:05:03Z","$date":"2026-12-15T10:05:03Z"},"s":"I","s":5})",
      R"({"message":"a","msg":"b","message":7,"log":"c"})",
      R"({"timestamp":"2026-12-15 09:05:03.123 CET","user":"a","user":"b","pid":4})",
      // Repeated keys below the flattened levels stay the tree's own business.
      R"({"attr":{"a":{"b":{"c":{"d":1,"d":2}}},"l":[{"k":1,"k":2}]},"param":{"z":[{"y":1,"x":2}]}})",
      // Arrays, numbers at the edges, literals.
      R"({"users":[{"user":"u","db":"d"},{"user":"v"}],"atype":"authenticate","result":0.5,)"
      R"("remote":{"ip":"::ffff:1.2.3.4","port":18446744073709551615},"param":{"p":{"q":{"r":[1]}}}})",
      R"({"users":[5,{"user":"v"}],"atype":"x","result":18446744073709551615,"n":-0.0,)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"f":1e300,"b":true,"z":null})",
      R"({"atype":"a","result":0,"remote":{"ip":"10.0.0.5","port":-1.5},"users":{"user":"x"}})",
      R"({"id":9.9e18,"t":"2026-12-15T09:05:03+01:00","attr":[1,2],"msg":{"text":"no"}})",
      R"({"timestamp":5,"message":"duration: 12.5 ms","remote_host":"[::1]","pid":"7"})",
      // Not one object: the stream must drop what it set on the way.
      R"({"msg":"x","attr":{"a":1}} trailing)",
      R"({"msg":"x","attr":{"a":1})",
      "\xEF\xBB\xBF{\"msg\":\"bom\"}",
      R"([{"msg":"x"}])",
      R"("msg")",
      "{\"msg\":\"bad \xFF utf-8\"}",
      R"({"msg":"\ud800"})",
      "{}",
      "",
      "not json at all",
  };
  // Nesting at the limit of 128 levels and one beyond it (no JSON at all).
  for (int depth : {128, 129}) {
    std::string deep;
    for (int i = 1; i < depth; ++i) deep += R"({"attr":)";
    deep += "1";
    deep.append(static_cast<size_t>(depth - 1), '}');
    lines.push_back("{\"msg\":\"deep\",\"x\":" + deep + "}");
  }
  for (const Reader& r : readers) {
    for (std::string_view text : lines) {
      SCOPED_TRACE(std::string(r.name) + ": " + std::string(text));
      Docs streamed, tree;
      r.stream(At("/var/log/x.log", text, 40), streamed);
      r.tree(At("/var/log/x.log", text, 40), tree);
      EXPECT_EQ(timeless(streamed), timeless(tree));
    }
  }
  // The repeated key is read as the tree reads it: the last object, at the first one's place.
  Docs out;
  mongo.Parse(At("/m", R"({"attr":{"q":1},"msg":"x","attr":{"r":2}})"), kDevice, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(Has(out[0], "mongodb.attr.q"));
  EXPECT_EQ(Int(out[0], "mongodb.attr.r"), 2);
}

}  // namespace
// Streams keep their working lists per thread; one made while another of the thread reads (a
// reader reading inside its own callback) must get lists of its own and leave the outer ones whole.
class PathRecorder final : public JsonStream {
 public:
  std::vector<std::string> seen;
  std::function<void()> onFirst;

 private:
  Enter OnEnter(bool array) override { return array ? Enter::kTree : Enter::kWalk; }
  void OnScalar(const JsonScalar& v) override {
    std::string path;
    FlatField(path, "", 0);
    seen.push_back(path + "=" + std::string(v.s));
    if (onFirst) std::exchange(onFirst, nullptr)();
  }
  void OnTree(Json&&) override {}
};

TEST(JsonStream, AStreamReadInsideAnotherKeepsItsOwnPlace) {
  {
    PathRecorder outer;
    outer.onFirst = [&] {
      PathRecorder inner;
      EXPECT_EQ(inner.Read(R"({"x":{"y":"1","z":{"w":"2"}},"v":"3"})"),
                JsonStream::Outcome::kObject);
      EXPECT_EQ(inner.seen, (std::vector<std::string>{".x.y=1", ".x.z.w=2", ".v=3"}));
    };
    EXPECT_EQ(outer.Read(R"({"a":{"b":"1"},"c":{"d":{"e":"2"}},"f":"3"})"),
              JsonStream::Outcome::kObject);
    EXPECT_EQ(outer.seen, (std::vector<std::string>{".a.b=1", ".c.d.e=2", ".f=3"}));
  }
  // The thread's lists serve the next stream again.
  PathRecorder after;
  EXPECT_EQ(after.Read(R"({"k":"1"})"), JsonStream::Outcome::kObject);
  EXPECT_EQ(after.seen, (std::vector<std::string>{".k=1"}));
}

}  // namespace tarn::applogs
