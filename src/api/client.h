// Client of the vendor's asset-management REST API: login with organisation code and PIN, device
// check, category and manufacturer lookup, asset creation. Every path hangs below one base URL,
// appended as plain text. A Client keeps no token, cache or retry policy: the access token is
// passed to each call and nothing is retried or logged here. The PIN and the token never appear
// in the errors it returns. Thread-safe as far as the HttpClient is (the platform's is).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "config/build.h"
#include "platform/http_client.h"

namespace tarn::api {

// The compiled-in API base URL (scheme, host and the "/api" prefix).
inline constexpr std::string_view BaseURL = config::BaseURL;

// The overall limit of each request that both callers (registration, the agent's device check)
// give their client.
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// CheckDevice's answer to 401 and 403: "the server refused the access token". Callers test for it
// with Is(kTokenRefused).
inline constexpr ErrorKind kTokenRefused{"the server refused the access token"};

class Client {
 public:
  // `http` must outlive the client. `timeout` limits each request as a whole. `base_url` must be
  // https, or plain http to a loopback host (the development stand-in): requests to any other
  // URL fail with kInvalidArgument before anything is sent, so the PIN and token never travel in
  // clear. `cancel` aborts a request in flight.
  Client(platform::HttpClient& http, std::chrono::milliseconds timeout,
         std::string base_url = std::string(BaseURL), CancelToken cancel = {});

  // POST /auth/login/tarn. Success needs status 200 or 201 and a non-empty access token.
  // Errors: "reaching server: <cause>", "parsing login response: <cause>", "no access token in
  // response", "authentication failed: <server message or "status N">".
  Result<LoginResponse> Login(std::string_view org_code, std::string_view pin);

  // GET /asset/<id>. true for 200, false for 404; 401 and 403 fail with kTokenRefused; any other
  // status fails with "unexpected status N"; transport failures come back unwrapped.
  Result<bool> CheckDevice(std::string_view token, std::string_view device_id);

  // GET /asset-category?$text=<text>. The first entry of the reply's "docs", or nullopt when it
  // is empty or missing; the status code is not examined. Transport and decoding failures come
  // back unwrapped.
  Result<std::optional<AssetCategory>> FindCategory(std::string_view token, std::string_view text);

  // GET /manufacturer. The reply's "docs" in server order; the status code is not examined.
  Result<std::vector<Manufacturer>> ListManufacturers(std::string_view token);

  // POST /asset with a one-element array. The first created "_id". Errors: "creating asset:
  // <cause>", "parsing asset response: <cause>", "no asset ID in response", "asset creation
  // failed: <server message or "status N">".
  Result<std::string> CreateAsset(std::string_view token, const AssetRequest& req);

 private:
  Result<platform::HttpResponse> send(std::string method, std::string_view path,
                                      std::string_view token, std::string body);

  platform::HttpClient& http_;
  std::chrono::milliseconds timeout_;
  std::string base_url_;
  CancelToken cancel_;
};

// Ok when `url` may carry credentials: https, or http to 127.0.0.0/8, "localhost" or [::1].
Status CheckBaseURL(std::string_view url);

}  // namespace tarn::api
