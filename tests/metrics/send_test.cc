#include "metrics/send.h"

#include <gtest/gtest.h>

#if TARN_HAVE_TEST_SERVER
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "standin.h"
#include "support/temp_dir.h"

namespace tarn::metrics {
namespace {

// The project's stand-in in-process on a free loopback port.
class Standin {
 public:
  // The order matters: options are filled in before the routes receive them, and the port is bound
  // before the thread starts, so port_ is known without synchronisation. Waiting for is_running
  // means that a test can send at once and that a quick destructor does not call stop before
  // listening has begun.
  Standin() {
    opts.port = 0;
    opts.quiet = true;
    opts.data_dir = dir_.str();
    standin::RegisterIngestRoutes(server_, opts);
    standin::RegisterApiRoutes(server_, opts);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop makes listen_after_bind return, which lets the join finish; destroying a thread that is
  // still joinable would terminate the process.
  ~Standin() {
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Fault(const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.Post("/api/_standin/api/fault", body, "application/json");
  }
  standin::Options opts;

 private:
  // Declared before server_, so the directory is removed only after the server has been destroyed.
  testing::TempDir dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Sets only a few fields and leaves the rest at their defaults, which lets a test see how unset
// sections are encoded.
Payload sample() {
  Payload p;
  p.DeviceID = "dev-1";
  p.CompanyID = "org-1";
  p.Hostname = "WS-01";
  p.UptimeSeconds = 42;
  return p;
}

TEST(Send, AcceptedPayloadIsStored) {
  Standin s;
  auto client = platform::MakeHttpClient();
  auto st = Send(sample(), "tarn-dev-token", s.BaseURL(), *client, {});
  ASSERT_TRUE(st) << st.error().Message();
  std::ifstream in(s.File("metrics.ndjson"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["device_id"], "dev-1");
  EXPECT_EQ(j["uptime_seconds"], 42);
  // An unset section is sent as null and not as an empty list, so "not collected" stays distinct
  // from "none found".
  EXPECT_TRUE(j["disks"].is_null());
}

TEST(Send, Failures) {
  Standin s;
  auto client = platform::MakeHttpClient();
  auto refused = Send(sample(), "wrong-token", s.BaseURL(), *client, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "metrics endpoint returned 401");

  // The fault applies to one request only. Had Send tried again by itself, the second attempt
  // would have met a healthy server, so the 503 also shows that it makes a single attempt.
  s.Fault(R"({"route":"metrics","status":503,"times":1})");
  auto down = Send(sample(), "tarn-dev-token", s.BaseURL(), *client, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "metrics endpoint returned 503");

  Payload bad = sample();
  // JSON has no notation for NaN, so encoding fails before a request is made.
  bad.CPU.UsagePct = std::numeric_limits<double>::quiet_NaN();
  auto nan = Send(bad, "tarn-dev-token", s.BaseURL(), *client, {});
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().Message().starts_with("marshalling payload: ")) << nan.error().Message();

  // The scheme is rejected while the request is being built, hence a different prefix from that of
  // a failed transfer.
  auto badURL = Send(sample(), "t", "nope://x", *client, {});
  ASSERT_FALSE(badURL);
  EXPECT_TRUE(badURL.error().Message().starts_with("creating request: ")) << badURL.error().Message();
}

TEST(Send, ClosedPortAndSilentServer) {
  auto client = platform::MakeHttpClient();
  // A port nobody listens on: bind one, learn it, close it.
  int port;
  {
    httplib::Server tmp;
    // The server object goes out of scope right after binding, which frees the port and leaves
    // nothing listening on it.
    port = tmp.bind_to_any_port("127.0.0.1");
  }
  auto closed = Send(sample(), "t", "http://127.0.0.1:" + std::to_string(port) + "/api", *client, {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("sending metrics: ")) << closed.error().Message();

  // A server that never answers: the (shortened) limit ends the request.
  httplib::Server silent;
  CancelSource release;
  // The handler waits on a token instead of sleeping plainly, so the test can let it go at the end
  // without sitting out the 10 seconds.
  silent.Post("/api/tarn-metrics", [&](const httplib::Request&, httplib::Response& res) {
    release.Token().SleepFor(std::chrono::seconds(10));
    res.status = 204;
  });
  int sp = silent.bind_to_any_port("127.0.0.1");
  std::thread t([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::yield();
  // The last argument replaces the default time limit; 300 ms is far below the handler's 10 s, so
  // the limit is what ends the request.
  auto slow = Send(sample(), "t", "http://127.0.0.1:" + std::to_string(sp) + "/api", *client, {},
                   std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("sending metrics: ")) << slow.error().Message();

  // Cancellation ends it too.
  CancelSource cancel;
  // Fires from another thread because Send blocks this one. No limit is passed this time, and the
  // error has to identify itself as a cancellation, not just as a failed transfer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  auto cancelled = Send(sample(), "t", "http://127.0.0.1:" + std::to_string(sp) + "/api", *client,
                        cancel.Token());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(errc::kCancelled)) << cancelled.error().Message();
  // Comes before stop and join, since the server's thread cannot finish while a handler is still
  // waiting.
  release.Cancel();
  silent.stop();
  t.join();
}

}  // namespace
}  // namespace tarn::metrics
#endif
