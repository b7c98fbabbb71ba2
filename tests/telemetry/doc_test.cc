#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "base/time.h"
#include "health/check.h"
#include "platform/crypto.h"
#include "platform/per_thread.h"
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

// Paths are split eight bytes at a time: dots at every place in and across those words, next to
// each other and at both ends.
TEST(Doc, PathsSplitAtEveryDotWhereverItFalls) {
  for (size_t len = 1; len <= 26; ++len) {
    for (size_t first = 0; first < len; ++first) {
      for (size_t gap : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{40}}) {
        std::string path;
        for (size_t i = 0; i < len; ++i) path += static_cast<char>('a' + i);
        path[first] = '.';
        if (first + gap < len) path[first + gap] = '.';
        // The expected nesting, segment by segment.
        std::string want = "1";
        size_t end = path.size();
        for (size_t dot = path.rfind('.');; dot = path.rfind('.', dot - 1)) {
          const size_t begin = dot == std::string::npos ? 0 : dot + 1;
          want = "{\"" + path.substr(begin, end - begin) + "\":" + want + "}";
          if (dot == std::string::npos) break;
          end = dot;
          if (dot == 0) {
            want = "{\"\":" + want + "}";
            break;
          }
        }
        Doc d;
        d.Set(path, 1);
        ASSERT_EQ(enc(d), want) << path;
        ASSERT_NE(d.Get(path), nullptr) << path;
      }
    }
  }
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

TEST(Doc, ObjectsFromCallersAreSortedWithTheLastDuplicateWinning) {
  Object inner{{"z", Value(1)}, {"a", Value(2)}, {"z", Value(3)}};
  Doc d(Object{{"b", Value(std::move(inner))},
               {"a", Value(List{Value(Object{{"y", Value(1)}, {"x", Value(2)}})})},
               {"b2", Value("first")},
               {"b2", Value("last")}});
  EXPECT_EQ(enc(d), "{\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"a\":2,\"z\":3},\"b2\":\"last\"}");
  EXPECT_EQ(d.String("b2"), "last");
  ASSERT_NE(d.Get("b.a"), nullptr);
  EXPECT_EQ(*d.Get("b.z"), Value(3));

  // Through Set as well, and a tree whose inner objects were changed after they were built.
  Doc s;
  s.Set("o", Object{{"k", Value("2")}, {"c", Value(true)}, {"k", Value("1")}});
  EXPECT_EQ(enc(s), "{\"o\":{\"c\":true,\"k\":\"1\"}}");
  Object outer{{"n", Value(Object{})}};
  Object& n = *outer[0].second.As<Object>();
  n.emplace_back("b", Value(1));
  n.emplace_back("a", Value(2));
  EXPECT_EQ(enc(Doc(std::move(outer))), "{\"n\":{\"a\":2,\"b\":1}}");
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

// TimeText formats the date and time of day once per second and the fraction per call: every
// step between seconds, back and forth, must still give the full formatter's text.
TEST(Doc, TimeTextMatchesTheFullFormatterAcrossSeconds) {
  const SysNanos base = sys_days{2025y / December / 31} + 23h + 59min + 59s;
  const nanoseconds steps[] = {0ns,   1ns,   10ns,      999999999ns, 1s,           1s + 500ms,
                               0ns,   120ns, 1s + 1ns,  -1s,         -1s + 999ms,  400ms};
  for (nanoseconds step : steps) {
    const SysNanos t = base + step;
    EXPECT_EQ(TimeText(system_clock::time_point(duration_cast<system_clock::duration>(
                  t.time_since_epoch()))),
              FormatUtc(time_point_cast<system_clock::duration>(t)))
        << step.count();
  }
  EXPECT_EQ(TimeText(system_clock::time_point{} - 1500ms), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(TimeText(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(TimeText(base + 2s + 7ns), "2026-01-01T00:00:01.000000007Z");
  // Every hour, minute and second of days around a leap day, before 1970 and in the last days
  // a nanosecond time point can hold (it ends on 2262-04-11), in strides that visit them all in
  // turn.
  for (const SysNanos from : {SysNanos(sys_days{2024y / February / 28}),
                              SysNanos(sys_days{1969y / December / 30}),
                              SysNanos(sys_days{2262y / April / 8})}) {
    for (nanoseconds step = 0ns; step < 72h; step += 61s + 13ms) {
      const SysNanos t = from + step;
      ASSERT_EQ(TimeText(system_clock::time_point(
                    duration_cast<system_clock::duration>(t.time_since_epoch()))),
                FormatUtc(time_point_cast<system_clock::duration>(t)));
    }
  }
}

// Values of every kind assigned, copied and moved over values of every other kind keep exactly
// what they were given.
TEST(Doc, ValuesOfEveryKindCopyMoveAndCompare) {
  const std::vector<Value> kinds = {
      Value(),
      Value(true),
      Value(int64_t{-7}),
      Value(2.5),
      Value("short"),
      Value(std::string(100, 'x')),
      Value(StringList{"a", std::string(40, 'b')}),
      Value(List{Value(1), Value("two"), Value(Object{{"k", Value(3)}})}),
      Value(Object{{"b", Value(std::string(30, 'y'))}, {"a", Value(List{Value(false)})}}),
  };
  for (size_t i = 0; i < kinds.size(); ++i) {
    for (size_t j = 0; j < kinds.size(); ++j) {
      EXPECT_EQ(kinds[i] == kinds[j], i == j) << i << " " << j;
      Value copied = kinds[i];
      copied = kinds[j];
      EXPECT_EQ(copied, kinds[j]);
      Value moved = kinds[i];
      Value source = kinds[j];
      moved = std::move(source);
      EXPECT_EQ(moved, kinds[j]);
      Value constructed(std::move(moved));
      EXPECT_EQ(constructed, kinds[j]);
      constructed = constructed;
      EXPECT_EQ(constructed, kinds[j]);
    }
  }
  EXPECT_NE(Value(int64_t{1}), Value(1.0));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(kinds[8].As<Object>()->front().first, "a");  // normalised when built
  EXPECT_EQ(kinds[3].As<int64_t>(), nullptr);
  ASSERT_NE(kinds[3].As<double>(), nullptr);
  EXPECT_EQ(*kinds[3].As<double>(), 2.5);
}

// A string made from a view is held inside the value (up to kInlineChars bytes) or in a cached
// block (up to kBlockChars, each block size's edges below), a moved std::string keeps its buffer:
// every form is one value to every reader, and As<std::string> turns the others into a
// std::string without changing the text.
TEST(Doc, StringsInsideTheValueInABlockAndInAStdStringAreTheSameValue) {
  for (size_t n : {0, 1, 15, 16, 39, 40, 41, 80, 81, 100, 160, 161, 1280, 1281, 2048, 2049, 5000}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(i % 2 ? '"' : 'a' + i % 26));
    const Value view{std::string_view(text)};
    const Value owned{std::string(text)};
    EXPECT_EQ(view, owned) << n;
    EXPECT_EQ(view.Text(), text);
    EXPECT_TRUE(view.Is<std::string>());
    std::string a, b;
    ASSERT_TRUE(EncodeValue(a, view));
    ASSERT_TRUE(EncodeValue(b, owned));
    EXPECT_EQ(a, b);
    Value copy = view;
    Value moved = std::move(copy);
    EXPECT_EQ(moved.Text(), text);
    EXPECT_TRUE(copy.Is<std::string>());  // NOLINT(bugprone-use-after-move): left a string
    moved = std::move(moved);
    EXPECT_EQ(moved.Text(), text);
    copy = view;  // into a moved-from value, then over a block or another form
    copy = Value(std::string_view(text).substr(n / 2));
    EXPECT_EQ(copy.Text(), std::string_view(text).substr(n / 2));
    moved = owned;
    EXPECT_EQ(moved, view);
    moved = Value(std::string_view(text));
    EXPECT_EQ(moved, owned);
    // Turned into a std::string in place, for reading and for writing through it.
    Value read{std::string_view(text)};
    ASSERT_NE(read.As<std::string>(), nullptr);
    EXPECT_EQ(*read.As<std::string>(), text);
    EXPECT_EQ(read, owned);
    Value written{std::string_view(text)};
    written.As<std::string>()->append("!");
    EXPECT_EQ(written.Text(), text + "!");
    EXPECT_EQ(Value(int64_t{1}).Text(), "");
    EXPECT_EQ(Value(int64_t{1}).As<std::string>(), nullptr);
  }
  for (const auto t : {kT, kT + 123456789ns, system_clock::time_point{} - 1ns}) {
    EXPECT_EQ(TimeValue(t), Value(TimeText(t)));
  }
  // Short identities are joined and hashed at once, long ones in their parts: both the digest
  // of a || 0 || b || 0 || c.
  for (size_t n : {0, 100, 490, 600}) {
    const std::string c(n, 'c');
    const auto digest = platform::Sha256(std::string("dev\0file:x\0", 11) + c);
    std::string want;
    char buf[3];
    for (int i = 0; i < 20; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", digest[i]);
      want += buf;
    }
    EXPECT_EQ(EventIDValue("dev", "file:x", c).Text(), want) << n;
    EXPECT_EQ(EventID("dev", "file:x", c), want) << n;
  }
}

Identity identity() {
  auto host = std::make_shared<HostFields>();
  (*host)["name"] = Value("pc-01");
  (*host)["os.version"] = Value("10.0");
  return Identity{"dev-1", "org-1", "Acme", "2.6.1", host};
}

// A document with `n` members under "m" (every array size the member cache keeps, and larger),
// set in an order that inserts within the array as often as after it.
Doc docOfSize(int n) {
  Doc d = New("event", "x", kT);
  for (int k = 0; k < n; ++k) {
    const int i = (k * 7) % n;
    d.Set("m.k" + std::to_string(1000 + i), std::string(20, static_cast<char>('a' + i % 26)));
  }
  // Texts in blocks from the same cache, of one to sixteen members' size (and one past a block).
  const std::string text(static_cast<size_t>(41 + n * 30), 't');
  d.Set("text", std::string_view(text));
  return d;
}

// Documents held by an object of the thread that ends after the thread's member cache is gone.
struct HeldAtExit {
  std::vector<Doc> docs;
};

// Member arrays are recycled through a cache per thread: documents built on some threads and
// dropped on others, while those threads come and go, and documents that a thread's exit drops
// after its cache is gone.
TEST(Doc, DocumentsCrossThreadsThatBuildDropAndExit) {
  const int sizes[] = {0, 1, 3, 4, 5, 8, 9, 16, 17, 32, 33, 70};
  std::vector<std::string> want;
  for (int n : sizes) want.push_back(enc(docOfSize(n)));

  std::mutex mu;
  std::vector<Doc> handed;  // built by one worker, dropped by the next or by this thread
  std::vector<std::string> wrong;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&, w] {
        std::vector<Doc> mine;
        for (int i = 0; i < 300; ++i) {
          const size_t s = static_cast<size_t>(i + w) % std::size(sizes);
          Doc d = docOfSize(sizes[s]);
          if (enc(d) != want[s]) {
            std::lock_guard lock(mu);
            wrong.push_back(std::to_string(sizes[s]));
          }
          if (i % 3 == 0) {
            mine.push_back(std::move(d));
          } else if (i % 3 == 1) {
            std::lock_guard lock(mu);
            handed.push_back(std::move(d));
          }
          if (i % 50 == 49) mine.clear();
        }
        {
          std::lock_guard lock(mu);
          for (size_t k = 0; k < handed.size() / 2; ++k) mine.push_back(std::move(handed[k]));
          handed.erase(handed.begin(), handed.begin() + static_cast<long>(handed.size() / 2));
        }
        // Made after the thread's cache (the documents above made it), so ended after it.
        platform::PerThread<HeldAtExit>().docs = std::move(mine);
      });
    }
    for (std::thread& t : workers) t.join();
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_FALSE(handed[i].Empty()) << i;
  handed.clear();
  for (size_t s = 0; s < std::size(sizes); ++s) EXPECT_EQ(enc(docOfSize(sizes[s])), want[s]);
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

TEST(Stamp, CreatesHostOnlyWhenItWritesAHostValue) {
  Identity id = identity();
  auto empty = std::make_shared<HostFields>();
  (*empty)["name"] = Value("");
  (*empty)["ip"] = Value();
  for (auto host : {std::shared_ptr<const HostFields>(), std::shared_ptr<const HostFields>(empty),
                    std::make_shared<const HostFields>()}) {
    id.Host = host;
    Doc d = New("event", "tarn.test", kT);
    std::string line;
    ASSERT_TRUE(StampAndEncode(d, kT, id, line));
    EXPECT_EQ(d.Get("host"), nullptr);
    EXPECT_EQ(line.find("\"host\""), std::string::npos) << line;
  }
  // A document's own host values are kept and none is added: no empty object either.
  id = identity();
  Doc own = New("event", "tarn.test", kT);
  own.Set("host.name", "mine");
  own.Set("host.os.version", "11");
  Stamp(own, kT, id);
  EXPECT_EQ(own.String("host.name"), "mine");
  EXPECT_EQ(own.String("host.os.version"), "11");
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

// Documents of every shape with their exact stamped lines. These bytes are what the spool holds and
// the server de-duplicates on: any change of representation must keep them.
std::vector<std::pair<std::string, Doc>> shapes() {
  std::vector<std::pair<std::string, Doc>> out;
  Doc nested = New("event", "tarn.shape", kT);
  nested.Set("a.b.c.d", 1);
  nested.Set("a.b.e", List{Value(Object{{"y", Value(2)}, {"x", Value(List{Value(true)})}}),
                           Value(StringList{"s", ""}), Value(List{})});
  nested.Set("a.f", Object{});
  out.emplace_back("nested objects and lists", std::move(nested));
  Doc text = New("event", "tarn.shape", kT);
  text.Set("message",
           "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8 \x7f\x1f <b>&amp;</b>");
  text.Set("bad", "\xff\xc3(");
  text.Set("empty", "");
  text.Set("list", StringList{"", "\"q\"", "\\"});
  out.emplace_back("unicode and escapes", std::move(text));
  Doc floats = New("metric", "tarn.shape", kT);
  floats.Set("f.below", 9.99999e-7);
  floats.Set("f.edge_small", 1e-6);
  floats.Set("f.tiny", 5e-324);
  floats.Set("f.edge_large", 1e21);
  floats.Set("f.below_large", 999999999999999900000.0);
  floats.Set("f.neg", -0.25);
  floats.Set("f.third", 1.0 / 3);
  floats.Set("f.max", 1.7976931348623157e308);
  floats.Set("i.min", INT64_MIN);
  floats.Set("i.max", INT64_MAX);
  out.emplace_back("floats at the notation edges", std::move(floats));
  Doc keys = New("state", "tarn.shape", kT);
  for (const char* k : {"b", "B", "_", "a", "\xc3\xa9", "A", "1", "~", "aa", "a_b"}) {
    keys.Set(std::string("k.") + k, k);
  }
  out.emplace_back("keys sort by bytes", std::move(keys));
  Doc own = New("event", "tarn.shape", kT);
  own.Set("event.id", "own-id");
  own.Set("host.name", "own-host");
  own.Set("event.created", "2020-01-01T00:00:00Z");
  out.emplace_back("own identifier, host and creation time", std::move(own));
  return out;
}

TEST(Stamp, EncodingsOfEveryShapeAreByteIdentical) {
  const std::string want[] = {
      "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"a\":{\"b\":{\"c\":{\"d\":1},\"e\":[{\"x\":["
      "true],\"y\":2},[\"s\",\"\"],[]]},\"f\":{}},\"agent\":{\"id\":\"dev-1\",\"type\":\"tarn\","
      "\"version\":\"2.6.1\"},\"ecs\":{\"version\":\"9.5.0\"},\"event\":{\"created\":\"2025-03-"
      "01T10:00:01.5Z\",\"dataset\":\"tarn.shape\",\"id\":"
      "\"1658069a8f9027ab3f2038d076360b58a09d4921\",\"kind\":\"event\",\"module\":\"tarn\"},"
      "\"host\":{\"name\":\"pc-01\",\"os\":{\"version\":\"10.0\"}},\"organization\":{\"id\":\"org-"
      "1\",\"name\":\"Acme\"},\"tarn\":{\"device_id\":\"dev-1\"}}",
      "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"agent\":{\"id\":\"dev-1\",\"type\":\"tarn\","
      "\"version\":\"2.6.1\"},\"bad\":\"\\ufffd\\ufffd(\",\"ecs\":{\"version\":\"9.5.0\"},"
      "\"event\":{\"created\":\"2025-03-01T10:00:01.5Z\",\"dataset\":\"tarn.shape\",\"id\":"
      "\"98b427b63a7fa4a95b1d150d9c7e3f73b9b9089f\",\"kind\":\"event\",\"module\":\"tarn\"},"
      "\"host\":{\"name\":\"pc-01\",\"os\":{\"version\":\"10.0\"}},\"list\":[\"\",\"\\\"q\\\"\","
      "\"\\\\\"],\"message\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \\u2028 \x7F\\u001f "
      "\\u003cb\\u003e\\u0026amp;\\u003c/"
      "b\\u003e\",\"organization\":{\"id\":\"org-1\",\"name\":\"Acme\"},\"tarn\":{\"device_id\":"
      "\"dev-1\"}}",
      "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"agent\":{\"id\":\"dev-1\",\"type\":\"tarn\","
      "\"version\":\"2.6.1\"},\"ecs\":{\"version\":\"9.5.0\"},\"event\":{\"created\":\"2025-03-"
      "01T10:00:01.5Z\",\"dataset\":\"tarn.shape\",\"id\":"
      "\"b50e95ac0c1e53c3d1a83ce08bf9a0aeda61f04a\",\"kind\":\"metric\",\"module\":\"tarn\"},\"f\":"
      "{\"below\":9.99999e-7,\"below_large\":999999999999999900000,\"edge_large\":1e+21,\"edge_"
      "small\":0.000001,\"max\":1.7976931348623157e+308,\"neg\":-0.25,\"third\":0.3333333333333333,"
      "\"tiny\":5e-324},\"host\":{\"name\":\"pc-01\",\"os\":{\"version\":\"10.0\"}},\"i\":{\"max\":"
      "9223372036854775807,\"min\":-9223372036854775808},\"organization\":{\"id\":\"org-1\","
      "\"name\":\"Acme\"},\"tarn\":{\"device_id\":\"dev-1\"}}",
      "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"agent\":{\"id\":\"dev-1\",\"type\":\"tarn\","
      "\"version\":\"2.6.1\"},\"ecs\":{\"version\":\"9.5.0\"},\"event\":{\"created\":\"2025-03-"
      "01T10:00:01.5Z\",\"dataset\":\"tarn.shape\",\"id\":"
      "\"f4a3a65f6dce8c1884368f4c3535b099dcedbd7c\",\"kind\":\"state\",\"module\":\"tarn\"},"
      "\"host\":{\"name\":\"pc-01\",\"os\":{\"version\":\"10.0\"}},\"k\":{\"1\":\"1\",\"A\":\"A\","
      "\"B\":\"B\",\"_\":\"_\",\"a\":\"a\",\"a_b\":\"a_b\",\"aa\":\"aa\",\"b\":\"b\",\"~\":\"~\","
      "\"\xC3\xA9\":\"\xC3\xA9\"},\"organization\":{\"id\":\"org-1\",\"name\":\"Acme\"},\"tarn\":{"
      "\"device_id\":\"dev-1\"}}",
      "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"agent\":{\"id\":\"dev-1\",\"type\":\"tarn\","
      "\"version\":\"2.6.1\"},\"ecs\":{\"version\":\"9.5.0\"},\"event\":{\"created\":\"2020-01-"
      "01T00:00:00Z\",\"dataset\":\"tarn.shape\",\"id\":\"own-id\",\"kind\":\"event\",\"module\":"
      "\"tarn\"},\"host\":{\"name\":\"own-host\",\"os\":{\"version\":\"10.0\"}},\"organization\":{"
      "\"id\":\"org-1\",\"name\":\"Acme\"},\"tarn\":{\"device_id\":\"dev-1\"}}",
  };
  auto docs = shapes();
  ASSERT_EQ(docs.size(), std::size(want));
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].first);
    Doc a = docs[i].second, b = docs[i].second;
    std::string line;
    ASSERT_TRUE(StampAndEncode(a, kT + 1s, identity(), line));
    EXPECT_EQ(line, want[i]);
    Stamp(b, kT + 1s, identity());
    EXPECT_EQ(enc(b), want[i]);
  }
}

// StampAndEncode writes the stamp while encoding and leaves the tree to be stamped on next access;
// Stamp changes the tree at once. Seeded random documents crowd the places stamping writes to
// (objects, scalars, absent and empty values in their way) under identities with empty, missing and
// overlapping fields; both must give the same line and, once looked at, the same document.
TEST(Stamp, StampAndEncodeMatchesStampOnDocumentsInTheStampsWay) {
  const char* paths[] = {"agent",         "agent.id",      "agent.name",   "agent.type",
                         "ecs",           "ecs.version",   "event",        "event.created",
                         "event.action",  "event.dataset", "event.zz",     "event.id",
                         "host",          "host.name",     "host.os",      "host.os.name",
                         "host.os.family", "host.ip",      "organization", "organization.id",
                         "tarn",          "tarn.device_id", "tarn.x",      "a.b",
                         "zz"};
  const Value values[] = {Value("v"),
                          Value(""),
                          Value("a longer value than fifteen bytes"),
                          Value(7),
                          Value(0.5),
                          Value(Object{}),
                          Value(Object{{"k", Value(1)}}),
                          Value(StringList{"x", ""}),
                          Value(List{Value(true), Value(Object{{"n", Value(nullptr)}})}),
                          Value(std::nan(""))};
  std::vector<Identity> ids;
  ids.push_back(identity());
  Identity blank = identity();
  blank.DeviceID = blank.OrgID = blank.AgentVersion = "";
  ids.push_back(blank);
  Identity noOrg = identity();
  noOrg.OrgName = noOrg.OrgID = "";
  noOrg.Host = nullptr;
  ids.push_back(noOrg);
  for (HostFields fields : {HostFields{{"name", Value("")}, {"os.name", Value()}, {"ip", Value(1)}},
                            HostFields{{"os", Value("linux")}, {"os.name", Value("deb")}},
                            HostFields{{"os", Value(Object{{"x", Value(1)}})}, {"name", Value("n")}},
                            HostFields{{"bad", Value(std::nan(""))}}}) {
    Identity odd = identity();
    odd.Host = std::make_shared<const HostFields>(std::move(fields));
    ids.push_back(odd);
  }

  std::mt19937 rng(15);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    Doc doc = New("event", "tarn.merge", kT);
    for (size_t n = pick(6); n > 0; --n) {
      const std::string_view path = paths[pick(std::size(paths))];
      if (pick(8) == 0) {
        // An absent value in the tree, which only a caller's own object can hold.
        const size_t dot = path.rfind('.');
        Object& parent =
            dot == path.npos ? doc.root() : ChildObject(doc.root(), path.substr(0, dot));
        SetPath(parent, path.substr(dot + 1), "placeholder");
        for (auto& [k, v] : parent) {
          if (k == path.substr(dot + 1)) v = Value();
        }
        continue;
      }
      doc.Set(path, values[pick(std::size(values) - (pick(10) == 0 ? 0 : 1))]);
    }
    const Identity& id = ids[pick(ids.size())];
    Doc a = doc, b = doc;
    Stamp(a, kT + 1s, id);
    auto want = a.Encode();
    std::string line = "prefix";
    auto st = StampAndEncode(b, kT + 1s, id, line);
    ASSERT_EQ(st.has_value(), want.has_value());
    EXPECT_EQ(line, "prefix" + want.value_or(""));
    if (!want) continue;  // a NaN: never equal to itself, and the line is checked above
    Doc copy = b;  // a copy carries the pending stamp too
    EXPECT_EQ(b.Encode().value_or(""), *want);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == copy);
    // Stamping again keeps the identifier, whichever way the first stamp was written.
    line.clear();
    Stamp(a, kT + 2s, id);
    ASSERT_TRUE(StampAndEncode(copy, kT + 2s, id, line));
    EXPECT_EQ(line, a.Encode().value_or(""));
    EXPECT_TRUE(a == copy);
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
