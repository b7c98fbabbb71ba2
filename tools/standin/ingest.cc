// The ingest endpoint of the stand-in, POST <prefix>/tarn-ingest. It checks a request the way the
// real service does, in this order: bearer token (401), "Content-Encoding: gzip",
// "Content-Type: application/x-ndjson", a non-empty "X-Tarn-Agent-Version", "X-Tarn-Schema: 1",
// and a body that gunzips to NDJSON, every line (each ended by a line feed) a JSON object with a
// string "event.id" (400 with {"message"} for any of these); then the limits (413). Accepted
// documents are stored once per "event.id" and answered 200 {"accepted","duplicates"}.
//
// cpp-httplib built with zlib inflates a gzip request body before the handler sees it and refuses
// one that does not inflate; a body that still starts with the gzip magic (a build without zlib)
// is inflated here. Either way the "Content-Encoding" header itself is checked.
//
// Control routes, below <prefix>/_standin/ingest (no token; the stand-in listens on loopback):
//   POST /script  [{"status":N,"retry_after":"...","delay_ms":N}, ...]  answers for the next
//                 requests, in order, before any check (status 0: only the delay)
//   POST /limits  {"max_docs":N,"max_bytes":N}  413 above these (0: no limit)
//   POST /reset   forgets scripted answers, limits and counters
//   GET  /stats   {"requests","accepted","duplicates"}
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <variant>

#include "standin.h"

namespace tarn::standin {

void Tokens::Issue(std::string token) {
  std::lock_guard lock(mu_);
  issued_.insert(std::move(token));
}

bool Tokens::Known(std::string_view token) const {
  std::lock_guard lock(mu_);
  return issued_.find(token) != issued_.end();
}

bool Authorized(const Options& opts, const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!h.starts_with(kBearer)) return false;
  std::string_view token = std::string_view(h).substr(kBearer.size());
  if (token.empty()) return false;
  if (!opts.dev_token.empty() && token == opts.dev_token) return true;
  return opts.tokens != nullptr && opts.tokens->Known(token);
}

void IngestStore::Script(std::vector<IngestReply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

void IngestStore::SetLimits(int64_t max_docs, int64_t max_bytes) {
  std::lock_guard lock(mu_);
  max_docs_ = max_docs;
  max_bytes_ = max_bytes;
}

void IngestStore::Reset() {
  std::lock_guard lock(mu_);
  script_.clear();
  max_docs_ = max_bytes_ = 0;
  stats_ = {};
  ids_.clear();
  batch_sizes_.clear();
}

IngestStore::Stats IngestStore::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool IngestStore::WaitForAccepted(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return stored_.wait_for(lock, timeout, [&] { return stats_.accepted >= n; });
}

std::vector<std::string> IngestStore::Ids() const {
  std::lock_guard lock(mu_);
  return ids_;
}

std::vector<int64_t> IngestStore::BatchSizes() const {
  std::lock_guard lock(mu_);
  return batch_sizes_;
}

namespace {

using nlohmann::json;

struct Doc {
  std::string id;
  std::string line;
};

std::optional<std::string> gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Splits an NDJSON body into documents; the error text on failure.
std::variant<std::vector<Doc>, std::string> decodeBody(const std::string& body) {
  if (body.empty()) return std::string("empty body");
  if (body.back() != '\n') return std::string("body does not end with a line feed");
  std::vector<Doc> docs;
  size_t start = 0;
  int line_no = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    std::string line = body.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return "line " + std::to_string(line_no) + " is not a JSON object";
    auto ev = j.find("event");
    if (ev == j.end() || !ev->is_object() || !ev->contains("id") || !(*ev)["id"].is_string() ||
        (*ev)["id"].get<std::string>().empty()) {
      return "line " + std::to_string(line_no) + " has no event.id";
    }
    docs.push_back({(*ev)["id"].get<std::string>(), std::move(line)});
  }
  if (docs.empty()) return std::string("no documents");
  return docs;
}

void message(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json{{"message", text}}.dump(), "application/json");
}

std::string mediaType(const std::string& v) {
  std::string t = v.substr(0, v.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// The parts of IngestStore that only the routes use.
struct IngestAccess {
  static void Open(IngestStore& s, const std::string& path, bool quiet) {
    std::lock_guard lock(s.mu_);
    if (s.opened_) return;
    s.opened_ = true;
    s.path_ = path;
    s.quiet_ = quiet;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("event") && j["event"].is_object() &&
          j["event"].contains("id") && j["event"]["id"].is_string()) {
        s.seen_.insert(j["event"]["id"].get<std::string>());
      }
    }
  }

  static void Handle(IngestStore& s, const Options& opts, const httplib::Request& req,
                     httplib::Response& res) {
    std::string body = req.body;
    bool gzip_ok = true;
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
        static_cast<unsigned char>(body[1]) == 0x8b) {
      auto plain = gunzip(body);
      if (plain) {
        body = std::move(*plain);
      } else {
        gzip_ok = false;
      }
    }
    auto decoded = decodeBody(body);
    auto* docs = std::get_if<std::vector<Doc>>(&decoded);

    std::optional<IngestReply> scripted;
    int64_t max_docs = 0, max_bytes = 0;
    {
      std::lock_guard lock(s.mu_);
      ++s.stats_.requests;
      if (docs != nullptr) s.batch_sizes_.push_back(static_cast<int64_t>(docs->size()));
      if (!s.script_.empty()) {
        scripted = s.script_.front();
        s.script_.pop_front();
      }
      max_docs = s.max_docs_;
      max_bytes = s.max_bytes_;
    }
    if (scripted) {
      if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
      if (scripted->status != 0) {
        if (!scripted->retry_after.empty()) res.set_header("Retry-After", scripted->retry_after);
        message(res, scripted->status, "scripted answer");
        return;
      }
    }

    if (!Authorized(opts, req)) return message(res, 401, "invalid or missing access token");
    if (req.get_header_value("Content-Encoding") != "gzip") {
      return message(res, 400, "content encoding must be gzip");
    }
    if (mediaType(req.get_header_value("Content-Type")) != "application/x-ndjson") {
      return message(res, 400, "content type must be application/x-ndjson");
    }
    if (req.get_header_value("X-Tarn-Agent-Version").empty()) {
      return message(res, 400, "missing X-Tarn-Agent-Version");
    }
    if (req.get_header_value("X-Tarn-Schema") != "1") {
      return message(res, 400, "unsupported X-Tarn-Schema");
    }
    if (!gzip_ok) return message(res, 400, "body is not valid gzip");
    if (docs == nullptr) return message(res, 400, std::get<std::string>(decoded));
    if ((max_docs > 0 && static_cast<int64_t>(docs->size()) > max_docs) ||
        (max_bytes > 0 && static_cast<int64_t>(body.size()) > max_bytes)) {
      return message(res, 413, "batch too large");
    }

    int64_t added = 0, dups = 0, total = 0;
    {
      std::lock_guard lock(s.mu_);
      std::string out;
      for (Doc& d : *docs) {
        if (!s.seen_.insert(d.id).second) {
          ++dups;
          continue;
        }
        ++added;
        s.ids_.push_back(d.id);
        out += d.line;
        out += '\n';
      }
      if (!out.empty()) {
        std::ofstream f(s.path_, std::ios::app | std::ios::binary);
        f << out;
        if (!f.flush()) {
          // Undo, so a retry of the same batch is stored rather than counted as duplicates.
          for (const Doc& d : *docs) s.seen_.erase(d.id);
          s.ids_.resize(s.ids_.size() - static_cast<size_t>(added));
          return message(res, 503, "cannot store documents");
        }
      }
      s.stats_.accepted += added;
      s.stats_.duplicates += dups;
      total = static_cast<int64_t>(s.seen_.size());
    }
    s.stored_.notify_all();
    if (!s.quiet_) {
      std::printf("tarn-standin: ingest stored %lld new, %lld duplicate; %lld documents in total\n",
                  static_cast<long long>(added), static_cast<long long>(dups),
                  static_cast<long long>(total));
      std::fflush(stdout);
    }
    res.status = 200;
    res.set_content(json{{"accepted", added}, {"duplicates", dups}}.dump(), "application/json");
  }
};

void RegisterIngestRoutes(httplib::Server& server, const Options& opts) {
  std::shared_ptr<IngestStore> store = opts.ingest;
  if (store == nullptr) store = std::make_shared<IngestStore>();
  IngestAccess::Open(*store, opts.data_dir + "/ingest.ndjson", opts.quiet);
  // The handlers need the options for the token check; they keep their own copy.
  auto o = std::make_shared<Options>(opts);
  const std::string p = opts.prefix;
  server.Post(p + "/tarn-ingest", [store, o](const httplib::Request& req, httplib::Response& res) {
    IngestAccess::Handle(*store, *o, req, res);
  });

  const std::string c = p + "/_standin/ingest";
  server.Post(c + "/script", [store](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_array()) return message(res, 400, "want a JSON array of replies");
    std::vector<IngestReply> replies;
    for (const json& r : j) {
      if (!r.is_object()) return message(res, 400, "want a JSON array of replies");
      IngestReply reply;
      reply.status = r.value("status", 0);
      reply.retry_after = r.value("retry_after", std::string());
      reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
      replies.push_back(std::move(reply));
    }
    store->Script(std::move(replies));
    res.status = 204;
  });
  server.Post(c + "/limits", [store](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object()) return message(res, 400, "want a JSON object");
    store->SetLimits(j.value("max_docs", int64_t{0}), j.value("max_bytes", int64_t{0}));
    res.status = 204;
  });
  server.Post(c + "/reset", [store](const httplib::Request&, httplib::Response& res) {
    store->Reset();
    res.status = 204;
  });
  server.Get(c + "/stats", [store](const httplib::Request&, httplib::Response& res) {
    auto st = store->GetStats();
    res.set_content(
        json{{"requests", st.requests}, {"accepted", st.accepted}, {"duplicates", st.duplicates}}
            .dump(),
        "application/json");
  });
}

}  // namespace tarn::standin
