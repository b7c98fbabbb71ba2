// The spool and the checkpoint store against the disk work they cannot avoid:
// - Append of 1000 encoded documents (~600 bytes each) per call, against one raw write of the same
//   bytes plus one fsync on the same disk;
// - Next(5000, 4 MiB) + Commit draining several full segments, against reading the same files
//   sequentially;
// - SetMany of 200 keys.
// After the run, the ratios to the raw floors are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "telemetry/checkpoints.h"
#include "telemetry/spool.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn;
using namespace tarn::telemetry;

constexpr int kDocsPerAppend = 1000;
constexpr int64_t kCap = int64_t{512} << 20;

// A document line of about 600 bytes, shaped like an encoded event.
std::string docLine(int i) {
  std::string d =
      "{\"@timestamp\":\"2025-03-01T10:00:00.5Z\",\"agent\":{\"id\":\"3f1c2a4e-8d5b-4c1e-9a7f-"
      "0b2d6e8c4a11\",\"version\":\"2.6.1\"},\"ecs\":{\"version\":\"8.11.0\"},\"event\":{"
      "\"dataset\":\"tarn.mysql.error\",\"id\":\"5e0c6f3b2a7d9e8f1c4b6a0d3e2f1a9b8c7d6e5f\","
      "\"kind\":\"event\",\"module\":\"tarn\"},\"host\":{\"name\":\"WIN-SRV-01\"},\"log\":{"
      "\"file\":{\"path\":\"C:\\\\ProgramData\\\\MySQL\\\\Data\\\\HOST.err\"},\"offset\":" +
      std::to_string(1000000 + i) +
      "},\"message\":\"[Warning] Aborted connection " + std::to_string(i) +
      " to db: 'shop' user: 'app' host: '10.0.0.5' (Got an error reading communication "
      "packets)\",\"tarn\":{\"device_id\":\"3f1c2a4e-8d5b-4c1e-9a7f-0b2d6e8c4a11\"}}";
  d.resize(600, ' ');  // trailing spaces keep it valid JSON
  return d;
}

std::vector<std::string> docLines() {
  std::vector<std::string> v;
  for (int i = 0; i < kDocsPerAppend; ++i) v.push_back(docLine(i));
  return v;
}

std::string docBlock() {
  std::string b;
  for (const auto& l : docLines()) {
    b += l;
    b += '\n';
  }
  return b;
}

// Old segments left in the directory, so that the cost of looking at them shows.
void addOldSegments(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "seg-%020d.ndjson", i + 1);
    (void)platform::WriteFile(platform::JoinPath(dir, name), docLine(i) + "\n");
  }
}

void BM_RawWriteAndFsync(benchmark::State& state) {
  tarn::testing::TempDir tmp;
  const std::string block = docBlock();
  auto f = platform::File::OpenForAppend(tmp.File("raw.ndjson"));
  int calls = 0;
  for (auto _ : state) {
    if (!f->Write(block) || !f->Sync()) state.SkipWithError("write");
    if (++calls % 7 == 0) {  // a new file every ~4 MiB, as the spool does
      state.PauseTiming();
      (void)f->Close();
      (void)platform::RemoveFile(tmp.File("raw.ndjson"));
      f = platform::File::OpenForAppend(tmp.File("raw.ndjson"));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocsPerAppend);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_RawWriteAndFsync)->UseRealTime()->MinTime(3);

// Arg 0: Append(lines); 1: AppendBlock. Arg 1: number of old segments in the directory.
void BM_SpoolAppend(benchmark::State& state) {
  tarn::testing::TempDir tmp;
  const std::string dir = tmp.File("spool");
  const auto lines = docLines();
  const std::string block = docBlock();
  auto s = OpenSpool(dir, kCap);
  addOldSegments(dir, static_cast<int>(state.range(1)));
  int calls = 0;
  for (auto _ : state) {
    Status st = state.range(0) == 0 ? (*s)->Append(lines) : (*s)->AppendBlock(block);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (++calls % 70 == 0) {  // keep the disk use bounded; never times a purge
      state.PauseTiming();
      (void)(*s)->Purge();
      addOldSegments(dir, static_cast<int>(state.range(1)));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocsPerAppend);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_SpoolAppend)
    ->ArgNames({"block", "old_segments"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 120})
    ->UseRealTime()
    ->MinTime(3);

constexpr int kSegments = 4;

// kSegments full segments of ~600-byte documents, kept as a template that each pass links back
// into the spool directory (the data stays in the page cache, as in a warm spool).
struct SegmentSet {
  tarn::testing::TempDir tmp;
  std::string templ = tmp.File("template");
  std::vector<std::string> names;
  int64_t bytes = 0;

  SegmentSet() {
    (void)platform::MakeDirs(templ, 0700);
    const std::string block = docBlock();
    for (int i = 0; i < kSegments; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "seg-%020d.ndjson", i + 1);
      std::string data;
      while (static_cast<int64_t>(data.size()) < kSpoolSegmentBytes) data += block;
      (void)platform::WriteFile(platform::JoinPath(templ, name), data);
      names.push_back(name);
      bytes += static_cast<int64_t>(data.size());
    }
  }
  void linkInto(const std::string& dir) {
    for (const auto& n : names) {
      fs::create_hard_link(fs::path(templ) / n, fs::path(dir) / n);
    }
  }
};

void BM_RawSequentialRead(benchmark::State& state) {
  SegmentSet set;
  std::vector<char> buf(256 * 1024);
  int64_t sum = 0;
  for (auto _ : state) {
    for (const auto& n : set.names) {
      auto f = platform::File::OpenForRead(platform::JoinPath(set.templ, n));
      int64_t pos = 0;
      for (;;) {
        auto r = f->ReadAt(pos, buf.data(), buf.size());
        if (!r || *r == 0) break;
        pos += static_cast<int64_t>(*r);
        sum += buf[0];
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * set.bytes);
}
BENCHMARK(BM_RawSequentialRead)->UseRealTime()->MinTime(3);

void BM_SpoolNextCommit(benchmark::State& state) {
  SegmentSet set;
  const std::string dir = set.tmp.File("spool");
  auto s = OpenSpool(dir, kCap);
  int64_t docs = 0;
  Batch b;  // reused, as the delivery loop does
  for (auto _ : state) {
    state.PauseTiming();
    set.linkInto(dir);
    state.ResumeTiming();
    for ((*s)->Next(5000, 4194304, b); !b.Empty(); (*s)->Next(5000, 4194304, b)) {
      docs += static_cast<int64_t>(b.Size());
      if (!(*s)->Commit(b)) state.SkipWithError("commit");
    }
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.SetItemsProcessed(docs);
}
BENCHMARK(BM_SpoolNextCommit)->UseRealTime()->MinTime(3);

void BM_CheckpointsSetMany(benchmark::State& state) {
  tarn::testing::TempDir tmp;
  auto c = LoadCheckpoints(tmp.File("state"));
  int64_t pos = 0;
  for (auto _ : state) {
    Checkpoints::Updates u;
    for (int k = 0; k < 200; ++k) {
      u["tail:C:\\ProgramData\\MySQL\\Data\\log-" + std::to_string(k) + ".err"] =
          "{\"file_id\":\"0x1234abcd-" + std::to_string(k) + "\",\"offset\":" +
          std::to_string(pos++) + "}";
    }
    if (!(*c)->SetMany(u)) state.SkipWithError("save");
  }
}
BENCHMARK(BM_CheckpointsSetMany)->UseRealTime()->MinTime(3);

// Keeps each run's real time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratios() const {
    auto ratio = [&](const std::string& a, const std::string& b) {
      auto ia = times_.find(a), ib = times_.find(b);
      if (ia == times_.end() || ib == times_.end()) return;
      std::printf("%-60s %.3fx %s\n", a.c_str(), ia->second / ib->second, b.c_str());
    };
    std::printf("\nRatios (real time per iteration):\n");
    for (const auto& [name, t] : times_) {
      if (name.rfind("BM_SpoolAppend", 0) == 0) ratio(name, "BM_RawWriteAndFsync/min_time:3.000/real_time");
    }
    ratio("BM_SpoolNextCommit/min_time:3.000/real_time", "BM_RawSequentialRead/min_time:3.000/real_time");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  return 0;
}
