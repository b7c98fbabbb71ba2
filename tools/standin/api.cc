// The vendor REST API of the stand-in, below Options::prefix:
//
//   POST /auth/login/tarn      {"organization_id","pin_code"} -> 201 {"accessToken","organisation"}
//   GET  /asset/<id>           200 with the asset, 404 when unknown to the token's organisation
//   GET  /asset-category?$text=<word>   {"docs":[...]} of categories whose key or name holds it
//   GET  /manufacturer         {"docs":[...]} of the whole catalogue
//   POST /asset                [one or more assets] -> 201 [{"_id",...}]
//   POST /tarn-metrics         the legacy metrics payload (JSON object, "application/json") -> 204;
//                              each payload is appended as one line to <data_dir>/metrics.ndjson
//
// Every route but login wants "Authorization: Bearer <token>" with a token issued by a login of
// this process and answers 401 {"message":"invalid or missing access token"} otherwise.
//
// Demo organisations (Options::orgs replaces the table):
//
//   code          PIN    organisation "_id"          name
//   acme-corp     4821   64f1a0c2e4b0a1b2c3d40001    Acme Corporation
//   globex        1357   64f1a0c2e4b0a1b2c3d40002    Globex Industries
//   demo_org      2468   64f1a0c2e4b0a1b2c3d40003    Demo Organisation
//
// These PINs exist only here: the agent has no built-in PIN and checks none itself.
//
// Control routes for tests, below <prefix>/_standin/api:
//   POST /fault     {"route":R,"status":N,"body":"...","content_type":"...","times":K}
//                   the next K requests of route R (every one when K is 0 or absent) get this
//                   reply instead; R is "login", "device", "category", "manufacturer", "asset"
//                   or "metrics";
//                   content_type defaults to "application/json"
//   POST /reset     drops the faults and the recorded requests
//   GET  /requests  [{"method","path","query","authorization","content_type","body"}] of every
//                   API request so far, in arrival order
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "standin.h"

namespace tarn::standin {

namespace {

using nlohmann::json;

const std::vector<DemoOrg>& builtInOrgs() {
  static const std::vector<DemoOrg> orgs = {
      {"acme-corp", "4821", "64f1a0c2e4b0a1b2c3d40001", "Acme Corporation"},
      {"globex", "1357", "64f1a0c2e4b0a1b2c3d40002", "Globex Industries"},
      {"demo_org", "2468", "64f1a0c2e4b0a1b2c3d40003", "Demo Organisation"},
  };
  return orgs;
}

const json& categories() {
  static const json c = json::parse(R"([
    {"_id":"65c0a1000000000000000001","name":"Computer","key":"computer","parent":[]},
    {"_id":"65c0a1000000000000000002","name":"Desktop","key":"desktop",
     "parent":["65c0a1000000000000000001"]},
    {"_id":"65c0a1000000000000000003","name":"Laptop","key":"laptop",
     "parent":["65c0a1000000000000000001"]},
    {"_id":"65c0a1000000000000000004","name":"Server","key":"server",
     "parent":["65c0a1000000000000000001"]}
  ])");
  return c;
}

const json& manufacturers() {
  static const json m = json::parse(R"([
    {"_id":"65c0b2000000000000000001","text":"Dell Inc."},
    {"_id":"65c0b2000000000000000002","text":"LENOVO"},
    {"_id":"65c0b2000000000000000003","text":"HP"},
    {"_id":"65c0b2000000000000000004","text":"Hewlett-Packard"},
    {"_id":"65c0b2000000000000000005","text":"Microsoft Corporation"},
    {"_id":"65c0b2000000000000000006","text":"ASUSTeK COMPUTER INC."},
    {"_id":"65c0b2000000000000000007","text":"Acer"},
    {"_id":"65c0b2000000000000000008","text":"VMware, Inc."},
    {"_id":"65c0b2000000000000000009","text":"innotek GmbH"},
    {"_id":"65c0b200000000000000000a","text":"QEMU"}
  ])");
  return m;
}

struct Fault {
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  int remaining = 0;  // 0: every request until reset
};

struct State {
  std::vector<DemoOrg> orgs;
  std::shared_ptr<Tokens> issued;  // shared with the ingest routes, which accept these tokens too
  std::mutex mu;                              // guards everything below
  std::map<std::string, std::string> tokens;  // token -> organisation id
  std::map<std::string, json> assets;         // asset id -> asset, with its "organisation"
  std::map<std::string, std::deque<Fault>> faults;
  json requests = json::array();
  std::mt19937_64 rng{std::random_device{}()};

  std::string hexLocked(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kHex[rng() & 15];
    return out;
  }
};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void message(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, json{{"message", text}});
}

// Records the request and applies a pending fault of `route`. True when the fault answered.
bool intercept(State& st, const std::string& route, const httplib::Request& req,
               httplib::Response& res) {
  std::lock_guard lock(st.mu);
  std::string query;
  for (const auto& [k, v] : req.params) {
    query += (query.empty() ? "" : "&") + k + "=" + v;
  }
  st.requests.push_back({{"method", req.method},
                         {"path", req.path},
                         {"query", query},
                         {"authorization", req.get_header_value("Authorization")},
                         {"content_type", req.get_header_value("Content-Type")},
                         {"body", req.body}});
  auto it = st.faults.find(route);
  if (it == st.faults.end() || it->second.empty()) return false;
  Fault f = it->second.front();
  if (f.remaining > 0 && --it->second.front().remaining == 0) it->second.pop_front();
  res.status = f.status;
  res.set_content(f.body, f.content_type.c_str());
  return true;
}

// The organisation id of the request's bearer token, or "" after answering 401.
std::string authorise(State& st, const httplib::Request& req, httplib::Response& res) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  std::lock_guard lock(st.mu);
  if (h.starts_with(kBearer)) {
    auto it = st.tokens.find(h.substr(kBearer.size()));
    if (it != st.tokens.end()) return it->second;
  }
  message(res, 401, "invalid or missing access token");
  return {};
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void login(State& st, const httplib::Request& req, httplib::Response& res) {
  if (intercept(st, "login", req, res)) return;
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("organization_id") || !body.contains("pin_code") ||
      !body["organization_id"].is_string() || !body["pin_code"].is_string()) {
    message(res, 400, "organization_id and pin_code are required");
    return;
  }
  const std::string code = body["organization_id"];
  const std::string pin = body["pin_code"];
  for (const DemoOrg& org : st.orgs) {
    if (org.code != code || org.pin != pin) continue;
    std::lock_guard lock(st.mu);
    std::string token = "sk-" + st.hexLocked(40);
    st.tokens[token] = org.id;
    if (st.issued != nullptr) st.issued->Issue(token);
    reply(res, 201,
          {{"accessToken", token},
           {"organisation", {{"_id", org.id}, {"name", org.name}, {"code", org.code}}}});
    return;
  }
  message(res, 401, "Invalid organisation code or PIN");
}

void checkDevice(State& st, const httplib::Request& req, httplib::Response& res) {
  if (intercept(st, "device", req, res)) return;
  std::string org = authorise(st, req, res);
  if (org.empty()) return;
  std::lock_guard lock(st.mu);
  auto it = st.assets.find(req.matches[1].str());
  if (it == st.assets.end() || it->second["organisation"] != org) {
    message(res, 404, "Asset not found");
    return;
  }
  reply(res, 200, it->second);
}

void searchCategories(State& st, const httplib::Request& req, httplib::Response& res) {
  if (intercept(st, "category", req, res)) return;
  if (authorise(st, req, res).empty()) return;
  const std::string text = lower(req.get_param_value("$text"));
  json docs = json::array();
  for (const json& c : categories()) {
    if (!text.empty() && (lower(c["key"]).find(text) != std::string::npos ||
                          lower(c["name"]).find(text) != std::string::npos)) {
      docs.push_back(c);
    }
  }
  reply(res, 200, {{"docs", docs}, {"totalDocs", docs.size()}});
}

void listManufacturers(State& st, const httplib::Request& req, httplib::Response& res) {
  if (intercept(st, "manufacturer", req, res)) return;
  if (authorise(st, req, res).empty()) return;
  reply(res, 200, {{"docs", manufacturers()}, {"totalDocs", manufacturers().size()}});
}

bool knownId(const json& list, const std::string& id) {
  for (const json& e : list) {
    if (e["_id"] == id) return true;
  }
  return false;
}

void createAssets(State& st, const httplib::Request& req, httplib::Response& res) {
  if (intercept(st, "asset", req, res)) return;
  std::string org = authorise(st, req, res);
  if (org.empty()) return;
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_array() || body.empty()) {
    message(res, 400, "expected a non-empty list of assets");
    return;
  }
  for (const json& a : body) {
    if (!a.is_object()) return message(res, 400, "every asset must be an object");
    for (const char* key : {"name", "lifeCycleStage", "organisation"}) {
      if (!a.contains(key) || !a[key].is_string() || a[key].get<std::string>().empty()) {
        return message(res, 400, std::string(key) + " is required");
      }
    }
    if (a["organisation"] != org) {
      return message(res, 403, "organisation does not match the access token");
    }
    for (const char* key : {"category", "subCategory"}) {
      if (a.contains(key) && !(a[key].is_string() && knownId(categories(), a[key]))) {
        return message(res, 400, std::string("unknown ") + key);
      }
    }
    if (a.contains("manufacturer") &&
        !(a["manufacturer"].is_string() && knownId(manufacturers(), a["manufacturer"]))) {
      return message(res, 400, "unknown manufacturer");
    }
  }
  json created = json::array();
  std::lock_guard lock(st.mu);
  for (json a : body) {
    std::string id = st.hexLocked(24);
    a["_id"] = id;
    st.assets[id] = a;
    created.push_back(a);
  }
  reply(res, 201, created);
}

void addFault(State& st, const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  static const std::set<std::string> kRoutes = {"login", "device", "category", "manufacturer",
                                                "asset", "metrics"};
  if (!body.is_object() || !body.contains("route") || !body["route"].is_string() ||
      !kRoutes.count(body["route"])) {
    return message(res, 400,
                   "route must be one of login, device, category, manufacturer, asset, metrics");
  }
  Fault f;
  f.status = body.value("status", 500);
  f.body = body.value("body", "");
  f.content_type = body.value("content_type", "application/json");
  f.remaining = body.value("times", 0);
  std::lock_guard lock(st.mu);
  st.faults[body["route"]].push_back(f);
  res.status = 204;
}

}  // namespace

void RegisterApiRoutes(httplib::Server& server, const Options& opts) {
  auto st = std::make_shared<State>();
  st->orgs = opts.orgs.empty() ? builtInOrgs() : opts.orgs;
  st->issued = opts.tokens;
  const std::string p = opts.prefix;
  auto route = [st](void (*fn)(State&, const httplib::Request&, httplib::Response&)) {
    return [st, fn](const httplib::Request& req, httplib::Response& res) { fn(*st, req, res); };
  };
  server.Post(p + "/auth/login/tarn", route(login));
  server.Get(p + "/asset/([^/]+)", route(checkDevice));
  server.Get(p + "/asset-category", route(searchCategories));
  server.Get(p + "/manufacturer", route(listManufacturers));
  server.Post(p + "/asset", route(createAssets));

  // The legacy metrics payload: the development token or a token login issued.
  std::string metricsFile = opts.data_dir + "/metrics.ndjson";
  auto metricsMu = std::make_shared<std::mutex>();
  server.Post(p + "/tarn-metrics", [st, opts, metricsFile, metricsMu](const httplib::Request& req,
                                                                      httplib::Response& res) {
    if (intercept(*st, "metrics", req, res)) return;
    bool known = Authorized(opts, req);
    if (!known) {
      std::string auth = req.get_header_value("Authorization");
      std::lock_guard lock(st->mu);
      known = auth.starts_with("Bearer ") && st->tokens.count(auth.substr(7)) != 0;
    }
    if (!known) return message(res, 401, "invalid or missing access token");
    if (req.get_header_value("Content-Type") != "application/json") {
      return message(res, 415, "content type must be application/json");
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return message(res, 400, "payload must be a json object");
    std::lock_guard lock(*metricsMu);
    std::ofstream(metricsFile, std::ios::app) << body.dump() << "\n";
    res.status = 204;
  });

  server.Post(p + "/_standin/api/fault", route(addFault));
  server.Post(p + "/_standin/api/reset", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    st->faults.clear();
    st->requests = json::array();
    res.status = 204;
  });
  server.Get(p + "/_standin/api/requests", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    reply(res, 200, st->requests);
  });
}

}  // namespace tarn::standin
