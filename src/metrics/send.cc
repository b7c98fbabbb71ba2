#include "metrics/send.h"

#include <atomic>
#include <stop_token>
#include <thread>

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

  // The client stops on a std::stop_token; the loop's token is polled into one.
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if (!cancel.SleepFor(std::chrono::milliseconds(50))) {
        stop.request_stop();
        return;
      }
    }
  });
  auto resp = client.Do(req, stop.get_token());
  done.store(true);
  watcher.join();
  if (!resp) {
    if (resp.error().Is(errc::kInvalidArgument)) return Fail(resp.error().Wrap("creating request"));
    return Fail(resp.error().Wrap("sending metrics"));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(errc::kUnavailable, "metrics endpoint returned " + std::to_string(resp->status));
  }
  return Ok();
}

}  // namespace tarn::metrics
