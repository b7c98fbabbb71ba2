// The vendor stand-in running in-process on 127.0.0.1:<free port>, for tests that deliver to a
// real ingest endpoint. Linux test builds only (cpp-httplib). It can be stopped and started again
// on the same port with the same store, like a service that goes away and comes back.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "standin.h"
#include "support/temp_dir.h"

namespace tarn::testing {

class StandinServer {
 public:
  StandinServer() {
    opts.port = 0;
    opts.quiet = true;
    opts.data_dir = dir_.str();
    Start();
  }
  ~StandinServer() { Stop(); }

  // Listens on the port of the previous run, or a free one the first time.
  void Start() {
    server_ = std::make_unique<httplib::Server>();
    standin::RegisterIngestRoutes(*server_, opts);
    if (port_ == 0) {
      port_ = server_->bind_to_any_port(opts.host);
    } else {
      while (!server_->bind_to_port(opts.host, port_)) std::this_thread::yield();
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  void Stop() {
    if (server_ == nullptr) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::string Endpoint() const { return BaseURL() + "/tarn-ingest"; }
  standin::IngestStore& store() { return *opts.ingest; }

  standin::Options opts;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace tarn::testing
