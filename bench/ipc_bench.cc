// The window asks for the status every 3 seconds: one Call is a connect, a request line, a
// dispatch and a response line. Measured whole over a real Unix-domain socket, and its encoding
// and decoding parts alone.
#include <benchmark/benchmark.h>

#include "base/cancel.h"

#include "ipc/client.h"
#include "ipc/fake_handler.h"
#include "ipc/server.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace {

using namespace tarn;

// The same filled-in status feeds all three benchmarks, so the encoding and decoding parts can be
// set against the full call. The time stamps are read anew on each call of this function.
ipc::StatusResponse sampleStatus() {
  ipc::StatusResponse s;
  s.Registered = true;
  s.Connected = true;
  s.OrgID = "ACME";
  s.OrgName = "Acme Corp";
  s.DeviceID = "3f1c2a4e-8d5b-4c1e-9a7f-0b2d6e8c4a11";
  s.DeviceName = "WIN-SRV-01";
  s.OS = "Windows Server 2022 Standard";
  s.Platform = "windows";
  s.Version = "2.6.1";
  s.Collectors = {"telemetry", "events", "metrics"};
  s.EventsToday = 123456;
  s.LastSync = Time::Now();
  s.RegisteredAt = Time::Now();
  s.SpoolBytes = 7340032;
  s.LastDelivered = Time::Now();
  s.Health = {"audit policy: logon auditing is off"};
  return s;
}

void BM_EncodeStatusResponse(benchmark::State& state) {
  const ipc::StatusResponse s = sampleStatus();
  for (auto _ : state) benchmark::DoNotOptimize(ipc::Encode(s));
}
BENCHMARK(BM_EncodeStatusResponse);

void BM_DecodeStatusResponse(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const std::string text = ipc::Encode(sampleStatus());
  for (auto _ : state) benchmark::DoNotOptimize(ipc::DecodeStatusResponse(text));
}
BENCHMARK(BM_DecodeStatusResponse);

void BM_StatusCall(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakePlatform os;
  os.env["ProgramData"] = dir.File("pd");
  os.home = dir.File("home");
  os.elevated = true;
  testing::FakeHandler handler;
  handler.status = sampleStatus();
  CancelSource stop;
  ipc::Server server(os, handler);
  // The server must have started before the first Call. On failure the return skips the loop.
  if (auto st = server.Start(stop.Token()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    // Call is given only the platform and the command, so client and server must share this one
    // FakePlatform to meet.
    auto r = ipc::Call(os, "status");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      // SkipWithError does not leave the loop by itself, and r holds no Data after a failure.
      break;
    }
    benchmark::DoNotOptimize(r->Data);
  }
  // Cancelled after the last call, while the server and the handler it was given still exist.
  stop.Cancel();
}
BENCHMARK(BM_StatusCall);

}  // namespace

BENCHMARK_MAIN();
