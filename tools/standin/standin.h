// The local stand-in for the vendor service: a small HTTP server on 127.0.0.1 that speaks the
// ingest endpoint and the REST API the agent uses, checks requests the way the real service
// would, and can be told to answer with chosen errors so tests run against a real server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::standin {

// Bearer tokens issued by the stand-in's own login. Thread-safe; shared by every route through
// Options::tokens.
class Tokens {
 public:
  void Issue(std::string token);
  bool Known(std::string_view token) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> issued_;
};

// One scripted ingest answer. status 0 answers normally after the delay.
struct IngestReply {
  int status = 0;
  std::string retry_after;  // the "Retry-After" header, omitted when empty
  std::chrono::milliseconds delay{0};  // waited before answering
};

// The ingest endpoint's state: what it stored, what it saw, and how it is told to misbehave.
// Thread-safe. Accepted documents are appended to <data_dir>/ingest.ndjson, one line each, and
// de-duplicated by "event.id" (including documents the file already held at start).
class IngestStore {
 public:
  // Requests answered with these replies, in order, before the normal checks; appended to those
  // still pending.
  void Script(std::vector<IngestReply> replies);
  // Limits a real service has: more documents than max_docs, or more uncompressed body bytes than
  // max_bytes, answer 413 (0: no limit).
  void SetLimits(int64_t max_docs, int64_t max_bytes);
  // Forgets scripted replies, limits and counters (not the stored documents).
  void Reset();

  struct Stats {
    int64_t requests = 0;    // ingest requests received
    int64_t accepted = 0;    // distinct documents stored by this process
    int64_t duplicates = 0;  // documents whose "event.id" was already stored
  };
  Stats GetStats() const;
  // Waits until this process has stored at least `n` distinct documents; false on time-out.
  bool WaitForAccepted(int64_t n, std::chrono::milliseconds timeout);
  // "event.id" of every document stored by this process, in arrival order.
  std::vector<std::string> Ids() const;
  // Number of documents in every request that could be decoded, in arrival order.
  std::vector<int64_t> BatchSizes() const;

 private:
  friend struct IngestAccess;
  mutable std::mutex mu_;
  std::condition_variable stored_;  // signalled whenever documents are stored
  bool opened_ = false;
  std::string path_;
  bool quiet_ = false;
  std::set<std::string, std::less<>> seen_;
  std::deque<IngestReply> script_;
  int64_t max_docs_ = 0, max_bytes_ = 0;
  Stats stats_;
  std::vector<std::string> ids_;
  std::vector<int64_t> batch_sizes_;
};

// An organisation the API login accepts (see api.cc for the built-in demo table).
struct DemoOrg {
  std::string code;  // what the user types as the organisation code
  std::string pin;
  std::string id;    // the organisation's "_id"
  std::string name;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;          // 0 picks a free port
  std::string prefix = "/api";  // every route hangs below it, as below the agent's base URL
  std::string data_dir = ".";   // where accepted documents are stored
  bool quiet = false;
  std::vector<DemoOrg> orgs;  // API login table; empty: the built-in demo organisations
  // A bearer token every route accepts besides the ones login issued (--token). Development
  // only; "" accepts none.
  std::string dev_token = "tarn-dev-token";
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::shared_ptr<IngestStore> ingest = std::make_shared<IngestStore>();
};

// True when the request carries "Authorization: Bearer <token>" with the development token or a
// token that login issued.
bool Authorized(const Options& opts, const httplib::Request& req);

// Adds POST <prefix>/tarn-ingest and its control routes below <prefix>/_standin/ingest; opens
// opts.ingest's file in opts.data_dir.
void RegisterIngestRoutes(httplib::Server& server, const Options& opts);
// Adds the vendor REST API routes (login, device check, categories, manufacturers, assets).
void RegisterApiRoutes(httplib::Server& server, const Options& opts);

}  // namespace tarn::standin
