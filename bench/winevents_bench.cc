// Windows events: the cost of ParseEvents + ToDoc per event against pugixml's parse of the same
// bytes alone, and the peak memory of one full poll streamed into a real pipeline and spool.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "telemetry/checkpoints.h"
#include "telemetry/pipeline.h"
#include "telemetry/spool.h"
#include "winevents/collector.h"
#include "winevents/event.h"
#include "winevents/mapping.h"

namespace {

using namespace tarn;

// Returns the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error, and buffer() relies on that to detect a missing fixture.
std::string fixture(const std::string& name) {
  // __FILE__ is relative to the build directory (two levels above this binary) when the build
  // names sources relatively.
  std::filesystem::path src(__FILE__);
  if (src.is_relative()) {
    // Going through the executable's own path makes the lookup independent of the working
    // directory. With the binary at /r/build/bench/b and __FILE__ as ../bench/x.cc, src becomes
    // /r/build/../bench/x.cc, and the two parent steps below leave /r/build/.., which holds
    // tests/.
    src = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / src;
  }
  auto dir = src.parent_path().parent_path() / "tests" / "winevents" / "testdata";
  // Binary mode keeps each fixture's line ending as stored.
  std::ifstream in(dir / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 1,000 events as wevtutil prints them (one per line, CR LF), cycling through `names`.
std::string buffer(const std::vector<std::string>& names) {
  std::vector<std::string> texts;
  for (const auto& n : names) {
    texts.push_back(fixture(n));
    if (texts.back().empty()) {
      std::fprintf(stderr, "missing fixture %s\n", n.c_str());
      std::exit(1);
    }
  }
  std::string out;
  // Names early in the list weigh slightly more: with the 17 names of kMix, 1,000 is 58 full
  // rounds plus 14, so the first 14 fixtures appear 59 times and the last three 58 times.
  for (int i = 0; i < 1000; ++i) out += texts[i % texts.size()];
  return out;
}

const std::vector<std::string> kMix = {
    "4624_type2.xml",    "4624_type3.xml", "4624_type10.xml", "4625.xml",   "4688.xml",
    "4720.xml",          "4722.xml",       "4726.xml",        "4738.xml",   "7045.xml",
    "sysmon1.xml",       "sysmon3.xml",    "sysmon22.xml",    "ps4104.xml", "rendering.xml",
    "userdata_1102.xml", "classic.xml"};

// Destroying the events and documents falls inside the timed loop, so their deallocation is part
// of the reported cost.
void parseAndMap(benchmark::State& state, const std::string& buf) {
  size_t docs = 0;
  for (auto _ : state) {
    std::vector<winevents::Event> events = winevents::ParseEvents(buf);
    for (const auto& e : events) {
      telemetry::Doc d = winevents::ToDoc("device", e);
      benchmark::DoNotOptimize(d);
      ++docs;
    }
  }
  // docs already adds up over all iterations, so it is not multiplied by state.iterations() as the
  // byte count is.
  state.SetItemsProcessed(static_cast<int64_t>(docs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void pugixmlOnly(benchmark::State& state, const std::string& buf) {
  std::vector<std::string_view> pieces;
  // Splitting happens once, before timing starts, so the loop measures XML parsing alone. The
  // pieces are views into buf, which must stay alive and unchanged; the callers pass
  // function-level statics.
  winevents::ForEachEventText(buf, [&](std::string_view p) { pieces.push_back(p); });
  for (auto _ : state) {
    for (std::string_view p : pieces) {
      pugi::xml_document doc;
      // load_buffer parses a private copy of the text, unlike the in-place variants, so the same
      // pieces can be parsed again in the next iteration.
      auto r = doc.load_buffer(p.data(), p.size(), pugi::parse_default, pugi::encoding_utf8);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pieces.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_ParseAndMap_Mix(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the static builds the buffer only on the first call.
  static const std::string buf = buffer(kMix);
  parseAndMap(state, buf);
}
void BM_PugixmlOnly_Mix(benchmark::State& state) {
  static const std::string buf = buffer(kMix);
  pugixmlOnly(state, buf);
}
void BM_ParseAndMap_4624(benchmark::State& state) {
  static const std::string buf = buffer({"4624_type3.xml"});
  parseAndMap(state, buf);
}
void BM_PugixmlOnly_4624(benchmark::State& state) {
  static const std::string buf = buffer({"4624_type3.xml"});
  pugixmlOnly(state, buf);
}
// The two halves on their own.
void BM_ParseOnly_4624(benchmark::State& state) {
  static const std::string buf = buffer({"4624_type3.xml"});
  for (auto _ : state) benchmark::DoNotOptimize(winevents::ParseEvents(buf));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
void BM_ToDocOnly_4624(benchmark::State& state) {
  static const std::vector<winevents::Event> events =
      winevents::ParseEvents(buffer({"4624_type3.xml"}));
  for (auto _ : state) {
    for (const auto& e : events) benchmark::DoNotOptimize(winevents::ToDoc("device", e));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_ParseOnly_4624)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToDocOnly_4624)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAndMap_Mix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugixmlOnly_Mix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAndMap_4624)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugixmlOnly_4624)->Unit(benchmark::kMicrosecond);

// ---- memory of one poll ----

int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix must include the colon, because std::stoll has to start at the blanks before the
    // number. For "VmRSS:" the line "VmRSS:   1234 kB" gives 1234, as parsing stops at the unit.
    // Without a matching line the result is -1.
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

// An event of about `size` bytes: a 4688 with a long command line, or a 4104 script block.
std::string generated(std::string_view channel, uint64_t record, size_t size, bool script) {
  std::string head =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-Security-Auditing' "
      "Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>" +
      std::string(script ? "4104" : "4688") +
      "</EventID><Version>2</Version><Level>0</Level><Task>13312</Task><Opcode>0</Opcode>"
      "<Keywords>0x8020000000000000</Keywords><TimeCreated "
      "SystemTime='2024-05-01T10:00:02.1234567Z'/><EventRecordID>" +
      std::to_string(record) +
      "</EventRecordID><Execution ProcessID='4' ThreadID='88'/>"
      "<Channel>" +
      std::string(channel) +
      "</Channel><Computer>WS01.corp.example</Computer><Security/></System><EventData>"
      "<Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='SubjectUserName'>WS01$</Data>"
      "<Data Name='SubjectDomainName'>CORP</Data><Data Name='NewProcessId'>0x1a2c</Data>"
      "<Data Name='NewProcessName'>C:\\Windows\\System32\\cmd.exe</Data>"
      "<Data Name='ProcessId'>0x4</Data><Data Name='" +
      std::string(script ? "ScriptBlockText" : "CommandLine") + "'>";
  std::string tail = "</Data></EventData></Event>";
  std::string body;
  // Padding is added in whole 66-byte lines, so an event ends up at least `size` bytes long and
  // less than 66 over. If the fixed parts alone exceed `size`, the body stays empty. The text has
  // no character that needs XML escaping.
  const std::string line = "Get-ChildItem -Path C:\\Users -Recurse | Where-Object Length -gt 0\n";
  while (head.size() + body.size() + tail.size() < size) body += line;
  return head + body + tail;
}

void pollMemory(benchmark::State& state, size_t eventBytes, bool script) {
  const uint64_t perChannel = 5000;
  for (auto _ : state) {
    testing::TempDir dir;
    auto store = telemetry::LoadCheckpoints(dir.File("state"));
    auto spool = telemetry::OpenSpool(dir.File("spool"), 536870912);
    if (!store || !spool) {
      state.SkipWithError("cannot open the store or the spool");
      return;
    }
    telemetry::Pipeline pipeline(**spool, telemetry::Sender{}, [] {
      return telemetry::Identity{"dev-1", "org", "Org", "2.6.1", nullptr};
    });
    telemetry::Checkpoints::Updates start;
    for (std::string_view ch : winevents::kChannels) {
      // The script case stores a start position for one channel only. The index is a place in
      // winevents::kChannels, so reordering that table changes which channel is used.
      if (!script || ch == winevents::kChannels[4]) start["winlog:" + std::string(ch)] = "0";
    }
    (void)(*store)->SetMany(start);
    testing::FakePlatform os;
    os.tool_handler = [&](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
      constexpr std::string_view kQuery = "/q:*[System[EventRecordID>";
      platform::ToolOutput out;
      // Any other command gets empty output. The size check must come first, since argv[2] and
      // argv[3] are read below.
      if (run.argv.size() < 4 || !run.argv[3].starts_with(kQuery)) return out;
      uint64_t after = std::stoull(run.argv[3].substr(kQuery.size()));
      // Serves at most 1,000 records per call. A query for records above 2000 returns 2001 to
      // 3000, and one above 5000 returns nothing, which marks the channel's end. At 30 KiB per
      // event, a full answer is about 29 MiB of text.
      for (uint64_t id = after + 1; id <= perChannel && id <= after + 1000; ++id) {
        out.out += generated(run.argv[2], id, eventBytes, script) + "\r\n";
      }
      return out;
    };
    winevents::Collector collector(os, **store, [] { return std::string("dev-1"); });
    size_t docs = 0;
    // Start the peak over from the current resident size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Taken after the setup, so the store, spool and pipeline are excluded from the growth. Memory
    // still resident from earlier benchmarks counts in this baseline.
    const int64_t before = statusKiB("VmRSS:");
    collector.Poll(CancelToken(), [&](std::vector<telemetry::Doc> batch) {
      // Counts what the collector hands over, before the result of Enqueue is known.
      docs += batch.size();
      return pipeline.Enqueue(batch);
    });
    const int64_t peak = statusKiB("VmHWM:");
    state.counters["docs"] = static_cast<double>(docs);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["spool_MiB"] = static_cast<double>((*spool)->Stats().PendingBytes) / 1048576.0;
  }
}

void BM_PollMemory_12x5000x2KB(benchmark::State& state) { pollMemory(state, 2048, false); }
// The generated text totals about 146 MiB, a yardstick for judging whether the reported growth
// reflects streaming or holding everything at once.
void BM_PollMemory_5000x30KB_ScriptBlocks(benchmark::State& state) {
  pollMemory(state, 30 * 1024, true);
}
// One iteration is enough because the counters are overwritten, not summed. The reported time also
// includes opening the stores and generating the events, so it is not the collector's cost alone.
BENCHMARK(BM_PollMemory_12x5000x2KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollMemory_5000x30KB_ScriptBlocks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
