// Sender: posts one batch of encoded documents to the ingest endpoint as a gzip-compressed NDJSON
// body and classifies the answer, so the pipeline knows whether to commit, split, discard or
// retry the batch. A Sender holds no state between calls; Send may run on several tasks at once
// as long as `Token` and `Client` allow it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_client.h"

namespace tarn::telemetry {

// Bytes of the response body read (and discarded) at most.
inline constexpr size_t kMaxResponseBody = 1048576;

enum class SendKind {
  kOk,            // 2xx
  kRetry,         // compression failed, no response (network, TLS, time-out, cancellation), an
                  // endpoint whose scheme is not http or https, or
                  // any status not listed here
  kRejected,      // 400, or the request could not be built: the batch is discarded
  kTooLarge,      // 413
  kUnauthorized,  // 401 or 403
};

struct SendResult {
  SendKind kind = SendKind::kOk;
  int status = 0;  // the HTTP status, 0 when no response was received
  // The server's "Retry-After" on a kRetry status; zero when not given (may be negative for a
  // date in the past).
  std::chrono::nanoseconds retryAfter{0};
  std::optional<Error> err;  // absent exactly for kOk
};

class Sender {
 public:
  // Full URL of the ingest endpoint: BaseURL + "/tarn-ingest" in the agent.
  std::string Endpoint;
  // The current access token; called once per request.
  std::function<std::string()> Token;
  std::string AgentVersion;
  // The client to send with; when null each request uses a new platform client. Not owned: it
  // must outlive every Send.
  platform::HttpClient* Client = nullptr;
  // Overall limit of one request: connect, send and receive.
  std::chrono::milliseconds Timeout{60000};

  // Sends `ndjson` (complete lines, each followed by a line feed) as one POST with the headers, in
  // this order: "Content-Type: application/x-ndjson", "Content-Encoding: gzip",
  // "Authorization: Bearer <Token()>", "X-Tarn-Agent-Version", "X-Tarn-Schema: 1". Cancelling
  // `cancel` aborts the request (kind kRetry).
  SendResult Send(const CancelToken& cancel, std::string_view ndjson) const;
};

// A gzip stream of `data` at level 6 (zlib's default), compressed in one call. Fails only when
// the compressor does.
Result<std::string> Gzip(std::string_view data);
// The same into `out`, replacing its content and reusing its capacity.
Status GzipInto(std::string_view data, std::string& out);

// The delay a "Retry-After" value asks for, seen at `now`: a non-negative decimal integer is that
// many seconds; an HTTP date (IMF-fixdate, RFC 850 or asctime form) gives the time from `now` to
// it, which may be zero or negative; anything else, "" included, gives zero.
std::chrono::nanoseconds parseRetryAfter(std::string_view text,
                                         std::chrono::system_clock::time_point now);

}  // namespace tarn::telemetry
