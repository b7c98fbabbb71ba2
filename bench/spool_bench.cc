// The spool and the checkpoint store against the disk work they cannot avoid:
// - Append of 1000 encoded documents (~600 bytes each) per call, against one raw write of the same
//   bytes plus one fsync on the same disk;
// - Next(5000, 4 MiB) + Commit draining several full segments, against reading the same files
//   sequentially (ratio), and against that plus one atomic cursor replacement per batch
//   (ratio_to_read_and_cursor_writes), the write every Commit must make;
// - SetMany of 200 keys.
// The machine is shared and fsync latency wanders, so each iteration does both the spool operation
// and its raw floor (alternating which goes first) and the "ratio" counter compares the two sums
// measured side by side. The reported time per iteration is the spool's alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
      std::to_string(1000000 + i) + "},\"message\":\"[Warning] Aborted connection " +
      std::to_string(i) +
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Arg "block": 0 = Append(lines), 1 = AppendBlock. Arg "old_segments": segments already in the
// directory, so that the cost of looking at them shows.
void BM_SpoolAppend(benchmark::State& state) {
  tarn::testing::TempDir tmp;
  const std::string dir = tmp.File("spool");
  const std::string rawPath = tmp.File("raw.ndjson");
  const auto lines = docLines();
  const std::string block = docBlock();
  auto s = OpenSpool(dir, kCap);
  addOldSegments(dir, static_cast<int>(state.range(1)));
  auto raw = platform::File::OpenForAppend(rawPath);
  double spoolSec = 0, rawSec = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    auto spoolOp = [&] {
      auto t0 = Clock::now();
      Status st = state.range(0) == 0 ? (*s)->Append(lines) : (*s)->AppendBlock(block);
      auto d = Clock::now() - t0;
      if (!st) state.SkipWithError(st.error().Message().c_str());
      spoolSec += seconds(d);
      return d;
    };
    auto rawOp = [&] {
      auto t0 = Clock::now();
      if (!raw->Write(block) || !raw->Sync()) state.SkipWithError("raw write");
      rawSec += seconds(Clock::now() - t0);
    };
    Clock::duration d;
    if (calls % 2 == 0) {
      d = spoolOp();
      rawOp();
    } else {
      rawOp();
      d = spoolOp();
    }
    state.SetIterationTime(seconds(d));
    ++calls;
    if (calls % 7 == 0) {  // a new raw file every ~4 MiB, as the spool starts a new segment
      (void)raw->Close();
      (void)platform::RemoveFile(rawPath);
      raw = platform::File::OpenForAppend(rawPath);
    }
    if (calls % 70 == 0) {  // bounded disk use
      (void)(*s)->Purge();
      addOldSegments(dir, static_cast<int>(state.range(1)));
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocsPerAppend);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.counters["raw_docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kDocsPerAppend) / rawSec);
  state.counters["ratio"] = spoolSec / rawSec;
}
BENCHMARK(BM_SpoolAppend)
    ->ArgNames({"block", "old_segments"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 120})
    ->UseManualTime()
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

// Reads every template segment from start to end through a 256 KiB buffer.
int64_t rawRead(const SegmentSet& set, std::vector<char>& buf) {
  int64_t sum = 0;
  for (const auto& n : set.names) {
    auto f = platform::File::OpenForRead(platform::JoinPath(set.templ, n));
    for (int64_t pos = 0;;) {
      auto r = f->ReadAt(pos, buf.data(), buf.size());
      if (!r || *r == 0) break;
      pos += static_cast<int64_t>(*r);
      sum += buf[0];
    }
  }
  return sum;
}

void BM_SpoolNextCommit(benchmark::State& state) {
  SegmentSet set;
  const std::string dir = set.tmp.File("spool");
  auto s = OpenSpool(dir, kCap);
  std::vector<char> buf(256 * 1024);
  int64_t docs = 0, sum = 0;
  double spoolSec = 0, rawSec = 0, cursorSec = 0;
  Batch b;  // reused, as a delivery loop can
  int64_t passes = 0;
  int64_t commitsPerPass = 8;  // 4 segments of 2 batches each (5000 documents, then the rest)
  const std::string cursorFloor = set.tmp.File("floor-cursor.json");
  for (auto _ : state) {
    set.linkInto(dir);
    auto spoolOp = [&] {
      auto t0 = Clock::now();
      int64_t commits = 0;
      for ((*s)->Next(5000, 4194304, b); !b.Empty(); (*s)->Next(5000, 4194304, b)) {
        docs += static_cast<int64_t>(b.Size());
        if (!(*s)->Commit(b)) state.SkipWithError("commit");
        ++commits;
      }
      commitsPerPass = commits;
      auto d = Clock::now() - t0;
      spoolSec += seconds(d);
      return d;
    };
    auto rawOp = [&] {
      auto t0 = Clock::now();
      sum += rawRead(set, buf);
      auto t1 = Clock::now();
      // The same number of atomic cursor replacements as the pass commits (its batches), the
      // durability every Commit owes; on ext4 each rename over the old file flushes the new one.
      for (int64_t i = 0; i < commitsPerPass; ++i) {
        (void)platform::WriteFileAtomicUnsynced(
            cursorFloor, "{\"segment\":\"seg-00000000000000000001.ndjson\",\"offset\":" +
                             std::to_string(i * 3000000) + ",\"dropped\":0}");
      }
      rawSec += seconds(t1 - t0);
      cursorSec += seconds(Clock::now() - t1);
    };
    Clock::duration d;
    if (passes++ % 2 == 0) {
      d = spoolOp();
      rawOp();
    } else {
      rawOp();
      d = spoolOp();
    }
    state.SetIterationTime(seconds(d));
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.SetItemsProcessed(docs);
  state.counters["raw_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * set.bytes) / rawSec,
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["ratio"] = spoolSec / rawSec;
  state.counters["ratio_to_read_and_cursor_writes"] = spoolSec / (rawSec + cursorSec);
  state.counters["commits_per_pass"] = static_cast<double>(commitsPerPass);
}
BENCHMARK(BM_SpoolNextCommit)->UseManualTime()->MinTime(3);

void BM_CheckpointsSetMany(benchmark::State& state) {
  tarn::testing::TempDir tmp;
  auto c = LoadCheckpoints(tmp.File("state"));
  int64_t pos = 0;
  for (auto _ : state) {
    Checkpoints::Updates u;
    for (int k = 0; k < 200; ++k) {
      u["tail:C:\\ProgramData\\MySQL\\Data\\log-" + std::to_string(k) + ".err"] =
          "{\"file_id\":\"0x1234abcd-" + std::to_string(k) +
          "\",\"offset\":" + std::to_string(pos++) + "}";
    }
    if (!(*c)->SetMany(u)) state.SkipWithError("save");
  }
}
BENCHMARK(BM_CheckpointsSetMany)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
