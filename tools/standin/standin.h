// The local stand-in for the vendor service: a small HTTP server on 127.0.0.1 that speaks the
// ingest endpoint and the REST API the agent uses, checks requests the way the real service
// would, and can be told to answer with chosen errors so tests run against a real server.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

namespace tarn::standin {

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
};

// Adds POST <prefix>/tarn-ingest (and its control routes).
void RegisterIngestRoutes(httplib::Server& server, const Options& opts);
// Adds the vendor REST API routes (login, device check, categories, manufacturers, assets).
void RegisterApiRoutes(httplib::Server& server, const Options& opts);

}  // namespace tarn::standin
