// The tailer against the read it cannot avoid:
// - BM_PlainRead: a 64 KiB buffered read loop over a file of 1,000,000 nginx combined lines
//   (about 200 bytes each), warm page cache;
// - BM_TailerRead: the same file read to its end by Read with the collector's 8 MiB budget, from a
//   fresh position (each Read stores its position, as in the agent); "ratio" is its time over the
//   plain read's, measured in the same iteration;
// - BM_UnchangedPoll: one Read over 1,000 unchanged matching files (one status query per file,
//   no open, no store write).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tail/tailer.h"
#include "telemetry/checkpoints.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn;

constexpr int kLines = 1000000;

std::string nginxLine(int i) {
  return "203.0.113." + std::to_string(i % 250) +
         " - - [01/Dec/2023:10:00:00 +0000] \"GET /api/v1/items/" + std::to_string(i) +
         "?page=2&sort=desc HTTP/1.1\" 200 " + std::to_string(1000 + i % 9000) +
         " \"https://shop.example.com/cart\" \"Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
         "AppleWebKit/537.36\"\n";
}

struct Corpus {
  testing::TempDir dir;
  std::string path = dir.File("access.log");
  int64_t size = 0;
  Corpus() {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << nginxLine(i);
    out.close();
    size = static_cast<int64_t>(fs::file_size(path));
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

class NowFiles final : public tail::Files {
 public:
  Result<platform::FileStatus> Status(const std::string& path) override {
    return platform::StatFile(path);
  }
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

double cpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

int64_t plainRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  static char buf[65536];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

void BM_PlainRead(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(plainRead(c.path));
  state.SetBytesProcessed(state.iterations() * c.size);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_TailerRead(benchmark::State& state) {
  Corpus& c = corpus();
  auto files = std::make_shared<NowFiles>();
  double tailCpu = 0, plainCpu = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir stateDir;
    auto store = telemetry::LoadCheckpoints(stateDir.str());
    auto t = tail::New(c.path, **store, files);
    t->FromStart = true;
    state.ResumeTiming();
    double a = cpuSeconds();
    for (;;) {
      auto got = t->Read(tail::kCollectorBudget);
      if (got.empty()) break;
      lines += static_cast<int64_t>(got.size());
    }
    double b = cpuSeconds();
    benchmark::DoNotOptimize(plainRead(c.path));
    double d = cpuSeconds();
    tailCpu += b - a;
    plainCpu += d - b;
  }
  state.SetBytesProcessed(state.iterations() * c.size);
  state.counters["ratio"] = tailCpu / plainCpu;
  state.counters["cpu_us_per_line"] = tailCpu * 1e6 / static_cast<double>(lines);
}
BENCHMARK(BM_TailerRead)->Unit(benchmark::kMillisecond);

void BM_UnchangedPoll(benchmark::State& state) {
  testing::TempDir dir;
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(dir.File("f" + std::to_string(i) + ".log")) << nginxLine(i);
  }
  auto store = telemetry::LoadCheckpoints(dir.File("state"));
  auto t = tail::New(dir.File("*.log"), **store, std::make_shared<NowFiles>());
  t->Read(tail::kCollectorBudget);
  t->Read(tail::kCollectorBudget);
  auto before = fs::last_write_time((*store)->Path());
  for (auto _ : state) benchmark::DoNotOptimize(t->Read(tail::kCollectorBudget));
  if (fs::last_write_time((*store)->Path()) != before) state.SkipWithError("the store was written");
}
BENCHMARK(BM_UnchangedPoll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
