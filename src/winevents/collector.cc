#include "winevents/collector.h"

#include <charconv>
#include <optional>

#include "base/utf8.h"
#include "platform/console_text.h"
#include "winevents/event.h"
#include "winevents/mapping.h"

namespace tarn::winevents {

const std::vector<std::string_view> kChannels = {
    "Security",
    "System",
    "Application",
    "Microsoft-Windows-Sysmon/Operational",
    "Microsoft-Windows-PowerShell/Operational",
    "Windows PowerShell",
    "Microsoft-Windows-Windows Defender/Operational",
    "Microsoft-Windows-TaskScheduler/Operational",
    "Microsoft-Windows-WMI-Activity/Operational",
    "Microsoft-Windows-CodeIntegrity/Operational",
    "Microsoft-Windows-Bits-Client/Operational",
    "OpenSSH/Operational",
};

namespace {

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Security's filtering-platform connection events: far too many to be worth sending.
bool dropped(std::string_view channel, std::string_view eventID) {
  return channel == "Security" && (eventID == "5156" || eventID == "5157" || eventID == "5158");
}

}  // namespace

Collector::Collector(platform::Platform& os, telemetry::Checkpoints& store,
                     std::function<std::string()> deviceID)
    : os_(os), store_(store), deviceID_(std::move(deviceID)) {}

void Collector::Poll(const CancelToken& cancel, const agent::DocSink& sink) {
  for (std::string_view channel : kChannels) {
    if (cancel.Cancelled()) return;
    pollChannel(channel, cancel, sink);
  }
}

Result<std::string> Collector::wevtutil(std::vector<std::string> args, const CancelToken& cancel) {
  platform::ToolRun run;
  run.argv.reserve(args.size() + 1);
  run.argv.push_back("wevtutil");
  for (std::string& a : args) run.argv.push_back(std::move(a));
  run.limit = kWevtutilLimit;
  run.cancel = cancel;
  auto out = os_.RunTool(run);
  if (!out) return Fail(out.error());
  if (out->exit_code != 0) {
    return Fail(Error("wevtutil: exit status " + std::to_string(out->exit_code)));
  }
  // Batches of script blocks run to tens of megabytes: keep valid UTF-8 without a copy.
  if (!out->out.starts_with("\xEF\xBB\xBF") && IsValidUtf8(out->out)) return std::move(out->out);
  return platform::ToolTextToUtf8(out->out);
}

Result<uint64_t> Collector::newestRecordID(std::string_view channel, const CancelToken& cancel) {
  auto out = wevtutil({"qe", std::string(channel), "/c:1", "/rd:true", "/f:XML"}, cancel);
  if (!out) return Fail(out.error());
  std::vector<Event> events = ParseEvents(*out);
  if (events.empty()) return uint64_t{0};
  auto id = parseUnsigned(events.front().RecordID);
  if (!id) {
    return Fail(errc::kInvalidArgument, "newest record of " + std::string(channel) +
                                            ": bad record id " + events.front().RecordID);
  }
  return *id;
}

void Collector::store(const std::string& key, uint64_t value) {
  // A failed save keeps the value in memory; the next successful one writes it.
  (void)store_.SetMany({{key, std::to_string(value)}});
}

void Collector::pollChannel(std::string_view channel, const CancelToken& cancel,
                            const agent::DocSink& sink) {
  const std::string key = std::string(kCheckpointPrefix) + std::string(channel);
  std::optional<uint64_t> checkpoint = parseUnsigned(store_.Get(key));
  if (!checkpoint) {
    auto newest = newestRecordID(channel, cancel);
    if (newest) store(key, *newest);
    return;
  }
  uint64_t last = *checkpoint;
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    if (cancel.Cancelled()) return;
    auto out = wevtutil(
        {"qe", std::string(channel), "/q:*[System[EventRecordID>" + std::to_string(last) + "]]",
         "/c:" + std::to_string(kBatchSize), "/f:XML"},
        cancel);
    if (!out) return;

    const uint64_t before = last;
    int pieces = 0, seen = 0;
    std::vector<telemetry::Doc> slice;
    size_t sliceBytes = 0;
    ForEachEventText(*out, [&](std::string_view raw) {
      ++pieces;
      Event e;
      const bool decoded = parseEvent(raw, e);
      // An event that does not decode still moves the checkpoint when its record ID can be
      // found, so a run of broken events cannot stall the channel.
      auto id = parseUnsigned(decoded ? std::string_view(e.RecordID) : FindRecordID(raw));
      if (!id) return;
      ++seen;
      if (*id > last) last = *id;
      if (!decoded || dropped(channel, e.EventID)) return;
      slice.push_back(ToDoc(deviceID_(), e));
      sliceBytes += raw.size();
      if (sliceBytes >= sliceBytes_) {
        store(key, last);
        (void)sink(std::move(slice));
        slice.clear();
        sliceBytes = 0;
      }
    });

    if (seen == 0) {
      auto newest = newestRecordID(channel, cancel);
      if (!newest || *newest >= last) return;
      // The log was cleared and its numbering restarted. Every record of the new numbering was
      // written after the clear (the first is the clear itself), so read them all.
      last = 0;
      store(key, last);
      continue;
    }
    store(key, last);
    if (!slice.empty()) (void)sink(std::move(slice));
    if (pieces < kBatchSize || last == before) return;
  }
}

}  // namespace tarn::winevents
