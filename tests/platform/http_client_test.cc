/*
 * Checks the HTTP client against small servers on the loopback interface, looking both at what
 * arrives on the wire and at what the caller gets back. An answer with any tested status is a
 * response, while a transfer that breaks, times out or is cancelled is an error with a code that
 * tells the cases apart. Tests that need a request to hang use a gate, which blocks the server's
 * handler until the test opens it again. The certificate test needs the optional test server.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/loopback_server.h"

#if TARN_HAVE_TEST_SERVER
#include <httplib.h>

#include "support/self_signed.h"
#endif

namespace tarn::platform {
namespace {

using tarn::testing::LoopbackServer;

// Lets a handler block until the test releases it, and tells the test when it got there.
class Gate {
 public:
  // Called on the server's thread. Both flags stay set once raised, and the waits test them under
  // the lock, so it does not matter which side comes first: if Release has already run, Enter
  // passes straight through. One condition variable serves both directions, which is why
  // notify_all is used.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(HttpClient, SendsHeadersInOrderAndTheBodyAsGiven) {
  LoopbackServer server([](const LoopbackServer::Request&) {
    return LoopbackServer::Response(202, "accepted", "Retry-After: 7\r\nX-Multi: a\r\n");
  });
  auto client = MakeHttpClient();
  HttpRequest req;
  req.method = "POST";
  req.url = server.Url("/api/tarn-ingest?x=1");
  req.headers = {{"Content-Type", "application/x-ndjson"},
                 {"Content-Encoding", "gzip"},
                 {"Authorization", "Bearer tok"},
                 {"X-Tarn-Agent-Version", "2.6.1"},
                 {"X-Tarn-Schema", "1"}};
  // The explicit length of 12 is needed because the text contains zero bytes, where a plain C
  // string would end. The zeros, line breaks and 200000 further bytes show that the body travels
  // unchanged, with a Content-Length of 200012.
  req.body = std::string("\x1f\x8b\0binary\r\n\0", 12) + std::string(200000, 'z');
  auto resp = client->Do(req, {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "accepted");
  // Header lookup ignores case, and a missing header gives an empty string.
  EXPECT_EQ(resp->Header("retry-after"), "7");
  EXPECT_EQ(resp->Header("X-MULTI"), "a");
  EXPECT_EQ(resp->Header("missing"), "");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string& head = got[0].head;
  EXPECT_TRUE(head.starts_with("POST /api/tarn-ingest?x=1 HTTP/1.1\r\n")) << head;
  size_t last = 0;
  for (const auto& [name, value] : req.headers) {
    SCOPED_TRACE(name);
    // Searching for the complete line, with the line breaks on both sides, avoids matching part of
    // another header. Each position must lie beyond the previous one, which proves the order.
    size_t at = head.find("\r\n" + name + ": " + value + "\r\n");
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_GT(at, last) << "headers out of order:\n" << head;
    last = at;
  }
  // An Expect: 100-continue header would ask the server for a go-ahead before the large body is
  // sent; the request must go out without one.
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(req.body.size())), std::string::npos);
  EXPECT_EQ(got[0].body, req.body);
}

// Only a failed transfer is an error; judging the status is left to the caller. The 301 is handed
// over like the others instead of being followed.
TEST(HttpClient, ErrorStatusesAreResponses) {
  for (int status : {301, 400, 401, 413, 429, 500, 503}) {
    SCOPED_TRACE(status);
    LoopbackServer server(
        [status](const LoopbackServer::Request&) { return LoopbackServer::Response(status, "no"); });
    HttpRequest req;
    req.url = server.Url("/");
    auto resp = MakeHttpClient()->Do(req, {});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, "no");
  }
}

TEST(HttpClient, KeepsAtMostMaxBodyBytes) {
  std::string big(3 << 20, 'b');
  big[0] = 'a';
  LoopbackServer server([&](const LoopbackServer::Request&) {
    return LoopbackServer::Response(200, big);
  });
  HttpRequest req;
  req.url = server.Url("/big");
  // The server sends 3 MiB and the client may keep 1 MiB. The surplus is cut off without an error,
  // and the distinct first byte shows that the start of the body is what remains.
  req.max_body = 1 << 20;
  auto resp = MakeHttpClient()->Do(req, {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(resp->body.size(), size_t{1} << 20);
  EXPECT_EQ(resp->body, big.substr(0, 1 << 20));
}

TEST(HttpClient, ReusedClientServesConsecutiveRequests) {
  // Counts the requests that reach the server, so the bodies 1, 2 and 3 prove that each call was
  // answered afresh and in turn.
  int n = 0;
  LoopbackServer server([&](const LoopbackServer::Request&) {
    return LoopbackServer::Response(200, std::to_string(++n));
  });
  auto client = MakeHttpClient();
  for (int i = 1; i <= 3; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.url = server.Url("/");
    req.body = "x";
    auto resp = client->Do(req, {});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, std::to_string(i));
  }
}

TEST(HttpClient, RefusedConnectionIsUnavailable) {
  std::string url;
  {
    // Exists only to obtain a port; it is gone at the end of the block, so the later request finds
    // nobody listening.
    LoopbackServer server([](const LoopbackServer::Request&) { return std::string(); });
    url = server.Url("/gone");
  }
  HttpRequest req;
  req.url = url;
  auto resp = MakeHttpClient()->Do(req, {});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(errc::kUnavailable)) << resp.error().Message();
  // One error answers to two codes: the general one for the kind of failure and one that marks it
  // as coming from the HTTP transport. The message starts with the method, GET when none is set,
  // and the URL.
  EXPECT_TRUE(resp.error().Is(kHttpTransport));
  EXPECT_TRUE(resp.error().Message().starts_with("GET " + url + ": ")) << resp.error().Message();
}

TEST(HttpClient, MalformedUrlIsInvalidArgument) {
  // The first is a well-formed URL with a scheme the client does not accept, the second is no URL
  // at all.
  for (const char* url : {"ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    auto resp = MakeHttpClient()->Do(req, {});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(errc::kInvalidArgument)) << resp.error().Message();
  }
}

TEST(HttpClient, OverallTimeLimitEndsAStalledRequest) {
  // Declared before the server, so it outlives the handler that refers to it.
  Gate gate;
  LoopbackServer server([&](const LoopbackServer::Request&) {
    gate.Enter();
    return std::string();
  });
  HttpRequest req;
  req.url = server.Url("/slow");
  req.timeout = std::chrono::milliseconds(300);
  auto resp = MakeHttpClient()->Do(req, {});
  // Opened before the assertions, because a failing ASSERT leaves the function at once and the
  // handler would stay blocked.
  gate.Release();
  ASSERT_FALSE(resp);
  // Running out of time counts as unavailable and must not look like a cancellation by the caller.
  EXPECT_TRUE(resp.error().Is(errc::kUnavailable)) << resp.error().Message();
  EXPECT_FALSE(resp.error().Is(errc::kCancelled));
}

TEST(HttpClient, CancellationAbortsARequestInFlight) {
  Gate gate;
  LoopbackServer server([&](const LoopbackServer::Request&) {
    gate.Enter();
    return LoopbackServer::Response(200, "late");
  });
  CancelSource stop;
  // Waits until the handler has been entered, so the cancellation is certain to hit a request in
  // flight and not one that has yet to start.
  std::thread canceller([&] {
    gate.AwaitEntered();
    stop.Cancel();
  });
  HttpRequest req;
  req.url = server.Url("/hang");
  req.timeout = std::chrono::minutes(10);  // only the token can end it in time
  auto resp = MakeHttpClient()->Do(req, stop.Token());
  canceller.join();
  gate.Release();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(errc::kCancelled)) << resp.error().Message();
  EXPECT_TRUE(resp.error().Is(kHttpTransport));
}

TEST(HttpClient, CancelledTokenSendsNothing) {
  LoopbackServer server(
      [](const LoopbackServer::Request&) { return LoopbackServer::Response(200, ""); });
  CancelSource stop;
  stop.Cancel();
  HttpRequest req;
  req.url = server.Url("/");
  // The token is cancelled before the call, so the client must notice it before sending; the
  // server's empty request list confirms that.
  auto resp = MakeHttpClient()->Do(req, stop.Token());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(errc::kCancelled));
  EXPECT_TRUE(server.requests().empty());
}

#if TARN_HAVE_TEST_SERVER
TEST(HttpClient, RefusesASelfSignedCertificate) {
  // No trusted authority vouches for this certificate, so the client has to break off during the
  // TLS handshake. The handler must not run, since by then the request would already have been
  // sent.
  auto cert = tarn::testing::MakeSelfSigned();
  httplib::SSLServer server(cert.cert.get(), cert.key.get());
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("secret", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = MakeHttpClient()->Do(req, {});
  // Stopping and joining come first: a failing ASSERT would otherwise destroy a joinable thread
  // and terminate the process. The join also ensures that a write to reached by the handler is
  // visible to the check below.
  server.stop();
  t.join();
  ASSERT_FALSE(resp) << "status " << resp->status;
  EXPECT_TRUE(resp.error().Is(errc::kUnavailable)) << resp.error().Message();
  EXPECT_FALSE(reached);
}
#endif

}  // namespace
}  // namespace tarn::platform
