/*
 * Pins the JSON that is sent to the vendor API and the way its replies are read, using literal
 * strings and no server. Encoders are compared as whole text, so the order of members and the
 * omission of empty ones count. Decoders accept absent members as empty values but reject members
 * of the wrong type with an error. The last test covers the rule for which base URLs the client
 * may use.
 */
#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"

namespace tarn::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The PIN travels as a JSON string, so the leading zeros of 0042 survive.
TEST(EncodeLoginRequest, ExactlyTwoMembersInOrder) {
  EXPECT_EQ(EncodeLoginRequest("acme-corp", "0042"),
            R"({"organization_id":"acme-corp","pin_code":"0042"})");
  // Codes are sent unchanged, escaped only as JSON requires.
  EXPECT_EQ(EncodeLoginRequest("a\"b<", ""), R"({"organization_id":"a\"b\u003c","pin_code":""})");
}

TEST(EncodeAssetRequest, OmitsOnlyTheOptionalEmptyMembers) {
  // Name, lifeCycleStage and organisation are written even when empty; the other five members
  // disappear.
  EXPECT_EQ(EncodeAssetRequest({}), R"({"name":"","lifeCycleStage":"","organisation":""})");
  AssetRequest full{"pc-1", "desc", "SN1", "Procurement", "org", "cat", "sub", "mfr"};
  EXPECT_EQ(EncodeAssetRequest(full),
            R"({"name":"pc-1","description":"desc","serial":"SN1","lifeCycleStage":"Procurement",)"
            R"("organisation":"org","category":"cat","subCategory":"sub","manufacturer":"mfr"})");
  // Leaves gaps between filled members, which shows that dropping one neither shifts its
  // neighbours nor leaves a stray comma.
  AssetRequest some{"pc-1", "", "SN1", "Procurement", "org", "", "sub", ""};
  EXPECT_EQ(EncodeAssetRequest(some),
            R"({"name":"pc-1","serial":"SN1","lifeCycleStage":"Procurement","organisation":"org",)"
            R"("subCategory":"sub"})");
}

TEST(DecodeLoginResponse, ReadsTokenAndOrganisation) {
  auto r = DecodeLoginResponse(
      R"({"accessToken":"t1","extra":[1],"organisation":{"_id":"o1","name":"Acme","code":"acme"}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (LoginResponse{"t1", {"o1", "Acme", "acme"}}));

  // A null organisation reads like an absent one: the token is kept and the organisation stays
  // empty.
  auto partial = DecodeLoginResponse(R"({"accessToken":"t1","organisation":null})");
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(*partial, (LoginResponse{"t1", {}}));
}

TEST(DecodeLoginResponse, RejectsWrongShapesWithoutQuotingTheBody) {
  // Covers a cut-off object, a number as token, an array at the top, a wrong type one level down,
  // an empty body and plain text.
  for (std::string_view body :
       {R"({"accessToken":"secret-token-1")", R"({"accessToken":7})", R"(["secret-token-1"])",
        R"({"accessToken":"secret-token-1","organisation":{"_id":5}})", "", "secret-token-1"}) {
    SCOPED_TRACE(body);
    auto r = DecodeLoginResponse(body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errc::kInvalidArgument));
    // A reply may carry a live token, so the error must not repeat any of the text it failed on.
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret")));
  }
}

TEST(DecodeLists, MissingDocsIsEmptyAndParentsAreKept) {
  // An object without docs is an empty list, not a failure, even when the server put an error
  // message in it.
  auto none = DecodeCategorySearch(R"({"message":"internal error"})");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto cats = DecodeCategorySearch(
      R"({"docs":[{"_id":"c1","name":"Desktop","key":"desktop","parent":["p1","p2"]},{"_id":"c2"}]})");
  ASSERT_TRUE(cats) << cats.error().Message();
  EXPECT_THAT(*cats, ElementsAre(AssetCategory{"c1", "Desktop", "desktop", {"p1", "p2"}},
                                 AssetCategory{"c2", "", "", {}}));

  auto mfrs = DecodeManufacturerList(R"({"docs":[{"_id":"m2","text":"LENOVO"},{"_id":"m1"}]})");
  ASSERT_TRUE(mfrs) << mfrs.error().Message();
  EXPECT_THAT(*mfrs, ElementsAre(Manufacturer{"m2", "LENOVO"}, Manufacturer{"m1", ""}));

  // Docs may be absent, but if present it must be an array of objects, and parent must be an array
  // too: the lone string "p1" isn't taken as a list of one.
  for (std::string_view body :
       {"<html>", R"({"docs":{}})", R"({"docs":[1]})", "[]", R"({"docs":[{"parent":"p1"}]})"}) {
    SCOPED_TRACE(body);
    auto r = DecodeCategorySearch(body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errc::kInvalidArgument));
  }
}

TEST(DecodeAssetsCreated, ReadsEveryId) {
  auto ids = DecodeAssetsCreated(R"([{"_id":"a1","name":"x"},{}])");
  ASSERT_TRUE(ids) << ids.error().Message();
  // An element without an _id keeps its place as an empty string, so positions in the result still
  // match the reply.
  EXPECT_THAT(*ids, ElementsAre("a1", ""));
  auto empty = DecodeAssetsCreated("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (std::string_view body : {R"({"_id":"a1"})", "[1]", "nope"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeAssetsCreated(body));
  }
}

// There is no error path here: a body that isn't JSON, or has no usable message, gives an empty
// string and leaves the caller to fall back on something else.
TEST(DecodeErrorMessage, OnlyAStringMessageCounts) {
  struct Case {
    std::string_view body, want;
  };
  const Case cases[] = {{R"({"message":"Invalid PIN"})", "Invalid PIN"},
                        {R"({"message":5})", ""},
                        {R"({"error":"x"})", ""},
                        {R"(["message"])", ""},
                        {"Bad Gateway", ""},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeErrorMessage(c.body), c.want);
  }
}

TEST(CheckBaseURL, HttpsOrLoopbackOnly) {
  // Scheme and host are compared without regard to case, and the whole 127.x.x.x range counts as
  // loopback, not just 127.0.0.1.
  for (std::string_view url :
       {"https://api.tarn.example/api", "HTTPS://x", "http://127.0.0.1:8787/api",
        "http://127.10.0.1/api", "http://localhost/api", "http://LOCALHOST:1/api",
        "http://[::1]:8080/api"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(CheckBaseURL(url));
  }
  // Plain http needs the complete host to be loopback. A prefix such as 127.0.0.1.evil.example
  // isn't enough, 256 is no valid octet, and text before an @ is user information, not the host.
  for (std::string_view url :
       {"http://api.tarn.example/api", "http://127.0.0.1.evil.example/api",
        "http://localhost.evil.example/api", "http://10.0.0.1/api", "http://127.0.0.256/",
        "http://127.0.0.1@evil.example/api", "ftp://127.0.0.1/", "127.0.0.1/api", ""}) {
    SCOPED_TRACE(url);
    auto st = CheckBaseURL(url);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errc::kInvalidArgument));
  }
}

}  // namespace
}  // namespace tarn::api
