// The vendor stand-in's API routes served in-process on 127.0.0.1:<free port>, with helpers for
// its control routes (scripted faults, recorded requests). Linux only: the cross build has no
// cpp-httplib.
#pragma once

#if TARN_HAVE_TEST_SERVER

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "standin.h"

namespace tarn::testing {

class StandinServer {
 public:
  explicit StandinServer(standin::Options opts = {}) {
    opts.port = 0;
    opts.quiet = true;
    standin::RegisterApiRoutes(server_, opts);
    server_.set_tcp_nodelay(true);  // small replies go out at once, not after a delayed ACK
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it before anyone may stop.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StandinServer() {
    server_.stop();
    thread_.join();
  }
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  int port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  // The next `times` requests of `route` (all of them when 0) get this reply instead.
  void Fault(const std::string& route, int status, const std::string& body, int times = 0,
             const std::string& content_type = "application/json") {
    nlohmann::json f = {{"route", route},
                        {"status", status},
                        {"body", body},
                        {"times", times},
                        {"content_type", content_type}};
    auto res = control().Post("/api/_standin/api/fault", f.dump(), "application/json");
    if (!res || res->status != 204) throw std::runtime_error("stand-in refused the fault");
  }

  // Every API request so far: [{"method","path","query","authorization","content_type","body"}].
  nlohmann::json Requests() {
    auto res = control().Get("/api/_standin/api/requests");
    if (!res || res->status != 200) throw std::runtime_error("stand-in gave no requests");
    return nlohmann::json::parse(res->body);
  }

  // "METHOD path[?query]" of every request so far.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

 private:
  httplib::Client control() { return httplib::Client("127.0.0.1", port_); }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarn::testing

#endif  // TARN_HAVE_TEST_SERVER
