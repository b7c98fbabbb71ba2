// The application-log path end to end, driven by bench/applogs_e2e.sh. Two modes:
//
//   applogs_e2e_bench deliver WORK LINES
//     The agent library with the product's event source (the real application-log collector) as
//     its only busy loop, polling every 100 ms, with its real pipeline, spool and sender,
//     delivering to the stand-in at the compiled-in base URL (127.0.0.1:8787). HOME, ProgramData
//     and SystemDrive point into WORK, where the script wrote a registered configuration and an
//     nginx access log. Prints "positioned" once the access log's first read stored its position
//     (the script then appends the corpus); once LINES access documents went to the pipeline and
//     the stand-in holds every document, prints the process's CPU seconds and wall time since
//     "positioned" and its peak resident memory, and the CPU seconds without the bench's own
//     watching thread (which asks the stand-in every 50 ms).
//
//   applogs_e2e_bench poll WORK CORPUS
//     One full poll of the collector (tail, parse, documents; no delivery) over 8 MiB of new
//     lines, repeated over fresh slices of CORPUS; prints the CPU time and page faults of each
//     poll and the CPU time of the tail alone over the same bytes. The first poll also grows the
//     fresh process's heap (page faults are costly on a virtual machine); the later ones show what
//     a poll costs in a running agent.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "config/paths.h"
#include "applogs/collector.h"
#include "applogs/discovery.h"
#include "events/events.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "tail/tailer.h"
#include "telemetry/checkpoints.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

bool positioned(const std::string& stateDir, const std::string& logPath) {
  auto text = tarn::platform::ReadFile(stateDir + "/checkpoints.json");
  return text && text->find("\"tail:" + logPath + "\"") != std::string::npos;
}

int deliver(const std::string& work, int64_t lines) {
  auto os = tarn::platform::MakeNativePlatform();
  const std::string logPath = work + "/C/nginx-1.24.0/logs/access.log";
  const std::string stateDir = work + (geteuid() == 0 ? "/ProgramData/Tarn/state" : "/home/.tarn/state");

  tarn::agent::Options opts;
  const int port = 8787;  // the compiled-in development base URL's
  const auto never = std::chrono::hours(24 * 365);
  opts.periods.sample = opts.periods.postureFirst = opts.periods.postureAfter = never;
  opts.periods.inventoryFirst = opts.periods.inventoryAfter = opts.periods.hostRefresh = never;
  opts.periods.health = opts.periods.legacy = never;
  // The product polls every 30 s and reads at most 8 MiB per tailer and poll. The bench polls
  // every 100 ms: up to 80 MiB of lines a second, many times what delivery takes, so reading
  // never waits for the cadence, and still ten times or more the polls per million lines that
  // the product makes (25 to read 200 MiB), so what a poll costs however little it reads is
  // counted in full. Polling back to back instead added a thousand idle polls a second (each
  // expanding every discovered pattern and asking the spool for room) that the product never
  // makes.
  opts.periods.eventsPoll = std::chrono::milliseconds(100);
  tarn::agent::Collectors c;
  tarn::platform::Platform& p = *os;
  c.newEvents = [&p](tarn::telemetry::Checkpoints& store, std::function<std::string()> deviceID) {
    return tarn::events::New(p, store, std::move(deviceID), tarn::config::Dir(p));
  };
  opts.collectors = std::move(c);
  std::atomic<int64_t> observed{0}, all{0};
  opts.observe = [&](const std::vector<tarn::telemetry::Doc>& docs) {
    int64_t n = 0;
    // Compared in place through Text(): As<std::string>() would turn the inline dataset into a
    // heap string, an allocation per document charged to the agent.
    for (const auto& d : docs) {
      const auto* v = d.Get("event.dataset");
      n += v != nullptr && v->Text() == "tarn.nginx.access";
    }
    observed += n;
    all += static_cast<int64_t>(docs.size());
  };
  opts.controlChannel = false;
  opts.print = [](std::string_view) {};

  auto agent = tarn::agent::Agent::New(*os, std::move(opts));
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().Message().c_str());
    return 1;
  }
  tarn::CancelSource stop;
  tarn::Status runStatus = tarn::Ok();
  std::thread run([&] { runStatus = (*agent)->Run(stop.Token()); });

  while (!positioned(stateDir, logPath)) std::this_thread::sleep_for(5ms);
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const long faults0 = minorFaults();
  const auto wall0 = std::chrono::steady_clock::now();
  std::printf("positioned\n");
  std::fflush(stdout);

  // Done when every access line became a document and the stand-in (which drops repeated event
  // IDs) holds every document handed to the pipeline that the spool's cap did not drop (none
  // should be: the collector reads only what fits into the spool).
  // This thread only watches: its CPU is the bench's, not the agent's, and is reported apart.
  // The spool's drop count is asked for only once the stand-in's count stalls, since asking lists
  // the spool's folder (hundreds of segments while delivery catches up).
  const double watch0 = threadCPU();
  httplib::Client standin("127.0.0.1", port);
  int64_t lastAccepted = -1;
  auto lastChange = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(50ms);
    if (observed.load() < lines) continue;
    auto res = standin.Get("/api/_standin/ingest/stats");
    if (!res || res->status != 200) continue;
    auto stats = nlohmann::json::parse(res->body, nullptr, false);
    if (!stats.is_object()) continue;
    const int64_t accepted = stats.value("accepted", int64_t{0});
    if (accepted >= all.load()) break;
    const auto t = std::chrono::steady_clock::now();
    if (accepted != lastAccepted) {
      lastAccepted = accepted;
      lastChange = t;
      continue;
    }
    if (t - lastChange < 1s) continue;
    if (accepted + (*agent)->Status().Dropped >= all.load()) break;
  }
  const double watchCPU = threadCPU() - watch0;
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  const long faults = minorFaults() - faults0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("dropped_by_spool_cap %lld\n", static_cast<long long>((*agent)->Status().Dropped));
  std::printf("documents %lld\ncpu_seconds %.2f\nwall_seconds %.2f\npeak_rss_mib %.1f\n",
              static_cast<long long>(observed.load()), cpu, wall, peakRSSKiB() / 1024.0);
  std::printf("page_faults %ld\n", faults);
  std::printf("watcher_cpu_seconds %.2f\nagent_cpu_seconds %.2f\n", watchCPU, cpu - watchCPU);
  std::fflush(stdout);
  stop.Cancel();
  run.join();
  if (!runStatus) {
    std::fprintf(stderr, "run: %s\n", runStatus.error().Message().c_str());
    return 1;
  }
  return 0;
}

int poll(const std::string& work, const std::string& corpusPath) {
  auto os = tarn::platform::MakeNativePlatform();
  const std::string dir = work + "/poll";
  const std::string logs = dir + "/C/nginx-1.24.0/logs", log = logs + "/access.log";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(dir + "/state");
  std::ofstream(log).close();
  std::ifstream corpus(corpusPath, std::ios::binary);

  auto store = tarn::telemetry::LoadCheckpoints(dir + "/state");
  if (!store) return 1;
  tarn::applogs::Collector col(**store, [] { return std::string("dev-bench"); }, dir, *os,
                               tarn::applogs::BuiltInParsers());
  col.env.sep = '/';
  col.env.systemDrive = dir + "/C";
  tarn::CancelToken never;
  int64_t docs = 0;
  auto sink = [&](std::vector<tarn::telemetry::Doc> d) {
    docs += static_cast<int64_t>(d.size());
    return tarn::Ok();
  };
  col.Poll(never, sink);  // positions the tailer at the (empty) file's end

  // A tailer of its own over a copy of the same bytes, for the tail-only figure.
  auto tstore = tarn::telemetry::LoadCheckpoints(dir);
  const std::string tlog = dir + "/tail-only.log";
  std::ofstream(tlog).close();
  auto tailer = tarn::tail::New(tlog, **tstore, std::make_shared<tarn::tail::NativeFiles>(*os));
  tailer->Read(8 << 20);

  constexpr int64_t kBudget = 8 << 20;
  std::string slice(kBudget + (1 << 20), '\0');
  for (int i = 0; i < 5; ++i) {
    corpus.read(slice.data(), static_cast<std::streamsize>(slice.size()));
    std::string chunk = slice.substr(0, static_cast<size_t>(corpus.gcount()));
    chunk.resize(chunk.rfind('\n') + 1);  // whole lines
    corpus.seekg(static_cast<std::streamoff>(chunk.size()) - corpus.gcount(), std::ios::cur);
    std::ofstream(log, std::ios::app | std::ios::binary) << chunk;
    std::ofstream(tlog, std::ios::app | std::ios::binary) << chunk;

    docs = 0;
    const long faults0 = minorFaults();
    double t0 = threadCPU();
    col.Poll(never, sink);
    double pollCPU = threadCPU() - t0;
    const long faults = minorFaults() - faults0;
    t0 = threadCPU();
    size_t n = tailer->Read(kBudget).size();
    double tailCPU = threadCPU() - t0;
    std::printf(
        "poll %d: %lld documents from %.1f MiB in %.1f ms CPU, %ld page faults (tail alone: %zu "
        "lines in %.1f ms)\n",
        i, static_cast<long long>(docs), chunk.size() / 1048576.0, pollCPU * 1e3, faults, n,
        tailCPU * 1e3);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "deliver") return deliver(argv[2], std::atoll(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "poll") return poll(argv[2], argv[3]);
  std::fprintf(stderr, "usage: applogs_e2e_bench deliver WORK LINES | poll WORK CORPUS\n");
  return 2;
}
