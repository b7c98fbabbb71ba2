#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/standin_server.h"

namespace tarn::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Counts requests; the insecure-URL check must stop them before any is made.
class CountingHttp final : public platform::HttpClient {
 public:
  int calls = 0;
  // Answers 200 with an empty object, so a request that slipped through would not look like a
  // transport failure; the count gives it away.
  Result<platform::HttpResponse> Do(const platform::HttpRequest&, const CancelToken&) override {
    ++calls;
    return platform::HttpResponse{200, {}, "{}"};
  }
};

TEST(Client, SendsNothingToAPlainHttpServerOutsideLoopback) {
  CountingHttp http;
  Client client(http, kRequestTimeout, "http://api.tarn.example/api");
  auto login = client.Login("acme-corp", "4821");
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Is(errc::kInvalidArgument));
  EXPECT_THAT(login.error().Message(), StartsWith("reaching server: "));
  EXPECT_THAT(login.error().Message(), Not(HasSubstr("4821")));
  // This tests the Result itself: false means an error, not the answer that the device is unknown.
  EXPECT_FALSE(client.CheckDevice("tok", "dev"));
  EXPECT_FALSE(client.CreateAsset("tok", {}));
  EXPECT_EQ(http.calls, 0);
}

// The CR LF in the token would end the Authorization header and start another, X-Injected. The URL
// is https, so the refusal comes from the token and not from the scheme.
TEST(Client, RefusesATokenThatWouldAddHeaders) {
  CountingHttp http;
  Client client(http, kRequestTimeout, "https://api.tarn.example/api");
  auto found = client.CheckDevice("s3cr3t\r\nX-Injected: 1", "dev");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Is(errc::kInvalidArgument));
  EXPECT_THAT(found.error().Message(), Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(http.calls, 0);
}

#if TARN_HAVE_TEST_SERVER

// gtest builds a new fixture for each test, so the request log starts empty and a first login
// takes index 0. Declaration order matters: client_ is built from http_ and server_, so it must
// follow them, and it is destroyed before them.
class ClientTest : public ::testing::Test {
 protected:
  // ADD_FAILURE is used because a fatal ASSERT needs a void function. After a failed login the
  // test goes on with an empty token.
  std::string login() {
    auto r = client_.Login("acme-corp", "4821");
    if (!r) ADD_FAILURE() << r.error().Message();
    return r ? r->AccessToken : "";
  }

  testing::StandinServer server_;
  std::unique_ptr<platform::HttpClient> http_ = platform::MakeHttpClient();
  Client client_{*http_, kRequestTimeout, server_.BaseURL()};
};

// The body is compared as exact text, so the key order is fixed too. Login is the call that
// obtains the token, so it must send no Authorization header.
TEST_F(ClientTest, LoginSendsCodeAndPinAndReadsTheOrganisation) {
  auto r = client_.Login("acme-corp", "4821");  // the stand-in answers 201
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->AccessToken.empty());
  EXPECT_EQ(r->Organisation,
            (LoginOrganisation{"64f1a0c2e4b0a1b2c3d40001", "Acme Corporation", "acme-corp"}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/auth/login/tarn");
  EXPECT_EQ(reqs[0]["body"], R"({"organization_id":"acme-corp","pin_code":"4821"})");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  EXPECT_EQ(reqs[0]["authorization"], "");
}

// Of the statuses here only 200 and 201 count as success; 202 is refused even with a token in the
// body. A refusal carries the server's message when the body is JSON with a non-empty one,
// otherwise the status number. After a good status, a body that cannot be parsed and one without a
// token give different errors.
TEST_F(ClientTest, LoginReplies) {
  struct Case {
    int status;
    std::string body, want;  // want "" means success; a trailing '*' a prefix
  };
  const Case cases[] = {
      {200, R"({"accessToken":"t-1","organisation":{"_id":"o"}})", ""},
      {201, R"({"accessToken":"t-1"})", ""},
      {202, R"({"accessToken":"t-1"})", "authentication failed: status 202"},
      {401, R"({"message":"PIN expired"})", "authentication failed: PIN expired"},
      {401, "", "authentication failed: status 401"},
      {401, "<html>Unauthorized</html>", "authentication failed: status 401"},
      {500, R"({"message":""})", "authentication failed: status 500"},
      {200, R"({"accessToken":""})", "no access token in response"},
      {200, R"({"organisation":{}})", "no access token in response"},
      {200, "<html>ok</html>", "parsing login response: *"},
      {201, R"({"accessToken":["t"]})", "parsing login response: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_.Fault("login", c.status, c.body, 1);
    auto r = client_.Login("acme-corp", "9137");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->AccessToken, "t-1");
      continue;
    }
    ASSERT_FALSE(r);
    // Drops the '*' and compares the rest as a prefix, which leaves the details of the parse error
    // open.
    if (c.want.ends_with('*')) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    // 9137 occurs in none of the bodies above, so finding it would mean the client put the PIN
    // into its own message.
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("9137")));
  }
}

TEST_F(ClientTest, WrongPinIsRefusedWithTheServerMessage) {
  auto r = client_.Login("acme-corp", "1111");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authentication failed: Invalid organisation code or PIN");
}

TEST_F(ClientTest, TransportFailureIsWrapped) {
  int port;
  {
    // Starting and destroying a server yields a port that has just lost its listener, so the
    // connection fails without a hard-coded port number.
    testing::StandinServer gone;
    port = gone.port();
  }
  Client client(*http_, kRequestTimeout, "http://127.0.0.1:" + std::to_string(port) + "/api");
  auto r = client.Login("acme-corp", "4821");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("reaching server: "));
  // The added prefix must not hide the cause: callers can still test for kHttpTransport.
  EXPECT_TRUE(r.error().Is(platform::kHttpTransport));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("4821")));

  auto created = client.CreateAsset("tok", {});
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Message(), StartsWith("creating asset: "));
  // The lookups return the transport error itself.
  for (const Error& e :
       {client.CheckDevice("tok", "d").error(), client.FindCategory("tok", "desktop").error(),
        client.ListManufacturers("tok").error()}) {
    EXPECT_TRUE(e.Is(platform::kHttpTransport)) << e.Message();
    EXPECT_THAT(e.Message(), Not(StartsWith("reaching server")));
  }
}

// Follows an asset from creation to lookup: the id that CreateAsset returns must then be known to
// CheckDevice.
TEST_F(ClientTest, CreateAssetSendsOneElementArrayAndIsFoundAfterwards) {
  std::string token = login();
  AssetRequest req;
  req.Name = "desk-01";
  req.LifeCycleStage = "Procurement";
  req.Organisation = "64f1a0c2e4b0a1b2c3d40001";
  req.Category = "65c0a1000000000000000002";
  auto id = client_.CreateAsset(token, req);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->size(), 24u);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Entry 0 is the login, so the creation is entry 1.
  EXPECT_EQ(reqs[1]["path"], "/api/asset");
  EXPECT_EQ(reqs[1]["authorization"], "Bearer " + token);
  EXPECT_EQ(reqs[1]["content_type"], "application/json");
  // Fields left unset in req are missing from the body, not sent as empty strings.
  EXPECT_EQ(reqs[1]["body"],
            R"([{"name":"desk-01","lifeCycleStage":"Procurement",)"
            R"("organisation":"64f1a0c2e4b0a1b2c3d40001","category":"65c0a1000000000000000002"}])");

  auto known = client_.CheckDevice(token, *id);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_TRUE(*known);
}

TEST_F(ClientTest, CreateAssetReplies) {
  std::string token = login();
  // The values go by position, so adding or moving a field in AssetRequest would shift them.
  AssetRequest req{"desk-01", "", "", "Procurement", "64f1a0c2e4b0a1b2c3d40001", "", "", ""};
  struct Case {
    int status;
    std::string body, want;
  };
  // When the reply lists several assets the first id wins, here a-1. An empty array or an empty id
  // parses but gives no asset, while an object in place of the array is a parse error.
  const Case cases[] = {
      {200, R"([{"_id":"a-1"},{"_id":"a-2"}])", ""},
      {201, "[]", "no asset ID in response"},
      {201, R"([{"_id":""}])", "no asset ID in response"},
      {201, R"({"_id":"a-1"})", "parsing asset response: *"},
      {201, "created", "parsing asset response: *"},
      {400, R"({"message":"serial already in use"})",
       "asset creation failed: serial already in use"},
      {500, "Internal Server Error", "asset creation failed: status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_.Fault("asset", c.status, c.body, 1);
    auto r = client_.CreateAsset(token, req);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, "a-1");
      continue;
    }
    ASSERT_FALSE(r);
    if (c.want.ends_with('*')) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(token)));
  }
  // The stand-in's own validation comes back with its message.
  auto r = client_.CreateAsset(token, AssetRequest{});
  // The client does not check the name itself: the empty request reaches the server, whose refusal
  // comes back under the usual prefix.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "asset creation failed: name is required");
}

TEST_F(ClientTest, CheckDeviceAnswers) {
  std::string token = login();
  // An unknown device is a normal answer, a successful Result holding false, so the Result and its
  // value are checked separately.
  auto unknown = client_.CheckDevice(token, "65c0ffffffffffffffffffff");
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(server_.Requests()[1]["path"], "/api/asset/65c0ffffffffffffffffffff");

  auto refused = client_.CheckDevice("not-a-token", "65c0ffffffffffffffffffff");  // real 401
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTokenRefused));
  EXPECT_EQ(refused.error().Message(), "the server refused the access token");

  struct Case {
    int status;
    std::string want;  // "" for found
  };
  // The body is plain text that is not JSON, yet 200 still means found, so the status alone
  // decides. 403 counts as a refused token like the 401 above, and a redirect is reported as an
  // unexpected status.
  const Case cases[] = {{200, ""},
                        {403, "the server refused the access token"},
                        {500, "unexpected status 500"},
                        {302, "unexpected status 302"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Fault("device", c.status, "not read", 1, "text/plain");
    auto r = client_.CheckDevice(token, "d-1");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(r.error().Is(kTokenRefused), c.status == 403);
    }
  }
}

// Each id must reach the asset lookup whole and come back as not found. Left unescaped, "x?y=1"
// would turn into a query and "a/b" into two segments.
TEST_F(ClientTest, CheckDeviceKeepsTheIdentifierInOnePathSegment) {
  std::string token = login();
  // Unescaped, "../manufacturer" would be resolved to GET /api/manufacturer, which answers 200.
  for (std::string_view id : {"../manufacturer", "..", "x?y=1", "a/b"}) {
    SCOPED_TRACE(id);
    auto r = client_.CheckDevice(token, id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
  }
  for (const auto& req : server_.Requests()) EXPECT_NE(req["path"], "/api/manufacturer");
}

TEST_F(ClientTest, FindCategoryReturnsTheFirstMatch) {
  std::string token = login();
  auto c = client_.FindCategory(token, "laptop");
  ASSERT_TRUE(c) << c.error().Message();
  // There are two layers: the Result says whether the reply could be read, the optional whether a
  // category matched. "toaster" below gives a good Result with an empty optional.
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->ID, "65c0a1000000000000000003");
  EXPECT_THAT((*c)->Parent, ElementsAre("65c0a1000000000000000001"));
  EXPECT_EQ(server_.Requests()[1]["query"], "$text=laptop");
  EXPECT_EQ(server_.Requests()[1]["authorization"], "Bearer " + token);

  auto none = client_.FindCategory(token, "toaster");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The status is not examined: an error object without "docs" is simply no match.
  auto refused = client_.FindCategory("not-a-token", "desktop");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->has_value());

  // Unlike the JSON error object above, an HTML page cannot be parsed, so it is an error even with
  // status 200.
  server_.Fault("category", 200, "<html>maintenance</html>", 1, "text/html");
  auto broken = client_.FindCategory(token, "desktop");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(errc::kInvalidArgument)) << broken.error().Message();
}

TEST_F(ClientTest, ListManufacturersKeepsServerOrder) {
  std::string token = login();
  auto list = client_.ListManufacturers(token);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 10u);
  // Checking the first and last entries would catch a reversed list.
  EXPECT_EQ(list->front(), (Manufacturer{"65c0b2000000000000000001", "Dell Inc."}));
  EXPECT_EQ(list->back().Text, "QEMU");

  // The status is ignored here too: a 500 whose body holds an empty docs array gives an empty
  // list, not an error.
  server_.Fault("manufacturer", 500, R"({"docs":[]})", 1);
  auto empty = client_.ListManufacturers(token);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  server_.Fault("manufacturer", 200, R"({"docs":"none"})", 1);
  // A docs value of the wrong type is an error, whereas FindCategory above takes a missing docs as
  // no match.
  EXPECT_FALSE(client_.ListManufacturers(token));
}

#endif  // TARN_HAVE_TEST_SERVER

}  // namespace
}  // namespace tarn::api
