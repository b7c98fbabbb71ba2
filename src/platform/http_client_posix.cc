// The libcurl client. Each request runs on a private multi handle so that curl_multi_poll can be
// woken by the cancellation token; finished sessions (multi + easy handle, with their connection
// cache) go back to a small pool so consecutive requests reuse their connection.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/unique_handle.h"
#include "platform/http_client.h"
#include "platform/http_client_internal.h"

namespace tarn::platform {
namespace {

constexpr size_t kMaxPooledSessions = 4;

// libcurl's global setup must precede its other calls and run once, even when several clients are
// constructed concurrently.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either handle may be null here, because take() drops a half-built session when one of the two
  // inits fails.
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct SlistTraits {
  using Native = curl_slist*;
  static curl_slist* Invalid() { return nullptr; }
  static bool Valid(curl_slist* l) { return l != nullptr; }
  static void Close(curl_slist* l) { curl_slist_free_all(l); }
};

// Lives on Do's stack and reaches the callbacks through their user pointer. They run inside
// curl_multi_perform on the calling thread, so it needs no lock.
struct Transfer {
  HttpResponse resp;
  size_t max_body = 0;
  bool truncated = false;  // the body reached max_body and reading stopped on purpose
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  // The min keeps the subtraction from wrapping below zero. With max_body 10 and 8 bytes held, a
  // 5-byte chunk has room for 2: those are kept and the transfer stops. A chunk that fits exactly
  // is not truncation.
  size_t room = t->max_body - std::min(t->max_body, t->resp.body.size());
  if (n > room) {
    t->resp.body.append(data, room);
    t->truncated = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR, which Do turns back into success
  }
  t->resp.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  // A new status line starts a new header block (after "100 Continue" or a proxy's CONNECT).
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
  } else {
    internal::ParseHeaderLine(line, t->resp.headers);
  }
  // Returning any other count would make curl abort the transfer, so ignored lines are also
  // reported as consumed.
  return n;
}

// Prefers the detailed text from the error buffer over the generic one for the code. It is trimmed
// and its first letter lowered to read well after "GET url: ", so "Timeout was reached." becomes
// "timeout was reached".
std::string curlText(CURLcode code, const char* detail) {
  std::string text = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() { globalInit(); }

  // Borrows a session, configures its easy handle, drives the transfer on this thread and returns
  // the session to the pool only on success. On every failure the unique_ptr destroys the session
  // instead, so its connections are not reused.
  Result<HttpResponse> Do(const HttpRequest& req, const CancelToken& cancel) override {
    std::string what = req.method + " " + req.url;
    auto fail = [&](const ErrorKind& kind, std::string text) {
      return Fail(Error(kind, std::move(text)).Wrap(kHttpTransport, what));
    };
    if (cancel.Cancelled()) return fail(errc::kCancelled, "request cancelled");

    std::unique_ptr<Session> s = take();
    if (s == nullptr) return fail(errc::kUnavailable, "cannot create curl handle");
    CURL* e = s->easy;
    // Clears the previous request's options, including pointers to its Transfer, but keeps live
    // connections and caches.
    curl_easy_reset(e);

    Transfer t;
    t.max_body = req.max_body;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Another scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which is reported below as
    // kInvalidArgument.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which is unsuitable when several threads run
    // requests.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // curl reads 0 as no limit, so zero and negative timeouts become 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(
                                                 1, req.timeout.count())));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Tells curl to expect no body; changing only the method name would leave it waiting for
      // one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // This replaces only the method word; the POST options below still supply the body, as for
      // PUT or DELETE.
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method != "GET" && req.method != "HEAD") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // curl does not copy this buffer, so `req.body` must stay unchanged until the transfer ends.
      // The explicit size lets it contain NUL bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    UniqueHandle<SlistTraits> headers;
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
      if (AsciiLower(k) == "content-type") has_content_type = true;
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      // Appending returns the head of the same list, so ownership is released first; otherwise
      // Reset would free the list it is about to store.
      headers.Reset(curl_slist_append(headers.Release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip before large bodies, and no form content type unless
    // the caller chose one.
    headers.Reset(curl_slist_append(headers.Release(), "Expect:"));
    // A name with a colon and no value removes the header curl would add by itself.
    if (!has_content_type) headers.Reset(curl_slist_append(headers.Release(), "Content-Type:"));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.Get());

    CURLMcode mc = curl_multi_add_handle(s->multi, e);
    if (mc != CURLM_OK) return fail(errc::kUnavailable, curl_multi_strerror(mc));

    CURLcode result = CURLE_OK;
    bool done = false;
    bool cancelled = false;
    {
      CURLM* multi = s->multi;
      auto wakeUp = [multi] { curl_multi_wakeup(multi); };
      // The callback holds the raw multi handle, so this block ends the registration before the
      // session can be pooled or destroyed.
      CancelRegistration wake(cancel, wakeUp);
      while (!done) {
        // Checked before each round of work. A wakeup sent between this check and the poll is not
        // lost: it makes the next poll return at once.
        if (cancel.Cancelled()) {
          cancelled = true;
          break;
        }
        int running = 0;
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) break;
        int left = 0;
        // Messages are drained before `running` is tested, because a finished transfer brings that
        // count to zero and its result is available only here.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            done = true;
          }
        }
        if (done || running == 0) break;
        // curl shortens the wait to its own next timer; the cancellation wakes it.
        mc = curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
        if (mc != CURLM_OK) break;
      }
    }
    // Detaches the easy handle so that the next request can add it again; the connection cache
    // stays with the multi handle.
    curl_multi_remove_handle(s->multi, e);
    // The list is freed when Do returns, while the easy handle may live on in the pool.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);

    if (cancelled) return fail(errc::kCancelled, "request cancelled");
    if (mc != CURLM_OK) return fail(errc::kUnavailable, curl_multi_strerror(mc));
    if (!done) return fail(errc::kUnavailable, "transfer ended without a result");
    // Only the deliberate stop in onBody counts as success; a write error without the flag remains
    // a failure.
    if (result == CURLE_WRITE_ERROR && t.truncated) result = CURLE_OK;
    if (result != CURLE_OK) {
      const ErrorKind& kind = (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)
                                  ? errc::kInvalidArgument
                                  : errc::kUnavailable;
      return fail(kind, curlText(result, errbuf));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    // Must follow the last use of `e`, since another thread may take the session as soon as it is
    // pooled.
    give(std::move(s));
    return std::move(t.resp);
  }

 private:
  // Takes the most recently returned session, or builds one outside the lock so that handle
  // creation does not block other requests. Returns null when either handle cannot be created.
  std::unique_ptr<Session> take() {
    {
      std::lock_guard lock(mu_);
      if (!pool_.empty()) {
        auto s = std::move(pool_.back());
        pool_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  void give(std::unique_ptr<Session> s) {
    std::lock_guard lock(mu_);
    // With 4 sessions already pooled, a further one is destroyed on return, closing its
    // connections.
    if (pool_.size() < kMaxPooledSessions) pool_.push_back(std::move(s));
  }

  // Guards pool_ alone. A session in use has been moved out of the pool and belongs to one Do
  // call, so it needs no lock.
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> pool_;
};

}  // namespace

std::unique_ptr<HttpClient> MakeHttpClient() { return std::make_unique<CurlClient>(); }

}  // namespace tarn::platform
