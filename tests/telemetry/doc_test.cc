#include <gtest/gtest.h>

#include <cmath>

#include "health/check.h"
#include "platform/crypto.h"
#include "telemetry/doc.h"
#include "telemetry/stamp.h"

namespace tarn::telemetry {
namespace {

using namespace std::chrono;

const system_clock::time_point kT = sys_days{2025y / March / 1} + 10h + 500ms;

std::string enc(const Doc& d) {
  auto s = d.Encode();
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or("");
}

TEST(Doc, SetAndGetFollowDottedPaths) {
  Doc d;
  d.Set("a.b", "");
  d.Set("x", nullptr);
  EXPECT_EQ(enc(d), "{}");
  d.Set("a.b", false);
  EXPECT_EQ(enc(d), "{\"a\":{\"b\":false}}");

  Doc s;
  s.Set("a", "x");
  EXPECT_EQ(s.Get("a.b"), nullptr);
  EXPECT_EQ(s.String("a"), "x");
  s.Set("a.b", 1);
  EXPECT_EQ(enc(s), "{\"a\":{\"b\":1}}");
  ASSERT_NE(s.Get("a"), nullptr);
  EXPECT_TRUE(s.Get("a")->IsObject());
  EXPECT_EQ(s.String("a.b"), "");  // not a string

  Doc e;
  e.Set("a..b", 1);  // consecutive dots give an empty key
  e.Set("list", StringList{});
  e.Set("zero", 0);
  EXPECT_EQ(enc(e), "{\"a\":{\"\":{\"b\":1}},\"list\":[],\"zero\":0}");
}

TEST(Doc, EncodesCanonically) {
  struct Case { const char* name; Doc doc; std::string want; };
  auto one = [](std::string_view path, Value v) {
    Doc d;
    d.Set(path, std::move(v));
    return d;
  };
  Doc nested;
  nested.Set("z.b", 2);
  nested.Set("z.a", "<&>");
  nested.Set("B", true);
  nested.Set("a", List{Value(1), Value("s"), Value(Object{{"k", Value(0.5)}})});
  const Case cases[] = {
      {"float 0.1", one("v", 0.1), "{\"v\":0.1}"},
      {"float 1e21", one("v", 1e21), "{\"v\":1e+21}"},
      {"float 1e-7", one("v", 1e-7), "{\"v\":1e-7}"},
      {"float integral", one("v", 123456789.0), "{\"v\":123456789}"},
      {"negative zero", one("v", -0.0), "{\"v\":-0}"},
      {"2^53+1 integer", one("v", int64_t{9007199254740993}), "{\"v\":9007199254740993}"},
      {"min int64", one("v", INT64_MIN), "{\"v\":-9223372036854775808}"},
      {"escapes", one("v", "q\"\\\n\x01<>&"), "{\"v\":\"q\\\"\\\\\\n\\u0001\\u003c\\u003e\\u0026\"}"},
      {"string list", one("v", StringList{"a", "b"}), "{\"v\":[\"a\",\"b\"]}"},
      {"sorted keys at every level", nested,
       "{\"B\":true,\"a\":[1,\"s\",{\"k\":0.5}],\"z\":{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":2}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enc(c.doc), c.want);
  }
}

TEST(Doc, NonFiniteFloatsFailTheEncoding) {
  Doc d;
  d.Set("a.b", std::nan(""));
  auto s = d.Encode();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errc::kInvalidArgument));
  std::string out = "keep";
  EXPECT_FALSE(d.EncodeTo(out));
  EXPECT_EQ(out, "keep");
}

TEST(Doc, NewWritesTimestampAndEvent) {
  EXPECT_EQ(enc(New("metric", "tarn.agent", kT)),
            "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"event\":{\"dataset\":\"tarn.agent\","
            "\"kind\":\"metric\",\"module\":\"tarn\"}}");
  EXPECT_EQ(New("state", "x", kT - 500ms).String("@timestamp"), "2025-03-01T10:00:00Z");
}

Identity identity() {
  auto host = std::make_shared<HostFields>();
  (*host)["name"] = Value("pc-01");
  (*host)["os.version"] = Value("10.0");
  return Identity{"dev-1", "org-1", "Acme", "2.6.1", host};
}

TEST(Stamp, WritesIdentityAndKeepsOwnFields) {
  Doc d = New("event", "tarn.test", kT);
  d.Set("agent.id", "old");
  d.Set("host.name", "own-name");
  d.Set("event.created", "2020-01-01T00:00:00Z");
  Stamp(d, kT + 1s, identity());
  EXPECT_EQ(d.String("ecs.version"), "9.5.0");
  EXPECT_EQ(d.String("agent.type"), "tarn");
  EXPECT_EQ(d.String("agent.id"), "dev-1");
  EXPECT_EQ(d.String("agent.version"), "2.6.1");
  EXPECT_EQ(d.String("tarn.device_id"), "dev-1");
  EXPECT_EQ(d.String("organization.id"), "org-1");
  EXPECT_EQ(d.String("organization.name"), "Acme");
  EXPECT_EQ(d.String("event.created"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(d.String("host.name"), "own-name");
  EXPECT_EQ(d.String("host.os.version"), "10.0");

  // event.id covers every other field, computed before it is set.
  std::string id = d.String("event.id");
  ASSERT_EQ(id.size(), 40u);
  Doc without = d;
  for (auto& [key, value] : without.root()) {
    if (key == "event") std::erase_if(*value.As<Object>(), [](auto& kv) { return kv.first == "id"; });
  }
  EXPECT_EQ(id, EventID("dev-1", "tarn.test", enc(without)));

  // A second stamp keeps the identifier; a document with its own keeps that one.
  Stamp(d, kT + 2s, identity());
  EXPECT_EQ(d.String("event.id"), id);
}

TEST(Stamp, EmptyDeviceIdSetsNoAgentId) {
  Doc d = New("event", "tarn.test", kT);
  Identity id = identity();
  id.DeviceID = "";
  Stamp(d, kT, id);
  EXPECT_EQ(d.Get("agent.id"), nullptr);
  EXPECT_EQ(d.Get("tarn.device_id"), nullptr);
  EXPECT_EQ(d.String("event.created"), "2025-03-01T10:00:00.5Z");
  EXPECT_EQ(d.String("event.id").size(), 40u);
}

TEST(Stamp, StampAndEncodeMatchesStampThenEncode) {
  std::vector<std::pair<const char*, Doc>> docs;
  docs.emplace_back("typical", New("event", "tarn.test", kT));
  Doc early;  // every event member sorts before "id"
  early.Set("event.action", "x");
  early.Set("event.created", "2020-01-01T00:00:00Z");
  docs.emplace_back("members before id", early);
  Doc empty(Object{{"event", Value(Object{})}});
  docs.emplace_back("empty event object", empty);
  Doc none;
  none.Set("message", "no event");
  docs.emplace_back("no event object", none);
  Doc scalar;
  scalar.Set("event", "not an object");
  docs.emplace_back("event is a string", scalar);
  Doc own = New("event", "tarn.test", kT);
  own.Set("event.id", "fixed");
  docs.emplace_back("own identifier", own);
  for (auto& [name, doc] : docs) {
    SCOPED_TRACE(name);
    Doc a = doc, b = doc;
    Stamp(a, kT, identity());
    std::string line = "prefix";
    ASSERT_TRUE(StampAndEncode(b, kT, identity(), line));
    EXPECT_EQ(line, "prefix" + enc(a));
    EXPECT_EQ(a, b);
  }
}

TEST(EventID, HashesPartsWithZeroSeparators) {
  auto digest = platform::Sha256(std::string("\0\0", 2));
  std::string want;
  char buf[3];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    want += buf;
  }
  EXPECT_EQ(EventID("", "", ""), want);
  EXPECT_EQ(EventID("", "", ""), "96a296d224f285c67bee93c30f8a309157f0daa3");
  EXPECT_NE(EventID("a", "bc", ""), EventID("ab", "c", ""));
}

TEST(Health, CountsAndNamesFailures) {
  Doc d = health::Doc({{"a", "Alpha", true, ""}, {"b.x", "Beta", false, "fix"},
                       {"c", "Gamma", false, ""}}, kT);
  EXPECT_EQ(enc(d),
            "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"event\":{\"dataset\":"
            "\"tarn.telemetry.health\",\"kind\":\"state\",\"module\":\"tarn\"},\"tarn\":{"
            "\"telemetry\":{\"checks\":{\"a\":true,\"b\":{\"x\":false},\"c\":false},\"gaps\":2,"
            "\"missing\":[\"Beta\",\"Gamma\"]}}}");
  Doc ok = health::Doc({{"a", "Alpha", true, ""}}, kT);
  EXPECT_EQ(ok.Get("tarn.telemetry.missing"), nullptr);
  ASSERT_NE(ok.Get("tarn.telemetry.gaps"), nullptr);
  EXPECT_EQ(*ok.Get("tarn.telemetry.gaps")->As<int64_t>(), 0);
}

}  // namespace
}  // namespace tarn::telemetry
