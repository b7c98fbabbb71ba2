// The client against a raw loopback server on both builds, so the platform's own HTTP client
// (WinHTTP under Wine) is exercised too: the request lines and headers as they reach the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "api/client.h"
#include "platform/loopback_server.h"

namespace tarn::api {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;
using ::testing::StartsWith;

// Answers by request line; unknown lines get 404.
class VendorOnTheWire {
 public:
  // Keys must match the whole request line: method, path, query and HTTP version. The handler
  // looks the line up again for each request, so a test can change an answer between two calls.
  std::map<std::string, std::string> replies;  // request line -> raw response
  // The handler captures this and reads replies, so replies must stay declared above the server:
  // it is then built first and destroyed last.
  LoopbackServer server{[this](const LoopbackServer::Request& req) {
    std::string line = req.head.substr(0, req.head.find("\r\n"));
    auto it = replies.find(line);
    return it != replies.end() ? it->second : LoopbackServer::Response(404, "");
  }};
  std::string base() const { return server.Url("/api"); }
};

// Makes seven calls through one client and then reads back what the server recorded. The order of
// the calls fixes the indexes into reqs: 0 is the login, 1 to 3 the device checks and 6 the asset
// creation.
TEST(ClientOnTheWire, RequestsAndReplies) {
  VendorOnTheWire vendor;
  vendor.replies = {
      {"POST /api/auth/login/tarn HTTP/1.1",
       LoopbackServer::Response(201, R"({"accessToken":"tk-1","organisation":{"_id":"o-1"}})")},
      {"GET /api/asset/dev-1 HTTP/1.1", LoopbackServer::Response(200, "{}")},
      {"GET /api/asset/dev-2 HTTP/1.1", LoopbackServer::Response(403, "")},
      {"GET /api/asset-category?$text=desktop HTTP/1.1",
       LoopbackServer::Response(200, R"({"docs":[{"_id":"c-1","parent":["c-0"]}]})")},
      {"GET /api/manufacturer HTTP/1.1",
       LoopbackServer::Response(200, R"({"docs":[{"_id":"m-1","text":"LENOVO"}]})")},
      {"POST /api/asset HTTP/1.1", LoopbackServer::Response(201, R"([{"_id":"a-1"}])")},
  };
  auto http = platform::MakeHttpClient();
  Client client(*http, kRequestTimeout, vendor.base());

  auto login = client.Login("acme-corp", "4821");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->AccessToken, "tk-1");
  auto known = client.CheckDevice("tk-1", "dev-1");
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_TRUE(*known);
  // The replies have no entry for dev-9, so the server answers 404. CheckDevice turns that into a
  // successful result holding false, not into an error.
  auto gone = client.CheckDevice("tk-1", "dev-9");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(*gone);
  // A 403 must stay distinct from a 404, so that a caller can tell a refused token from an unknown
  // device.
  auto refused = client.CheckDevice("tk-1", "dev-2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTokenRefused));
  auto category = client.FindCategory("tk-1", "desktop");
  ASSERT_TRUE(category) << category.error().Message();
  // The result has two layers: the outer one carries an error, the inner one is empty when no
  // category matched.
  ASSERT_TRUE(category->has_value());
  EXPECT_EQ((*category)->Parent.at(0), "c-0");
  auto makers = client.ListManufacturers("tk-1");
  ASSERT_TRUE(makers) << makers.error().Message();
  EXPECT_EQ(makers->at(0).Text, "LENOVO");
  auto asset = client.CreateAsset("tk-1", {"pc", "", "", "Procurement", "o-1", "", "", ""});
  ASSERT_TRUE(asset) << asset.error().Message();
  EXPECT_EQ(*asset, "a-1");

  auto reqs = vendor.server.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // Login runs before there is a token, which is also why the loop below starts at 1.
  EXPECT_THAT(reqs[0].head, Not(HasSubstr("Authorization")));
  EXPECT_EQ(reqs[0].body, R"({"organization_id":"acme-corp","pin_code":"4821"})");
  for (size_t i = 1; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].head);
    EXPECT_THAT(reqs[i].head, HasSubstr("\r\nAuthorization: Bearer tk-1\r\n"));
  }
  EXPECT_THAT(reqs[6].head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(reqs[6].body, R"([{"name":"pc","lifeCycleStage":"Procurement","organisation":"o-1"}])");
}

// Replaces the same map entry before each login: a 401 with a JSON message, a 202 without a body,
// then no answer.
TEST(ClientOnTheWire, LoginFailureNamesTheStatusOrMessage) {
  VendorOnTheWire vendor;
  auto http = platform::MakeHttpClient();
  Client client(*http, kRequestTimeout, vendor.base());
  vendor.replies["POST /api/auth/login/tarn HTTP/1.1"] =
      LoopbackServer::Response(401, R"({"message":"Invalid organisation code or PIN"})");
  auto r = client.Login("acme-corp", "4821");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authentication failed: Invalid organisation code or PIN");

  // Login doesn't accept 202 although it is a 2xx status, and with no message in the body the
  // error falls back to the number.
  vendor.replies["POST /api/auth/login/tarn HTTP/1.1"] = LoopbackServer::Response(202, "");
  r = client.Login("acme-corp", "4821");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authentication failed: status 202");

  vendor.replies["POST /api/auth/login/tarn HTTP/1.1"] = "";  // connection closed, no answer
  r = client.Login("acme-corp", "4821");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("reaching server: "));
  // The PIN is part of the request body and must not leak into the error text.
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("4821")));
}

}  // namespace
}  // namespace tarn::api
