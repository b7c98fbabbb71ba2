// The delivery path end to end on loopback: Enqueue of typical ~600-byte documents (stamp, encode,
// spool append with fsync) -> Run (spool read, gzip, HTTP POST) -> the in-process stand-in
// (gunzip, check every line, store). Reported per document: wall-clock throughput, the CPU time of
// the enqueuing thread and of the delivery task, the compressed bytes on the wire, and the
// delivery task's CPU against gzip alone on the same NDJSON bytes (BM_GzipBatch measures that
// floor). BM_SpoolReadAndGzip isolates the spool's share of that ratio: the same loop without the
// network and without other threads.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "standin.h"
#include "support/temp_dir.h"
#include "telemetry/pipeline.h"
#include "telemetry/sender.h"
#include "telemetry/spool.h"

// Counting allocator: operator new calls made on a thread whose counter is set (the enqueuing
// thread and the delivery task) are counted there. Allocations by C libraries (libcurl) and by
// the stand-in's threads are not.
namespace {
thread_local std::atomic<int64_t>* allocCounter = nullptr;
}  // namespace

void* operator new(std::size_t n) {
  if (allocCounter != nullptr) allocCounter->fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Paired with the operator new above, which takes its memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarn;
using namespace tarn::telemetry;
using namespace std::chrono_literals;

double cpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A web-server access document, about 600 bytes once stamped; the fields that vary from line to
// line vary here too.
Doc sampleDoc(int64_t i, std::chrono::system_clock::time_point t) {
  Doc d = New("event", "tarn.iis.access", t + std::chrono::milliseconds(i));
  d.Set("message", "GET /cart/" + std::to_string(i % 9973) + "?s=" +
                       std::to_string(i * 2654435761u % 1000000007) + " 200 " +
                       std::to_string(i % 877));
  d.Set("log.offset", int64_t{1000000} + i * 180);
  d.Set("source.ip", "10.0." + std::to_string(i % 7) + "." + std::to_string(i % 251));
  d.Set("event.outcome", "success");
  return d;
}

Identity identity() {
  auto host = std::make_shared<HostFields>();
  (*host)["name"] = Value("WIN-SRV-01");
  (*host)["hostname"] = Value("win-srv-01");
  (*host)["os.version"] = Value("10.0.20348");
  return Identity{"3f1c2a4e-8d5b-4c1e-9a7f-0b2d6e8c4a11", "org-42", "Acme Corp", "2.6.1", host};
}

// 5000 stamped lines as one NDJSON body: a full batch.
std::string sampleBatch() {
  const auto t = std::chrono::system_clock::now();
  const Identity id = identity();
  std::string body;
  for (int64_t i = 0; i < static_cast<int64_t>(kBatchMaxDocs); ++i) {
    Doc d = sampleDoc(i, t);
    (void)StampAndEncode(d, t, id, body);
    body += '\n';
  }
  return body;
}

void BM_GzipBatch(benchmark::State& state) {
  const std::string body = sampleBatch();
  size_t out = 0;
  for (auto _ : state) {
    auto z = Gzip(body);
    out = z->size();
    benchmark::DoNotOptimize(z->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 5000,
                                                benchmark::Counter::kIsRate);
  state.counters["line_bytes"] = static_cast<double>(body.size()) / 5000;
  state.counters["gzip_bytes/doc"] = static_cast<double>(out) / 5000;
}
BENCHMARK(BM_GzipBatch)->Unit(benchmark::kMillisecond);

// The delivery task's work without the network: Next + gzip + Commit over freshly appended
// segments (written and synced as Enqueue does, outside the timing), against gzip alone of the same
// batch bodies copied into a buffer of their own, measured batch by batch on the same thread. The
// "ratio" is the part of deliver/gzip that the spool side decides.
void BM_SpoolReadAndGzip(benchmark::State& state) {
  tarn::testing::TempDir dir;
  auto spool = OpenSpool(dir.File("spool"), int64_t{512} << 20);
  const std::string block = sampleBatch();
  std::string body, copy;
  Batch b;
  double spoolCpu = 0, gzipCpu = 0;
  int64_t docs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 6; ++i) {
      if (!(*spool)->AppendBlock(block)) state.SkipWithError("append failed");
    }
    state.ResumeTiming();
    for (;;) {
      const double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      (*spool)->Next(kBatchMaxDocs, kBatchMaxBytes, b);
      if (b.Empty()) break;
      (void)GzipInto(b.Data, body);
      if (!(*spool)->Commit(b)) state.SkipWithError("commit failed");
      const double c1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      spoolCpu += c1 - c0;
      docs += static_cast<int64_t>(b.Size());
      copy.assign(b.Data);
      const double c2 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      (void)GzipInto(copy, body);
      gzipCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c2;
    }
  }
  state.counters["ratio"] = spoolCpu / gzipCpu;
  state.counters["spool_us/doc"] = (spoolCpu - gzipCpu) / static_cast<double>(docs) * 1e6;
}
BENCHMARK(BM_SpoolReadAndGzip)->Unit(benchmark::kMillisecond)->Iterations(8);

// Counts the compressed bytes the sender puts on the wire; one client throughout, as the
// pipeline keeps.
class CountingClient final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> Do(const platform::HttpRequest& req,
                                    const CancelToken& cancel) override {
    bytes += static_cast<int64_t>(req.body.size());
    ++requests;
    return inner_->Do(req, cancel);
  }
  std::unique_ptr<platform::HttpClient> inner_ = platform::MakeHttpClient();
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> requests{0};
};

void BM_EndToEnd(benchmark::State& state) {
  const int64_t per_call = state.range(0);  // documents per Enqueue, as one collector poll
  constexpr int64_t kDocsPerIteration = 20000;

  tarn::testing::TempDir dir;
  standin::Options opts;
  opts.port = 0;
  opts.quiet = true;
  opts.data_dir = dir.str();
  httplib::Server server;
  standin::RegisterIngestRoutes(server, opts);
  int port = server.bind_to_any_port(opts.host);
  std::thread serving([&] { server.listen_after_bind(); });

  auto spool = OpenSpool(dir.File("spool"), int64_t{512} << 20);
  CountingClient client;
  Sender sender;
  sender.Endpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/tarn-ingest";
  sender.Token = [] { return std::string("tarn-dev-token"); };
  sender.AgentVersion = "2.6.1";
  sender.Client = &client;
  const Identity id = identity();
  Pipeline pipe(**spool, sender, [&] { return id; });
  CancelSource stop;
  std::atomic<int64_t> enqueueAllocs{0}, deliverAllocs{0};
  std::thread runner([&, token = stop.Token()] {
    allocCounter = &deliverAllocs;
    pipe.Run(token);
    allocCounter = nullptr;
  });
  clockid_t run_clock;
  pthread_getcpuclockid(runner.native_handle(), &run_clock);

  // Gzip's own CPU per NDJSON byte, measured here on the same kind of lines into a reused buffer
  // as the sender compresses: single runs before and after the delivery run, and their median,
  // so that one run slowed by the machine's other work moves the floor little.
  const std::string batch = sampleBatch();
  std::vector<double> gzipRuns;
  std::string gzipOut;
  auto measureGzip = [&] {
    for (int i = 0; i < 9; ++i) {
      const double g0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      (void)GzipInto(batch, gzipOut);
      benchmark::DoNotOptimize(gzipOut.data());
      const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - g0;
      gzipRuns.push_back(cpu / static_cast<double>(batch.size()));
    }
  };
  measureGzip();

  const auto t = std::chrono::system_clock::now();
  int64_t next = 0;
  double enqueue_cpu = 0, run_cpu0 = cpuSeconds(run_clock);
  const int64_t deliverAllocs0 = deliverAllocs.load();
  std::vector<Doc> docs;
  for (auto _ : state) {
    for (int64_t done = 0; done < kDocsPerIteration; done += per_call) {
      state.PauseTiming();  // building documents is the collectors' cost
      docs.clear();
      for (int64_t i = 0; i < per_call; ++i) docs.push_back(sampleDoc(next++, t));
      state.ResumeTiming();
      double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      allocCounter = &enqueueAllocs;
      if (!pipe.Enqueue(docs)) state.SkipWithError("enqueue failed");
      allocCounter = nullptr;
      enqueue_cpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
    if (!opts.ingest->WaitForAccepted(next, 120s)) state.SkipWithError("not delivered");
  }
  // The last answer may still be on its way: let its batch be committed before stopping.
  while (pipe.Stats().PendingBytes > 0) std::this_thread::sleep_for(1ms);
  const double run_cpu = cpuSeconds(run_clock) - run_cpu0;
  stop.Cancel();
  runner.join();
  server.stop();
  serving.join();
  measureGzip();
  std::sort(gzipRuns.begin(), gzipRuns.end());
  const double gzip_per_byte = gzipRuns[gzipRuns.size() / 2];

  const double n = static_cast<double>(next);
  const double line_bytes = static_cast<double>(batch.size()) / static_cast<double>(kBatchMaxDocs);
  state.counters["docs/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["enqueue_us/doc"] = enqueue_cpu / n * 1e6;
  state.counters["deliver_us/doc"] = run_cpu / n * 1e6;
  state.counters["agent_cpu_docs/s"] = n / (enqueue_cpu + run_cpu);
  state.counters["wire_bytes/doc"] = static_cast<double>(client.bytes) / n;
  state.counters["deliver/gzip"] = run_cpu / (gzip_per_byte * line_bytes * n);
  state.counters["requests"] = static_cast<double>(client.requests);
  state.counters["enqueue_allocs/doc"] = static_cast<double>(enqueueAllocs.load()) / n;
  state.counters["deliver_allocs/doc"] =
      static_cast<double>(deliverAllocs.load() - deliverAllocs0) / n;
}
BENCHMARK(BM_EndToEnd)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
