// tarn-standin [--port N] [--data DIR] [--quiet]: serves the vendor stand-in until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin.h"

int main(int argc, char** argv) {
  tarn::standin::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else if (a == "--data" && i + 1 < argc) {
      opts.data_dir = argv[++i];
    } else if (a == "--quiet") {
      opts.quiet = true;
    } else {
      std::fprintf(stderr, "usage: tarn-standin [--port N] [--data DIR] [--quiet]\n");
      return 2;
    }
  }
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
