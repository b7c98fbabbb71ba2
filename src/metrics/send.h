// Posting the legacy payload to the metrics endpoint (base URL + "/tarn-metrics") with the
// device's access token. Thread-safe when the client is.
#pragma once

#include <chrono>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "metrics/payload.h"
#include "platform/http_client.h"

namespace tarn::metrics {

inline constexpr std::chrono::seconds kSendLimit{30};

// POSTs the payload as JSON with "Content-Type: application/json" and "Authorization: Bearer
// <token>", within `limit`. Errors: "marshalling payload: ...", "creating request: ..." (a URL
// the client cannot use), "sending metrics: ..." (transport, time limit, cancellation), "metrics
// endpoint returned <status>" for any status outside 200-299.
Status Send(const Payload& payload, const std::string& accessToken, const std::string& baseURL,
            platform::HttpClient& client, const CancelToken& cancel,
            std::chrono::milliseconds limit = kSendLimit);

}  // namespace tarn::metrics
