/*
 * Sends requests to the vendor API and turns the replies into typed results or errors. Each public
 * method goes through send, which checks the base URL and the token before anything leaves, then
 * judges the status or decodes the body itself. The client keeps no session: the token from Login
 * goes back to the caller, who passes it to later calls. It holds the HTTP client by reference, so
 * that object must outlive it.
 */
#include "api/client.h"

#include <utility>

#include "base/format.h"

namespace tarn::api {

namespace {

// Other 2xx codes such as 204 count as failures, since the callers go on to read a body.
bool ok2xx(int status) { return status == 200 || status == 201; }

std::string statusText(int status) { return "status " + std::to_string(status); }

// The host of an absolute URL, lower-cased, without user info, port or IPv6 brackets.
std::string urlHost(std::string_view rest) {
  // The argument starts after the scheme. The path is cut off first, so an '@' or ':' inside it
  // cannot shift the host; "localhost@other/x" gives "other".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so three characters are taken: "::1".
    // Without a closing bracket the whole rest is used.
    return AsciiLower(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return AsciiLower(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  // The bound includes size() so that a trailing dot yields an empty last part, which is rejected.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view p = host.substr(i, dot == std::string_view::npos ? dot : dot - i);
    // The length and digit tests come before stoi, which therefore sees one to three digits and
    // cannot throw. They also reject names that merely begin with "127.".
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(p)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// A path segment with everything but unreserved characters percent-encoded, so a stored
// identifier cannot step into another path or add a query.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // An unsigned byte keeps c >> 4 within 0 to 15 for values above 0x7F. A slash, 0x2F, becomes
  // "%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // Dots pass the loop unchanged, but a segment of just "." or ".." has a meaning of its own in a
  // path.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

}  // namespace

Status CheckBaseURL(std::string_view url) {
  std::string lower = AsciiLower(url);
  if (lower.starts_with("https://")) return Ok();
  if (lower.starts_with("http://") && isLoopbackHost(urlHost(url.substr(7)))) return Ok();
  return Fail(errc::kInvalidArgument,
              "server url " + Quote(url) + " is not https (plain http is for loopback only)");
}

Client::Client(platform::HttpClient& http, std::chrono::milliseconds timeout, std::string base_url,
               CancelToken cancel)
    : http_(http), timeout_(timeout), base_url_(std::move(base_url)), cancel_(std::move(cancel)) {}

Result<platform::HttpResponse> Client::send(std::string method, std::string_view path,
                                            std::string_view token, std::string body) {
  if (auto st = CheckBaseURL(base_url_); !st) return Fail(st.error());
  platform::HttpRequest req;
  req.method = std::move(method);
  // Plain joining: the path must begin with a slash and have its segments escaped already.
  req.url = base_url_ + std::string(path);
  req.timeout = timeout_;
  if (!token.empty()) {
    // A control byte would let a stored token add headers of its own.
    for (unsigned char c : token) {
      if (c < 0x20 || c == 0x7f) {
        return Fail(errc::kInvalidArgument, "access token contains control characters");
      }
    }
    req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }
  // Reads req.method because the parameter was moved from above.
  if (req.method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return http_.Do(req, cancel_);
}

Result<LoginResponse> Client::Login(std::string_view org_code, std::string_view pin) {
  auto resp = send("POST", "/auth/login/tarn", {}, EncodeLoginRequest(org_code, pin));
  if (!resp) return Fail(resp.error().Wrap("reaching server"));
  if (!ok2xx(resp->status)) {
    std::string msg = DecodeErrorMessage(resp->body);
    if (msg.empty()) msg = statusText(resp->status);
    return Fail("authentication failed: " + msg);
  }
  auto login = DecodeLoginResponse(resp->body);
  if (!login) return Fail(login.error().Wrap("parsing login response"));
  if (login->AccessToken.empty()) return Fail("no access token in response");
  return login;
}

// A 404 is a valid answer, not an error. A refused token gets its own code, by which confirmServer
// tells a final refusal from a failure worth retrying.
Result<bool> Client::CheckDevice(std::string_view token, std::string_view device_id) {
  auto resp = send("GET", "/asset/" + escapeSegment(device_id), token, {});
  if (!resp) return Fail(resp.error());
  switch (resp->status) {
    case 200:
      return true;
    case 404:
      return false;
    case 401:
    case 403:
      return Fail(Error(kTokenRefused, std::string(kTokenRefused.name)));
    default:
      return Fail("unexpected status " + std::to_string(resp->status));
  }
}

Result<std::optional<AssetCategory>> Client::FindCategory(std::string_view token,
                                                          std::string_view text) {
  auto resp = send("GET", "/asset-category?$text=" + std::string(text), token, {});
  if (!resp) return Fail(resp.error());
  auto list = DecodeCategorySearch(resp->body);
  if (!list) return Fail(list.error());
  // No match is a success holding an empty optional; with several matches the first one is taken.
  if (list->empty()) return std::optional<AssetCategory>();
  return std::optional<AssetCategory>(std::move(list->front()));
}

Result<std::vector<Manufacturer>> Client::ListManufacturers(std::string_view token) {
  auto resp = send("GET", "/manufacturer", token, {});
  if (!resp) return Fail(resp.error());
  return DecodeManufacturerList(resp->body);
}

Result<std::string> Client::CreateAsset(std::string_view token, const AssetRequest& req) {
  // The request body is a JSON array, here with a single asset, and the reply is read as a list of
  // IDs whose first entry belongs to it.
  std::string body = "[";
  body += EncodeAssetRequest(req);
  body += ']';
  auto resp = send("POST", "/asset", token, std::move(body));
  if (!resp) return Fail(resp.error().Wrap("creating asset"));
  if (!ok2xx(resp->status)) {
    std::string msg = DecodeErrorMessage(resp->body);
    if (msg.empty()) msg = statusText(resp->status);
    return Fail("asset creation failed: " + msg);
  }
  auto ids = DecodeAssetsCreated(resp->body);
  if (!ids) return Fail(ids.error().Wrap("parsing asset response"));
  // The empty test must come first, as front() on an empty list is undefined.
  if (ids->empty() || ids->front().empty()) return Fail("no asset ID in response");
  return std::move(ids->front());
}

}  // namespace tarn::api
