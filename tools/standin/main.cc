// tarn-standin [--port N] [--data DIR] [--token T] [--reply STATUS[/DELAY_MS[/RETRY_AFTER]]]...
//              [--max-docs N] [--quiet]
// Serves the vendor stand-in on 127.0.0.1 until killed. --token sets the development bearer token
// accepted besides the ones login issues ("" accepts none); each --reply scripts the answer of
// one more ingest request, in order; --max-docs answers 413 to larger batches.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin.h"

namespace {

bool parseReply(const std::string& text, tarn::standin::IngestReply& out) {
  size_t a = text.find('/');
  out.status = std::atoi(text.substr(0, a).c_str());
  if (out.status < 100 || out.status > 599) return false;
  if (a == std::string::npos) return true;
  size_t b = text.find('/', a + 1);
  out.delay = std::chrono::milliseconds(std::atoll(text.substr(a + 1, b - a - 1).c_str()));
  if (b != std::string::npos) out.retry_after = text.substr(b + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tarn::standin::Options opts;
  std::vector<tarn::standin::IngestReply> replies;
  int64_t max_docs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    tarn::standin::IngestReply reply;
    if (a == "--port" && has_value) {
      opts.port = std::atoi(argv[++i]);
    } else if (a == "--data" && has_value) {
      opts.data_dir = argv[++i];
    } else if (a == "--token" && has_value) {
      opts.dev_token = argv[++i];
    } else if (a == "--reply" && has_value && parseReply(argv[i + 1], reply)) {
      replies.push_back(reply);
      ++i;
    } else if (a == "--max-docs" && has_value) {
      max_docs = std::atoll(argv[++i]);
    } else if (a == "--quiet") {
      opts.quiet = true;
    } else {
      std::fprintf(stderr,
                   "usage: tarn-standin [--port N] [--data DIR] [--token T] "
                   "[--reply STATUS[/DELAY_MS[/RETRY_AFTER]]]... [--max-docs N] [--quiet]\n");
      return 2;
    }
  }
  opts.ingest->Script(replies);
  opts.ingest->SetLimits(max_docs, 0);
  httplib::Server server;
  tarn::standin::RegisterIngestRoutes(server, opts);
  tarn::standin::RegisterApiRoutes(server, opts);
  int port = opts.port;
  if (port == 0) {
    port = server.bind_to_any_port(opts.host);
  } else if (!server.bind_to_port(opts.host, port)) {
    std::fprintf(stderr, "tarn-standin: cannot listen on %s:%d\n", opts.host.c_str(), port);
    return 1;
  }
  std::printf("tarn-standin listening on http://%s:%d%s\n", opts.host.c_str(), port,
              opts.prefix.c_str());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
