/*
 * Pins the JSON text of the messages between agent and client, and how leniently it is read back.
 * The encoding tests compare whole strings, so member order, omitted members, escapes and time
 * formats are all part of the contract. The decoding tests check that records survive a round
 * trip, that null and unknown members are tolerated, and that wrong types, numbers out of range
 * and deep nesting are refused with an error.
 */
#include "ipc/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tarn::ipc {
namespace {

using namespace std::chrono_literals;

// The offset is in seconds and changes how the instant is written, not the instant itself. For
// example 1740823200 prints as 10:00:00Z with offset 0 and as 11:00:00+01:00 with 3600.
Time at(int64_t unix_seconds, int64_t nanos = 0, int offset = 0) {
  return Time::At(SysNanos(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)),
                  offset);
}

TEST(Encode, WritesRecordsExactly) {
  StatusResponse unregistered;
  unregistered.OS = "Windows";
  unregistered.Platform = "windows";
  unregistered.Version = "2.6.1";
  unregistered.Collectors = {"telemetry", "events", "metrics"};

  // Starts as a copy, so the system fields and collectors are the same in both expected texts.
  StatusResponse full = unregistered;
  full.Registered = true;
  full.Connected = true;
  full.OrgID = "ACME";
  full.OrgName = "A<b>&c";
  full.DeviceID = "dev-1";
  full.DeviceName = "host";
  full.EventsToday = 42;
  // Half a second is written as ".5": trailing zeros of the fraction are dropped.
  full.LastSync = at(1740823200, 500000000);
  full.RegisteredAt = at(1740823200, 0, 3600);
  full.SpoolBytes = 1 << 20;
  full.Dropped = 3;
  full.LastError = "delivery: \"x\"";
  full.Health = {"audit policy off"};

  // OK and Done keep their defaults, so a progress line reads "ok":false although nothing has
  // failed. Readers have to look at done and progress.
  Response progress;
  progress.Progress = RegisterProgress{1, 3, "Login", "in_progress", ""};

  struct Case {
    std::string name;
    std::string got;
    std::string_view want;
  };
  // Which empty members vanish depends on the record. A request drops empty params and
  // admin_token, and an unregistered status drops its org and device members, while register,
  // legacy and about write empty strings. Unset times are written as 0001-01-01T00:00:00Z and not
  // omitted.
  const Case cases[] = {
      {"minimal request", Encode(Request{"status", "", ""}), R"({"method":"status"})"},
      {"full request", Encode(Request{"pause", R"({"paused":true})", "ab12"}),
       R"({"method":"pause","params":{"paused":true},"admin_token":"ab12"})"},
      {"success", Encode(Response{true, R"({"a":1})", "", std::nullopt, true}),
       R"({"ok":true,"data":{"a":1},"done":true})"},
      {"failure", Encode(Response{false, "", "invalid request", std::nullopt, true}),
       R"({"ok":false,"error":"invalid request","done":true})"},
      {"progress", Encode(progress),
       R"({"ok":false,"progress":{"step":1,"total":3,"step_name":"Login","status":"in_progress"},"done":false})"},
      {"progress detail", Encode(RegisterProgress{0, 2, "a", "complete", "d"}),
       R"({"step":0,"total":2,"step_name":"a","status":"complete","detail":"d"})"},
      {"pause", Encode(PauseRequest{false}), R"({"paused":false})"},
      {"register", Encode(RegisterRequest{"", ""}), R"({"org_id":"","pin":""})"},
      {"result", Encode(RegisterResult{"A", "B", "C"}),
       R"({"org_id":"A","org_name":"B","device_id":"C"})"},
      {"legacy", Encode(LegacyConfig{"A", "", "C", "tok", at(1740823200, 0, -18000)}),
       R"({"org_id":"A","org_name":"","device_id":"C","access_token":"tok","registered_at":"2025-03-01T05:00:00-05:00"})"},
      {"about", Encode(AboutResponse{"", "", "", "host", "2.6.1", "Windows", "windows", {}}),
       R"({"org_id":"","org_name":"","device_id":"","device_name":"host","version":"2.6.1","os":"Windows","platform":"windows","registered_at":"0001-01-01T00:00:00Z"})"},
      {"unregistered status", Encode(unregistered),
       R"({"registered":false,"connected":false,"paused":false,"os":"Windows","platform":"windows","version":"2.6.1","collectors":["telemetry","events","metrics"],"events_today":0,"last_sync":"0001-01-01T00:00:00Z","registered_at":"0001-01-01T00:00:00Z","spool_bytes":0,"dropped":0,"last_delivered":"0001-01-01T00:00:00Z"})"},
      {"full status", Encode(full),
       R"({"registered":true,"connected":true,"paused":false,"org_id":"ACME","org_name":"A\u003cb\u003e\u0026c","device_id":"dev-1","device_name":"host","os":"Windows","platform":"windows","version":"2.6.1","collectors":["telemetry","events","metrics"],"events_today":42,"last_sync":"2025-03-01T10:00:00.5Z","registered_at":"2025-03-01T11:00:00+01:00","spool_bytes":1048576,"dropped":3,"last_delivered":"0001-01-01T00:00:00Z","last_error":"delivery: \"x\"","health":["audit policy off"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Encode, CompactsAndEscapesRawValues) {
  // Whitespace between tokens goes, including the line feed that would split the message in a line
  // protocol. Spaces inside strings stay, and an existing \" escape is kept as it is.
  Request r{"m", " { \"a\" :\n [1, \"<x> & y\", \"\\\"<\"] }\n", ""};
  EXPECT_EQ(Encode(r), R"({"method":"m","params":{"a":[1,"\u003cx\u003e \u0026 y","\"\u003c"]}})");
  // Invalid raw JSON cannot be framed safely: it is left out like an empty value.
  for (std::string_view bad : {"{", "{\"a\":1}\n{", "nope", "{\"a\":1} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Encode(Request{"m", std::string(bad), ""}), R"({"method":"m"})");
    EXPECT_EQ(Encode(Response{true, std::string(bad), "", std::nullopt, true}),
              R"({"ok":true,"done":true})");
  }
}

TEST(Decode, RoundTripsEveryRecord) {
  StatusResponse s;
  s.Registered = true;
  s.OrgName = "O<&>";
  s.Collectors = {"a", "b"};
  // The largest 64-bit value shows that numbers do not pass through a double, which would round
  // it.
  s.EventsToday = INT64_MAX;
  s.Dropped = -1;
  // Uses all nine fraction digits and an offset of +05:30, which is not a whole number of hours.
  s.LastSync = at(1740823200, 123456789, 19800);
  s.Health = {"x", "y"};
  auto gs = DecodeStatusResponse(Encode(s));
  ASSERT_TRUE(gs) << gs.error().Message();
  EXPECT_EQ(*gs, s);

  // Five nanoseconds past the second need leading zeros in the fraction; losing them would change
  // the value.
  AboutResponse a{"o", "n", "d", "dn", "v", "os", "p", at(1, 5)};
  auto ga = DecodeAboutResponse(Encode(a));
  ASSERT_TRUE(ga) << ga.error().Message();
  EXPECT_EQ(*ga, a);

  LegacyConfig l{"o", "n", "d", "t", at(1740823200)};
  auto gl = DecodeLegacyConfig(Encode(l));
  ASSERT_TRUE(gl) << gl.error().Message();
  EXPECT_EQ(*gl, l);

  RegisterResult rr{"o", "n", "d"};
  auto grr = DecodeRegisterResult(Encode(rr));
  ASSERT_TRUE(grr) << grr.error().Message();
  EXPECT_EQ(*grr, rr);

  Response resp;
  // Done stays false here, and the decoded response must keep it so, or a client would stop
  // reading at the first progress line.
  resp.Progress = RegisterProgress{2, 3, "Create asset", "complete", "ok"};
  auto gresp = DecodeResponse(Encode(resp));
  ASSERT_TRUE(gresp) << gresp.error().Message();
  ASSERT_TRUE(gresp->Progress);
  EXPECT_EQ(*gresp->Progress, *resp.Progress);
  EXPECT_FALSE(gresp->Done);
}

TEST(Decode, ReadsRequestsLeniently) {
  // The unknown member "extra" is ignored, so a newer peer may add members. The raw params are
  // rewritten on the way in: spaces go and "<" is escaped.
  auto r = DecodeRequest(
      R"({"method":"pause","params":{ "x":"<", "paused" : true},"admin_token":"t","extra":[1]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Method, "pause");
  EXPECT_EQ(r->Params, R"({"x":"\u003c","paused":true})");  // the peer's key order
  EXPECT_EQ(r->AdminToken, "t");

  // An explicit null counts as an absent member and leaves the field empty.
  auto nulls = DecodeRequest(R"({"method":null,"params":null,"admin_token":null})");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  EXPECT_EQ(nulls->Method, "");
  EXPECT_EQ(nulls->Params, "");

  auto resp = DecodeResponse(R"({"ok":true,"data":null,"progress":null,"done":true})");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Data, "");
  EXPECT_FALSE(resp->Progress);
}

TEST(Decode, RejectsWhatIsNotTheRecord) {
  // Without a depth limit a recursive parser could exhaust the stack on this input. It has to come
  // back as an ordinary error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer value is a proper request object here, so it is refused for its nesting and not for
  // its type: 70 arrays are already too many.
  const std::string deep_params = R"({"method":"m","params":)" + std::string(70, '[') +
                                  std::string(70, ']') + "}";
  // Also covers a second value after the first, and the byte 0xff, which cannot occur in valid
  // UTF-8.
  for (std::string_view in :
       {std::string_view(""), std::string_view("null"), std::string_view("[]"),
        std::string_view("42"), std::string_view("\"status\""), std::string_view("{"),
        std::string_view(R"({"method":"status"} {})"), std::string_view(R"({"method":5})"),
        std::string_view(R"({"method":"x","admin_token":["t"]})"),
        std::string_view("{\"method\":\"\xff\"}"), std::string_view(deep),
        std::string_view(deep_params)}) {
    // Keeps the trace short for the input of 200000 brackets.
    SCOPED_TRACE(in.substr(0, 40));
    auto r = DecodeRequest(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errc::kInvalidArgument)) << r.error().Message();
  }
  struct Case {
    std::string_view name;
    bool ok;
  };
  // A step of 4294967296 is 2^32 and does not fit 32 bits; it must be refused rather than wrapped
  // to 0. 1.5 is not a whole number. The last entry shows that an unknown member does no harm.
  const Case responses[] = {
      {R"({"ok":"yes","done":true})", false},
      {R"({"ok":true,"progress":{"step":"1"},"done":false})", false},
      {R"({"ok":true,"progress":[],"done":false})", false},
      {R"({"ok":true,"progress":{"step":4294967296},"done":false})", false},
      {R"({"ok":true,"progress":{"step":1.5},"done":false})", false},
      {R"({"ok":true,"done":1})", false},
      {R"({"ok":true,"done":true,"unknown":{}})", true},
  };
  for (const Case& c : responses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeResponse(c.name).has_value(), c.ok);
  }
  for (std::string_view in : {R"({"registered_at":"yesterday"})", R"({"registered_at":5})",
                              R"({"org_id":1})"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(DecodeLegacyConfig(in));
  }
  EXPECT_FALSE(DecodeStatusResponse(R"({"collectors":["a",1]})"));
  // This is 2^64 - 1, above the signed 64-bit maximum. Wrapping would turn it into -1.
  EXPECT_FALSE(DecodeStatusResponse(R"({"spool_bytes":18446744073709551615})"));
}

}  // namespace
}  // namespace tarn::ipc
