#include "telemetry/sender.h"

#include <zlib.h>

#if TARN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "platform/per_thread.h"

namespace tarn::telemetry {

namespace {

// zlib's default level, which the ingest format was defined with.
constexpr int kGzipLevel = 6;

// Names the per-thread buffer of compressed request bodies.
struct SendBodyTag;

#if TARN_HAVE_LIBDEFLATE
// One compressor per thread, made on first use and kept: it holds about half a megabyte of tables
// that would otherwise be set up for every batch.
struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kGzipLevel);
  ~Compressor() { libdeflate_free_compressor(c); }
};
#endif

}  // namespace

Status GzipInto(std::string_view data, std::string& out) {
#if TARN_HAVE_LIBDEFLATE
  Compressor& z = platform::PerThread<Compressor>();
  if (z.c == nullptr) return Fail("gzip init failed (libdeflate)");
  const size_t bound = libdeflate_gzip_compress_bound(z.c, data.size());
  // The bound is touched only as far as the output reaches; its capacity is kept for the next
  // batch.
  out.resize_and_overwrite(bound, [&](char* buf, size_t n) {
    return libdeflate_gzip_compress(z.c, data.data(), data.size(), buf, n);
  });
  if (out.empty()) return Fail("gzip output exceeded its bound");
  return Ok();
#else
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  int rc = deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail("gzip init failed (zlib " + std::to_string(rc) + ")");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  out.clear();
  char chunk[65536];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = deflate(&zs, Z_FINISH);
    out.append(chunk, sizeof(chunk) - zs.avail_out);
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0));
  std::string text = zs.msg != nullptr ? zs.msg : "zlib error " + std::to_string(rc);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(text);
  return Ok();
#endif
}

Result<std::string> Gzip(std::string_view data) {
  std::string out;
  if (auto st = GzipInto(data, out); !st) return Fail(st.error());
  return out;
}

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                   "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// A cursor over the text that the date forms consume piece by piece; every step fails softly.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> Digits(size_t n) {
    if (s_.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return std::nullopt;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return v;
  }
  template <size_t N>
  std::optional<int> OneOf(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  bool Done() const { return s_.empty(); }
  char Peek() const { return s_.empty() ? '\0' : s_.front(); }

 private:
  std::string_view s_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<std::chrono::sys_seconds> toTime(const Fields& f) {
  using namespace std::chrono;
  year_month_day ymd{year(f.year), month(static_cast<unsigned>(f.month + 1)),
                     day(static_cast<unsigned>(f.day))};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return sys_days(ymd) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

bool clock(Scan& s, Fields& f) {
  auto h = s.Digits(2);
  if (!h || !s.Lit(":")) return false;
  auto m = s.Digits(2);
  if (!m || !s.Lit(":")) return false;
  auto sec = s.Digits(2);
  if (!sec) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *sec;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imfFixdate(std::string_view text) {
  Scan s(text);
  Fields f;
  if (!s.OneOf(kDays) || !s.Lit(", ")) return std::nullopt;
  auto d = s.Digits(2);
  if (!d || !s.Lit(" ")) return std::nullopt;
  auto mon = s.OneOf(kMonths);
  if (!mon || !s.Lit(" ")) return std::nullopt;
  auto y = s.Digits(4);
  if (!y || !s.Lit(" ") || !clock(s, f) || !s.Lit(" GMT") || !s.Done()) return std::nullopt;
  f.day = *d;
  f.month = *mon;
  f.year = *y;
  return toTime(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69-99 are 19xx, 00-68 are 20xx.
std::optional<std::chrono::sys_seconds> rfc850(std::string_view text) {
  Scan s(text);
  Fields f;
  if (!s.OneOf(kLongDays) || !s.Lit(", ")) return std::nullopt;
  auto d = s.Digits(2);
  if (!d || !s.Lit("-")) return std::nullopt;
  auto mon = s.OneOf(kMonths);
  if (!mon || !s.Lit("-")) return std::nullopt;
  auto y = s.Digits(2);
  if (!y || !s.Lit(" ") || !clock(s, f) || !s.Lit(" GMT") || !s.Done()) return std::nullopt;
  f.day = *d;
  f.month = *mon;
  f.year = *y >= 69 ? 1900 + *y : 2000 + *y;
  return toTime(f);
}

// "Sun Nov  6 08:49:37 1994" (the day space-padded or two digits).
std::optional<std::chrono::sys_seconds> asctime(std::string_view text) {
  Scan s(text);
  Fields f;
  if (!s.OneOf(kDays) || !s.Lit(" ")) return std::nullopt;
  auto mon = s.OneOf(kMonths);
  if (!mon || !s.Lit(" ")) return std::nullopt;
  std::optional<int> d;
  if (s.Peek() == ' ') {
    s.Lit(" ");
    d = s.Digits(1);
  } else {
    d = s.Digits(2);
  }
  if (!d || !s.Lit(" ") || !clock(s, f) || !s.Lit(" ")) return std::nullopt;
  auto y = s.Digits(4);
  if (!y || !s.Done()) return std::nullopt;
  f.day = *d;
  f.month = *mon;
  f.year = *y;
  return toTime(f);
}

// Beyond a century a requested delay is nonsense; the bound keeps nanoseconds from overflowing.
constexpr int64_t kMaxRetrySeconds = int64_t{100} * 365 * 24 * 3600;

}  // namespace

std::chrono::nanoseconds parseRetryAfter(std::string_view text,
                                         std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (text.empty()) return nanoseconds(0);
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    if (text.front() == '-' && n != 0) return nanoseconds(0);  // negative: no date either
    return duration_cast<nanoseconds>(seconds(std::min(n, kMaxRetrySeconds)));
  }
  for (auto form : {imfFixdate, rfc850, asctime}) {
    if (auto t = form(text)) {
      auto d = *t - time_point_cast<seconds>(now);
      auto sub = now - time_point_cast<seconds>(now);  // the part of `now` below a second
      return duration_cast<nanoseconds>(
                 seconds(std::clamp<int64_t>(d.count(), -kMaxRetrySeconds, kMaxRetrySeconds))) -
             duration_cast<nanoseconds>(sub);
    }
  }
  return nanoseconds(0);
}

namespace {

// True when `url` names a scheme other than http and https. Such an endpoint is a setting to fix,
// not a fault of the batch: the batch is kept and retried rather than discarded.
bool unsupportedScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;  // no scheme: left to the client to judge
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme != "http" && scheme != "https";
}

}  // namespace

SendResult Sender::Send(const CancelToken& cancel, std::string_view ndjson) const {
  SendResult r;
  if (unsupportedScheme(Endpoint)) {
    r.kind = SendKind::kRetry;
    r.err = Error(errc::kUnsupported, "unsupported url scheme in " + Quote(Endpoint))
                .Wrap("sending batch");
    return r;
  }
  // The compressed body's buffer is kept per thread and handed back after the request, so a
  // delivery task compresses every batch into the same memory.
  std::string& body = platform::PerThread<std::string, SendBodyTag>();
  if (auto st = GzipInto(ndjson, body); !st) {
    r.kind = SendKind::kRetry;
    r.err = st.error().Wrap("compressing batch");
    return r;
  }

  platform::HttpRequest req;
  req.method = "POST";
  req.url = Endpoint;
  req.headers = {{"Content-Type", "application/x-ndjson"},
                 {"Content-Encoding", "gzip"},
                 {"Authorization", "Bearer " + (Token ? Token() : std::string())},
                 {"X-Tarn-Agent-Version", AgentVersion},
                 {"X-Tarn-Schema", "1"}};
  req.body = std::move(body);
  req.timeout = Timeout;
  req.max_body = kMaxResponseBody;

  std::unique_ptr<platform::HttpClient> own;
  platform::HttpClient* client = Client;
  if (client == nullptr) {
    own = platform::MakeHttpClient();
    client = own.get();
  }
  auto resp = client->Do(req, cancel);
  body = std::move(req.body);
  if (!resp) {
    // A request that cannot even be formed (malformed endpoint) will never succeed.
    if (resp.error().Is(errc::kInvalidArgument)) {
      r.kind = SendKind::kRejected;
      r.err = resp.error().Wrap("building request");
    } else {
      r.kind = SendKind::kRetry;
      r.err = resp.error().Wrap("sending batch");
    }
    return r;
  }

  r.status = resp->status;
  if (r.status >= 200 && r.status <= 299) {
    r.kind = SendKind::kOk;
  } else if (r.status == 400) {
    r.kind = SendKind::kRejected;
    r.err = Error("server rejected batch as malformed (400)");
  } else if (r.status == 401 || r.status == 403) {
    r.kind = SendKind::kUnauthorized;
    r.err = Error("server refused credentials (" + std::to_string(r.status) + ")");
  } else if (r.status == 413) {
    r.kind = SendKind::kTooLarge;
    r.err = Error("batch too large (413)");
  } else {
    r.kind = SendKind::kRetry;
    r.err = Error("ingest endpoint returned " + std::to_string(r.status));
    r.retryAfter = parseRetryAfter(resp->Header("Retry-After"), std::chrono::system_clock::now());
  }
  return r;
}

}  // namespace tarn::telemetry
