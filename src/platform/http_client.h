// The HTTP client seam: libcurl on POSIX, WinHTTP on Windows. One request at a time per call;
// implementations are thread-safe (concurrent Do calls are fine). TLS peer verification is always
// on with the platform's trust store; proxies follow the platform's defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tarn::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout{60000};  // overall limit: connect, send and receive
  size_t max_body = 1 << 20;                 // at most this many body bytes are kept
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // truncated to HttpRequest::max_body

  // The first header named `name` (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
};

// Every error from Do carries kHttpTransport, and also errc::kCancelled when the token fired,
// errc::kUnavailable for transport failures (refused, reset, timed out, TLS verification failed)
// or errc::kInvalidArgument for a request that cannot be made (malformed URL, unknown scheme).
// Any HTTP status, including 4xx and 5xx, is a response, not an error.
inline constexpr ErrorKind kHttpTransport{"http transport"};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `req` and waits for the response headers and at most `req.max_body` bytes of its body
  // (the rest is not read). Redirects are not followed: a 3xx is returned as it is. Cancelling
  // `cancel` aborts a request in flight promptly, in any phase. Messages read
  // "POST http://host/path: <cause>".
  virtual Result<HttpResponse> Do(const HttpRequest& req, const CancelToken& cancel) = 0;
};

// The platform's client. Connections may be kept and reused between calls of one client.
std::unique_ptr<HttpClient> MakeHttpClient();

}  // namespace tarn::platform
