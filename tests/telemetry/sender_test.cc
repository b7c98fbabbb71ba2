#include "telemetry/sender.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "platform/loopback_server.h"

#if TARN_HAVE_TEST_SERVER
#include "support/self_signed.h"
#include "telemetry/standin_server.h"
#endif

namespace tarn::telemetry {
namespace {

using namespace std::chrono_literals;
using tarn::testing::LoopbackServer;

// Decompresses in a single call, so the result has to fit in 1 MiB; the largest input here is a
// little over 300,000 bytes.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib's input pointer may be declared non-const, but inflate does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  // A truncated stream ends with another code, so this catches a missing gzip trailer even when
  // the text itself came out whole.
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  return out;
}

// Tests that need another token replace `Token` on the returned copy.
Sender senderFor(const std::string& endpoint) {
  Sender s;
  s.Endpoint = endpoint;
  s.Token = [] { return std::string("tarn-dev-token"); };
  s.AgentVersion = "2.6.1";
  return s;
}

const std::string kBody =
    "{\"event\":{\"id\":\"a1\"},\"message\":\"one\"}\n{\"event\":{\"id\":\"b2\"}}\n";

TEST(Sender, PostsGzipNdjsonWithTheHeadersInOrder) {
  LoopbackServer server(
      [](const LoopbackServer::Request&) { return LoopbackServer::Response(202, ""); });
  std::atomic<int> token_calls{0};
  Sender s = senderFor(server.Url("/api/tarn-ingest"));
  // The token carries its call number, so "Bearer tok-1" in the request shows that the first token
  // fetched is the one sent.
  s.Token = [&] {
    ++token_calls;
    return std::string("tok-") + std::to_string(token_calls.load());
  };
  SendResult r = s.Send({}, kBody);
  ASSERT_EQ(r.kind, SendKind::kOk) << (r.err ? r.err->Message() : "");
  EXPECT_EQ(r.status, 202);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(token_calls, 1);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string& head = got[0].head;
  EXPECT_TRUE(head.starts_with("POST /api/tarn-ingest HTTP/1.1\r\n")) << head;
  const char* want[] = {"Content-Type: application/x-ndjson", "Content-Encoding: gzip",
                        "Authorization: Bearer tok-1", "X-Tarn-Agent-Version: 2.6.1",
                        "X-Tarn-Schema: 1"};
  // Position 0 belongs to the request line, so even the first header is found beyond it.
  size_t last = 0;
  for (const char* h : want) {
    SCOPED_TRACE(h);
    // Line ends on both sides make this match a whole header line. Each search starts from the
    // beginning, so a header out of order is still found and then fails the position check instead
    // of being reported missing.
    size_t at = head.find(std::string("\r\n") + h + "\r\n");
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_GT(at, last) << head;
    last = at;
  }
  EXPECT_EQ(gunzip(got[0].body), kBody);
}

TEST(Sender, ClassifiesEveryStatus) {
  struct Case {
    int status;
    std::string extra;
    SendKind kind;
    std::string err;
    std::chrono::nanoseconds retry_after;
  };
  // The 299 and 400 rows carry a Retry-After yet expect 0 s: the header counts only where the
  // batch is to be retried. The 302 row shows that a redirect is not followed but retried like a
  // server error.
  const Case cases[] = {
      {200, "", SendKind::kOk, "", 0s},
      {204, "", SendKind::kOk, "", 0s},
      {299, "Retry-After: 5\r\n", SendKind::kOk, "", 0s},
      {400, "Retry-After: 5\r\n", SendKind::kRejected, "server rejected batch as malformed (400)",
       0s},
      {401, "", SendKind::kUnauthorized, "server refused credentials (401)", 0s},
      {403, "", SendKind::kUnauthorized, "server refused credentials (403)", 0s},
      {413, "", SendKind::kTooLarge, "batch too large (413)", 0s},
      {429, "Retry-After: 120\r\n", SendKind::kRetry, "ingest endpoint returned 429", 120s},
      {503, "", SendKind::kRetry, "ingest endpoint returned 503", 0s},
      {503, "Retry-After: 0\r\n", SendKind::kRetry, "ingest endpoint returned 503", 0s},
      {500, "Retry-After: soon\r\n", SendKind::kRetry, "ingest endpoint returned 500", 0s},
      {302, "Location: /elsewhere\r\n", SendKind::kRetry, "ingest endpoint returned 302", 0s},
      {404, "", SendKind::kRetry, "ingest endpoint returned 404", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // One server per case, so that each status is answered by a handler bound to its own row.
    LoopbackServer server([&](const LoopbackServer::Request&) {
      return LoopbackServer::Response(c.status, "{\"message\":\"x\"}", c.extra);
    });
    SendResult r = senderFor(server.Url("/api/tarn-ingest")).Send({}, kBody);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.retryAfter, c.retry_after);
    // An error is present exactly when the row names one, which is for each kind except success.
    ASSERT_EQ(r.err.has_value(), !c.err.empty());
    if (r.err) {
      EXPECT_EQ(r.err->Message(), c.err);
    }
  }
}

TEST(Sender, TransportFailuresAreRetriedAndBadEndpointsRejected) {
  std::string gone;
  {
    LoopbackServer server([](const LoopbackServer::Request&) { return std::string(); });
    // The server is destroyed at the end of this block, which leaves a URL on which the connection
    // fails.
    gone = server.Url("/api/tarn-ingest");
  }
  SendResult r = senderFor(gone).Send({}, kBody);
  EXPECT_EQ(r.kind, SendKind::kRetry);
  // Status 0 means that no HTTP answer was received.
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Message().starts_with("sending batch: POST " + gone + ": "))
      << r.err->Message();

  // An endpoint of an unsupported scheme is a setting to mend, not a bad batch: kept and retried.
  for (const char* endpoint : {"htp:/nowhere", "ftp://127.0.0.1/ingest", "file:///tmp/x"}) {
    SCOPED_TRACE(endpoint);
    r = senderFor(endpoint).Send({}, kBody);
    EXPECT_EQ(r.kind, SendKind::kRetry);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(errc::kUnsupported)) << r.err->Message();
    EXPECT_TRUE(r.err->Message().starts_with("sending batch: unsupported url scheme"))
        << r.err->Message();
  }
  // Port 99999 is above the maximum of 65535, so the request cannot even be built. Unlike an
  // unsupported scheme, this counts as a rejection.
  r = senderFor("http://127.0.0.1:99999/nowhere").Send({}, kBody);
  EXPECT_EQ(r.kind, SendKind::kRejected);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Message().starts_with("building request: ")) << r.err->Message();

  LoopbackServer server(
      [](const LoopbackServer::Request&) { return LoopbackServer::Response(200, ""); });
  CancelSource stop;
  // Cancelled before Send is called, against a server that would answer 200, so the failure can
  // only come from the token. A cancelled batch is classed as retry and so is not given up.
  stop.Cancel();
  r = senderFor(server.Url("/")).Send(stop.Token(), kBody);
  EXPECT_EQ(r.kind, SendKind::kRetry);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(errc::kCancelled)) << r.err->Message();
}

TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // 1994-11-06 08:49:00 UTC, 37 seconds before the dates below.
  const system_clock::time_point now = sys_days(1994y / November / 6) + 8h + 49min;
  // `want` is the delay from `now`; it is negative for a date already past.
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Text that does not parse gives 0, the same as a plain "0". The long row of nines does not fit
  // in 64 bits and also gives 0, whereas the far date is clamped to 24 * 365 * 100 = 876,000
  // hours. Its true distance of some 8,000 years would overflow 64-bit nanoseconds, which reach
  // about 292 years.
  const Case cases[] = {
      {"", 0s},
      {"120", 120s},
      {"+7", 7s},
      {"0", 0s},
      {"-5", 0s},
      {"1.5", 0s},
      {"12a", 0s},
      {"soon", 0s},
      {"99999999999999999999999", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
      {"Sun Nov  6 08:49:37 1994", 37s},
      {"Sun Nov 06 08:49:37 1994", 37s},
      {"Sun, 06 Nov 1994 08:48:00 GMT", -60s},  // in the past: negative
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 PST", 0s},
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},  // no such day
      {"Sun, 06 Nov 1994 24:49:37 GMT", 0s},
      {"06 Nov 1994 08:49:37 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", hours(24 * 365 * 100)},  // clamped, no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseRetryAfter(c.in, now), c.want);
  }
  // Two-digit years of the RFC 850 form: 69-99 are 19xx, 00-68 are 20xx.
  const system_clock::time_point y2k = sys_days(2000y / January / 1);
  // Year 00 read as 2000 is 10 s ahead of `y2k`; the next check reads 69 as 1969, 31 years back,
  // and expects the negative difference unclamped.
  EXPECT_EQ(parseRetryAfter("Saturday, 01-Jan-00 00:00:10 GMT", y2k), 10s);
  EXPECT_EQ(parseRetryAfter("Wednesday, 01-Jan-69 00:00:00 GMT", y2k),
            sys_days(1969y / January / 1) - y2k);
}

TEST(Gzip, RoundTripsEmptyAndLargeInput) {
  // Incompressible bytes reach the compressor's output bound.
  std::string noise(200000, '\0');
  // The fixed start value makes the noise the same on each run. It must not be zero, because
  // shifts and xors would then yield nothing but zeros.
  uint64_t x = 88172645463325252ULL;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Empty input must still produce a complete gzip stream, the long run of one letter compresses
  // very well, and the noise hardly at all.
  for (std::string in : {std::string(), std::string(300000, 'x') + kBody, noise}) {
    auto z = Gzip(in);
    ASSERT_TRUE(z) << z.error().Message();
    EXPECT_EQ(gunzip(*z), in);
  }
}

#if TARN_HAVE_TEST_SERVER
TEST(Sender, TheStandInAcceptsWhatItSendsAndRefusesABadToken) {
  tarn::testing::StandinServer standin;
  SendResult r = senderFor(standin.Endpoint()).Send({}, kBody);
  ASSERT_EQ(r.kind, SendKind::kOk) << (r.err ? r.err->Message() : "");
  EXPECT_EQ(standin.store().Ids(), (std::vector<std::string>{"a1", "b2"}));

  Sender bad = senderFor(standin.Endpoint());
  bad.Token = [] { return std::string("not-a-token"); };
  r = bad.Send({}, kBody);
  EXPECT_EQ(r.kind, SendKind::kUnauthorized);
  EXPECT_EQ(r.status, 401);

  // A line without "event.id" is malformed to the service.
  r = senderFor(standin.Endpoint()).Send({}, "{\"event\":{}}\n");
  EXPECT_EQ(r.kind, SendKind::kRejected);
  EXPECT_EQ(r.status, 400);
}

TEST(Sender, RefusesAServerWithASelfSignedCertificate) {
  auto cert = tarn::testing::MakeSelfSigned();
  httplib::SSLServer server(cert.cert.get(), cert.key.get());
  // Set by the handler on a server thread and read by the test, hence atomic.
  std::atomic<bool> reached{false};
  server.Post("/api/tarn-ingest", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.status = 200;
  });
  // Bound before the thread starts, so the port is known and the client can connect even if the
  // accept loop is not running yet.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  SendResult r =
      senderFor("https://127.0.0.1:" + std::to_string(port) + "/api/tarn-ingest").Send({}, kBody);
  while (!server.is_running()) std::this_thread::yield();
  // The wait above matters: stop() has no effect on a server that is not running yet, and join
  // would then hang.
  server.stop();
  t.join();
  // A refused certificate is a retry, not a rejection, so the batch is not given up. Status 0 and
  // the untouched handler show that the exchange ended before a request was handled.
  EXPECT_EQ(r.kind, SendKind::kRetry);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(errc::kUnavailable)) << r.err->Message();
  EXPECT_FALSE(reached);
}
#endif

}  // namespace
}  // namespace tarn::telemetry
