#include "agent/probes.h"

#include <cstdio>

#include "config/build.h"
#include "inventory/inventory.h"

namespace tarn::agent {

namespace {

// The host probes of this build. Each collector package contributes its methods; a probe that is
// not in the build keeps the base class's "not available" answer.
class BuiltInProbes final : public Probes {
 public:
  explicit BuiltInProbes(platform::Platform& os) : os_(os) {}

  // Posture, disk encryption, drive health, uptime and temperature.

  // Time sync and user sessions.

 private:
  [[maybe_unused]] platform::Platform& os_;
};

// Inventory: one collector per start of collection, reading its state from the state directory.
class BuiltInInventory final : public Inventory {
 public:
  BuiltInInventory(platform::Platform& os, const std::string& stateDir,
                   std::function<void(std::string_view)> log)
      : inv_(os, stateDir, "/", std::move(log)) {}
  std::vector<telemetry::Doc> Run(SystemTime now, const CancelToken& cancel) override {
    return inv_.Run(now, cancel);
  }
  void Commit() override { inv_.Commit(); }

 private:
  inventory::Collector inv_;
};

}  // namespace

Collectors BuiltInCollectors(platform::Platform& os) {
  return BuiltInCollectors(os, CollectorSettings{std::string(config::BaseURL), nullptr, {}});
}

Collectors BuiltInCollectors(platform::Platform& os, const CollectorSettings& settings) {
  std::function<void(std::string_view)> log = settings.log;
  if (!log) {
    log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  }
  Collectors c;
  c.probes = std::make_shared<BuiltInProbes>(os);
  // Host sampler and its failure count.

  // Inventory.
  c.newInventory = [&os, log](const std::string& stateDir) -> std::unique_ptr<Inventory> {
    return std::make_unique<BuiltInInventory>(os, stateDir, log);
  };

  // Event sources (Windows event channels, application logs).

  // Legacy metrics payload.

  return c;
}

}  // namespace tarn::agent
