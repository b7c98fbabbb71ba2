// The WinHTTP client. The session runs in asynchronous mode so that every step can be abandoned:
// Do issues one step at a time and waits for its completion, the cancellation token or the
// deadline. On cancellation or time-out it closes the request handle and returns at once; the
// per-request state (buffers included) is shared with the status callback and freed when WinHTTP
// reports the handle closed, so a late completion never touches freed memory.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/unique_handle.h"
#include "base/cancel.h"
#include "platform/http_client.h"
#include "platform/http_client_internal.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// WinHttpOpen, WinHttpConnect and WinHttpOpenRequest all report failure with a null handle, so
// null serves as the empty value.
struct InternetTraits {
  using Native = HINTERNET;
  static HINTERNET Invalid() { return nullptr; }
  static bool Valid(HINTERNET h) { return h != nullptr; }
  static void Close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using UniqueInternet = UniqueHandle<InternetTraits>;

// CreateEventW fails with null, not with INVALID_HANDLE_VALUE, so null is the empty value here
// too.
struct EventTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  static bool Valid(HANDLE h) { return h != nullptr; }
  static void Close(HANDLE h) { CloseHandle(h); }
};

// What one request shares with the status callback.
struct RequestState {
  // Auto-reset: each completion releases one wait, and the event is clear again before the next
  // step is issued.
  UniqueHandle<EventTraits> done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::string body;            // the request body; must outlive the send
  std::vector<char> buf;       // the read buffer; must outlive a pending read
  // Zero means no error. Once set it stays set, so the first failure ends the request.
  std::atomic<DWORD> error{0};  // set by WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  // The certificate failure bits come in a callback of their own; await adds them to the error
  // text.
  std::atomic<DWORD> secure_flags{0};
  std::atomic<DWORD> count{0};  // bytes available or read
};

// The context value handed to WinHTTP: freed when the request handle is closed.
using StateRef = std::shared_ptr<RequestState>;

// May run on a WinHTTP thread while Do is waiting, hence the atomics. Each completion stores its
// result first and signals `done` last, so await finds the values in place once its wait returns.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<StateRef*>(context);
  // The session and connection handles are given no context, so their notifications arrive with
  // zero here.
  if (ref == nullptr) return;
  RequestState& st = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      SetEvent(st.done.Get());
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      // Here `info` points to the byte count, while a completed read passes its count in `length`.
      st.count = *static_cast<DWORD*>(info);
      SetEvent(st.done.Get());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      st.count = length;
      SetEvent(st.done.Get());
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Does not signal `done`: the failed step is also reported as a request error, and that
      // wakes the wait.
      st.secure_flags = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD err = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      // A zero code would look like success to await, so it is replaced by a real error.
      st.error = err == 0 ? ERROR_WINHTTP_INTERNAL_ERROR : err;
      SetEvent(st.done.Get());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // This is the last notification for the handle. The delete drops only the callback's
      // reference; the state lives on while Do still holds its own.
      delete ref;
      break;
    default:
      break;
  }
}

// Gives the common failures a fixed wording. For other codes it searches the message table of
// winhttp.dll, then the system's, and falls back to the bare number when neither has a text.
std::string winHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "tls certificate verification failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "operation cancelled";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function allocates the text itself and stores its address in `buf`,
  // hence the cast and the LocalFree. IGNORE_INSERTS is needed because no arguments are passed for
  // placeholders such as %1.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // System messages are sentences with a line end: "Access is denied.\r\n" loses its last three
  // characters here and its capital below, giving "access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "winhttp error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient() {
    session_.Reset(WinHttpOpen(L"tarn", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {  // before Windows 8.1: the proxy configured for WinHTTP
      session_.Reset(WinHttpOpen(L"tarn", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (session_) {
      // Must come before any connection or request is created, because a new handle inherits the
      // callback of its parent. The HANDLES flag is what delivers HANDLE_CLOSING, without which
      // onStatus would not free the request state.
      WinHttpSetStatusCallback(session_.Get(), onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0);
    }
  }

  // Uses a fresh connection and request handle for each call and shares only the session. Any
  // status the server answers with, 404 or 500 included, is a successful result; an error means
  // that the exchange itself failed.
  Result<HttpResponse> Do(const HttpRequest& req, const CancelToken& cancel) override {
    std::string what = req.method + " " + req.url;
    auto fail = [&](const ErrorKind& kind, std::string text) {
      return Fail(Error(kind, std::move(text)).Wrap(kHttpTransport, what));
    };
    if (!session_) return fail(errc::kUnavailable, "winhttp session could not be opened");
    if (cancel.Cancelled()) return fail(errc::kCancelled, "request cancelled");
    // Set by the token's callback: one wait covers the step's completion, the cancellation and
    // the deadline.
    UniqueHandle<EventTraits> cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancelled) return fail(errc::kUnavailable, winHttpText(GetLastError()));
    HANDLE cancelledEvent = cancelled.Get();
    auto onCancel = [cancelledEvent] { SetEvent(cancelledEvent); };
    // Declared after `cancelled`, so it is destroyed before the event that its callback signals is
    // closed.
    CancelRegistration cancelReg(cancel, onCancel);
    // One deadline spans all steps, so a server that trickles its body in small pieces cannot
    // stretch the request beyond it.
    auto deadline = std::chrono::steady_clock::now() + req.timeout;

    std::wstring wurl = Widen(req.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // A length of -1 with a null pointer asks for a pointer into `wurl` instead of a copy. The
    // parts are not NUL-terminated, so they are copied below by length, and `wurl` must stay
    // unchanged until then.
    uc.dwSchemeLength = static_cast<DWORD>(-1);
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc) ||
        (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)) {
      return fail(errc::kInvalidArgument, "malformed or unsupported url");
    }
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    // The query is reported apart from the path: "/a" and "?x=1" are joined again as "/a?x=1".
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    UniqueInternet connect(WinHttpConnect(session_.Get(), host.c_str(), uc.nPort, 0));
    if (!connect) return fail(errc::kUnavailable, winHttpText(GetLastError()));
    std::wstring method = Widen(req.method);
    HINTERNET request = WinHttpOpenRequest(
        connect.Get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return fail(errc::kUnavailable, winHttpText(GetLastError()));

    auto state = std::make_shared<RequestState>();
    // A second reference, on the heap, keeps the state alive after Do has returned and until the
    // handle reports that it is closed.
    auto* ref = new StateRef(state);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      DWORD err = GetLastError();
      WinHttpCloseHandle(request);
      // The context was not installed, so the callback sees zero for this handle and will not free
      // `ref`.
      delete ref;
      return fail(errc::kUnavailable, winHttpText(err));
    }
    // From here on the callback owns `ref`; closing the request handle frees it.
    struct Closer {
      // Declared after `connect`, so on every return below the request is closed before its
      // connection. Closing it also abandons a step that is still pending.
      HINTERNET h;
      ~Closer() { WinHttpCloseHandle(h); }
    } closer{request};

    // A 3xx answer goes back to the caller as it is instead of being followed.
    DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof(redirects));
    // WinHTTP takes an int and reads 0 as no limit, so a time-out of 0 becomes 1 ms. These limits
    // apply to each phase separately; the deadline in await bounds the whole request.
    int limit = static_cast<int>(std::clamp<int64_t>(req.timeout.count(), 1, INT32_MAX));
    WinHttpSetTimeouts(request, limit, limit, limit, limit);

    // Waits for the step just issued. On failure the caller returns, which closes the request.
    auto await = [&](const char* step) -> Status {
      // This value stands when the deadline has already passed: there is no wait, and the step
      // counts as timed out.
      DWORD r = WAIT_TIMEOUT;
      const auto now = std::chrono::steady_clock::now();
      if (now < deadline) {
        HANDLE handles[2] = {state->done.Get(), cancelledEvent};
        // Rounded up, so that 0.3 ms left gives a wait of 1 ms and not a mere poll. The clamp
        // stops below INFINITE, which would wait without end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        r = WaitForMultipleObjects(2, handles, FALSE,
                                   static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1)));
      }
      // Tested before the wait result, so a cancellation wins over a time-out or a completion that
      // happens at the same moment.
      if (cancel.Cancelled()) return Fail(errc::kCancelled, "request cancelled");
      if (r == WAIT_TIMEOUT) return Fail(errc::kUnavailable, "the operation timed out");
      if (r != WAIT_OBJECT_0) return Fail(Win32Error(step, GetLastError()));
      // `done` is signalled for success and failure alike; only the stored code tells them apart.
      DWORD err = state->error.load();
      if (err != 0) {
        std::string text = winHttpText(err);
        if (err == ERROR_WINHTTP_SECURE_FAILURE && state->secure_flags != 0) {
          text += " (flags " + std::to_string(state->secure_flags.load()) + ")";
        }
        return Fail(errc::kUnavailable, text);
      }
      return Ok();
    };
    auto stepFailed = [&](const Status& st) {
      return Fail(st.error().Wrap(kHttpTransport, what));
    };

    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += Widen(k) + L": " + Widen(v) + L"\r\n";
    // An abandoned send may still read its data after Do has returned and `req` is gone, so it is
    // given the state's own copy.
    state->body = req.body;
    DWORD size = static_cast<DWORD>(state->body.size());
    // In asynchronous mode a true result only means that the step has started; its outcome comes
    // through await. A false result is a failure at once, with no completion to wait for.
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(-1),
                            size == 0 ? WINHTTP_NO_REQUEST_DATA : state->body.data(), size, size,
                            0)) {
      return fail(errc::kUnavailable, winHttpText(GetLastError()));
    }
    if (auto st = await("sending request"); !st) return stepFailed(st);
    if (!WinHttpReceiveResponse(request, nullptr)) {
      return fail(errc::kUnavailable, winHttpText(GetLastError()));
    }
    if (auto st = await("receiving response"); !st) return stepFailed(st);

    HttpResponse resp;
    DWORD status = 0, len = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX)) {
      return fail(errc::kUnavailable, winHttpText(GetLastError()));
    }
    resp.status = static_cast<int>(status);
    len = 0;
    // Called without a buffer, this is expected to fail and to leave the needed size in `len`, in
    // bytes.
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &len, WINHTTP_NO_HEADER_INDEX);
    if (len > 0) {
      std::wstring raw(len / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &len,
                              WINHTTP_NO_HEADER_INDEX)) {
        // On success `len` is the size in bytes without the terminator, so this cuts off the spare
        // characters.
        raw.resize(len / sizeof(wchar_t));
        std::string text = Narrow(raw);
        size_t pos = text.find("\r\n");  // skip the status line
        // `pos` is the line end before the next header. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it
        // starts at 15, `end` is 21, and the line is the 4 characters from 17. The next round
        // passes the empty closing line, and then 23 + 2 equals the size, 25, and the loop ends.
        while (pos != std::string::npos && pos + 2 < text.size()) {
          size_t end = text.find("\r\n", pos + 2);
          internal::ParseHeaderLine(
              std::string_view(text).substr(pos + 2, end == std::string::npos
                                                         ? std::string::npos
                                                         : end - pos - 2),
              resp.headers);
          pos = end;
        }
      }
    }

    // Reaching `max_body` ends the loop with what has been read; a cap of 0 reads no body at all.
    while (resp.body.size() < req.max_body) {
      if (!WinHttpQueryDataAvailable(request, nullptr)) {
        return fail(errc::kUnavailable, winHttpText(GetLastError()));
      }
      if (auto st = await("reading response"); !st) return stepFailed(st);
      DWORD avail = state->count;
      // Zero bytes available marks the end of the body.
      if (avail == 0) break;
      // With 8192 bytes available, a cap of 10000 and 8192 already read, this asks for 1808. The 1
      // MiB limit bounds the buffer.
      DWORD want = static_cast<DWORD>(
          std::min<size_t>({avail, req.max_body - resp.body.size(), size_t{1} << 20}));
      // Resizing may move the buffer, which is allowed only because await has seen the previous
      // read finish.
      state->buf.resize(want);
      if (!WinHttpReadData(request, state->buf.data(), want, nullptr)) {
        return fail(errc::kUnavailable, winHttpText(GetLastError()));
      }
      if (auto st = await("reading response"); !st) return stepFailed(st);
      // The same field now holds the bytes actually read, which may be fewer than `want`.
      DWORD got = state->count;
      if (got == 0) break;
      resp.body.append(state->buf.data(), got);
    }
    return resp;
  }

 private:
  UniqueInternet session_;
};

}  // namespace

// Returns a client even if no session could be opened; each Do then fails with kUnavailable.
std::unique_ptr<HttpClient> MakeHttpClient() { return std::make_unique<WinHttpClient>(); }

}  // namespace tarn::platform
