// Stamp + encode + EventID of a representative 25-field document, against SHA-256 alone over the
// same encoded bytes (the floor: the identifier must hash the whole document).
#include <benchmark/benchmark.h>

#include "platform/crypto.h"
#include "telemetry/doc.h"
#include "telemetry/stamp.h"

namespace {

using namespace tarn::telemetry;

Doc sampleDoc(std::chrono::system_clock::time_point t) {
  Doc d = New("event", "tarn.mysql.error", t);
  d.Set("message", "[Warning] Aborted connection 1234 to db: 'shop' user: 'app' host: '10.0.0.5'");
  d.Set("log.level", "warning");
  d.Set("log.file.path", "C:\\ProgramData\\MySQL\\MySQL Server 8.0\\Data\\HOST.err");
  d.Set("log.offset", int64_t{1234567});
  d.Set("mysql.thread_id", int64_t{1234});
  d.Set("user.name", "app");
  d.Set("source.ip", "10.0.0.5");
  d.Set("event.category", StringList{"database"});
  d.Set("event.type", StringList{"info"});
  d.Set("event.outcome", "failure");
  d.Set("service.type", "mysql");
  d.Set("tarn.mysql.error.code", "MY-010914");
  d.Set("tarn.mysql.error.subsystem", "Server");
  d.Set("process.pid", int64_t{4242});
  d.Set("tarn.latency", 0.125);
  return d;
}

Identity identity() {
  auto host = std::make_shared<HostFields>();
  (*host)["name"] = Value("WIN-SRV-01");
  (*host)["hostname"] = Value("win-srv-01");
  (*host)["os.version"] = Value("10.0.20348");
  (*host)["os.name"] = Value("Windows Server 2022 Standard");
  (*host)["ip"] = Value(StringList{"10.0.0.2", "fe80::1"});
  return Identity{"3f1c2a4e-8d5b-4c1e-9a7f-0b2d6e8c4a11", "org-42", "Acme Corp", "2.6.1", host};
}

// Documents are built outside the timed region (building them is the collectors' cost); each
// timed step stamps a fresh document and encodes its spool line, as Pipeline::Enqueue does.
void BM_StampEncodeEventID(benchmark::State& state) {
  constexpr int kBatch = 256;
  const auto t = std::chrono::system_clock::now();
  const Doc base = sampleDoc(t);
  const Identity id = identity();
  std::vector<Doc> docs;
  std::string line;
  for (auto _ : state) {
    state.PauseTiming();
    docs.assign(kBatch, base);
    state.ResumeTiming();
    for (Doc& d : docs) {
      line.clear();
      (void)StampAndEncode(d, t, id, line);
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_StampEncodeEventID);

// What a collector pays to build the ~18-field sample document from values it already holds
// (string literals and integers here; a parser moves its own strings in).
void BM_BuildSampleDoc(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    Doc d = sampleDoc(t);
    benchmark::DoNotOptimize(d.root().data());
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildSampleDoc);

// The same documents built as a collector builds them: a poll's batch of 256 at once, then
// dropped together after the batch is enqueued.
void BM_BuildSampleBatch(benchmark::State& state) {
  constexpr int kBatch = 256;
  const auto t = std::chrono::system_clock::now();
  std::vector<Doc> docs;
  docs.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) docs.push_back(sampleDoc(t));
    benchmark::DoNotOptimize(docs.data());
    docs.clear();
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildSampleBatch);

// The event identifier alone over a stamped document's bytes: SHA-256 through the thread's
// reused digest context, plus the hex text.
void BM_EventID(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  Doc d = sampleDoc(t);
  Stamp(d, t, identity());
  const std::string encoded = d.Encode().value();
  for (auto _ : state) {
    auto id = EventID("3f1c2a4e-8d5b-4c1e-9a7f-0b2d6e8c4a11", "tarn.mysql.error", encoded);
    benchmark::DoNotOptimize(id.data());
  }
}
BENCHMARK(BM_EventID);

void BM_Sha256Floor(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  Doc d = sampleDoc(t);
  Stamp(d, t, identity());
  const std::string encoded = d.Encode().value();
  for (auto _ : state) {
    auto digest = tarn::platform::Sha256(encoded);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Floor);

// Encoding alone of the stamped document, the other part of StampAndEncode's floor.
void BM_EncodeOnly(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  Doc d = sampleDoc(t);
  Stamp(d, t, identity());
  std::string line;
  for (auto _ : state) {
    line.clear();
    (void)d.EncodeTo(line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_EncodeOnly);

// Copying a built document (the untimed setup of BM_StampEncodeEventID).
void BM_CopyOnly(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  Doc d = sampleDoc(t);
  for (auto _ : state) {
    Doc c = d;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyOnly);

}  // namespace

BENCHMARK_MAIN();
