/*
 * Encodes a payload, posts it once and gives each stage that can fail its own error text. The
 * first failure ends the call, so nothing is sent when encoding fails. No failure is retried here.
 */
#include "metrics/send.h"


namespace tarn::metrics {

Status Send(const Payload& payload, const std::string& accessToken, const std::string& baseURL,
            platform::HttpClient& client, const CancelToken& cancel,
            std::chrono::milliseconds limit) {
  auto body = EncodePayload(payload);
  if (!body) return Fail(body.error().Wrap("marshalling payload"));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = baseURL + "/tarn-metrics";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + accessToken}};
  req.body = std::move(*body);
  req.timeout = limit;
  req.max_body = 0;  // the answer's body is not read

  auto resp = client.Do(req, cancel);
  if (!resp) {
    if (resp.error().Is(errc::kInvalidArgument)) return Fail(resp.error().Wrap("creating request"));
    return Fail(resp.error().Wrap("sending metrics"));
  }
  // A redirect status that gets this far, such as 302, counts as a failure too.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(errc::kUnavailable, "metrics endpoint returned " + std::to_string(resp->status));
  }
  return Ok();
}

}  // namespace tarn::metrics
