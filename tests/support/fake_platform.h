// A scripted Platform for tests: answers come from public fields, calls are recorded. It never
// touches the real machine: SetDacl only records the call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarn::testing {

// Most overrides hand back the matching public field, so a test fills in the fields before it runs
// the code under test. RunTool and SetDacl also append what they were given to the recordings,
// under `mu`, and the test inspects those afterwards. RunTool takes its answer from `tool_handler`
// when that is set and from `tools` otherwise, while the three registry readers share one lookup
// over their own maps. Scripting fields other than the two that RunTool reads are read without the
// lock, so they should not change while another thread is calling.
class FakePlatform final : public platform::Platform {
 public:
  platform::PathFlavor flavor = platform::PathFlavor::kPosix;
  std::map<std::string, std::string, std::less<>> env;
  std::string home;
  Result<std::string> host_name = std::string("testhost");
  Result<std::string> dns_domain = std::string();
  bool elevated = false;
  // Runs of the same program with different arguments get the same answer from here; telling them
  // apart takes `tool_handler`.
  std::map<std::string, Result<platform::ToolOutput>> tools;  // keyed by argv[0]
  // When set, answers every tool run instead of `tools` (called without `mu` held).
  std::function<Result<platform::ToolOutput>(const platform::ToolRun&)> tool_handler;
  std::map<std::string, std::string, std::less<>> registry_strings;  // "key\\name" -> value
  std::map<std::string, uint32_t, std::less<>> registry_dwords;
  std::map<std::string, uint64_t, std::less<>> registry_qwords;
  Result<std::vector<platform::NetInterface>> interfaces = std::vector<platform::NetInterface>{};
  std::string executable = "/opt/tarn/tarn-gui";
  // Starts at the epoch and moves only when the test assigns it, so two calls of Now give the same
  // time.
  std::chrono::system_clock::time_point clock{};

  std::mutex mu;  // guards the recordings below
  std::vector<std::vector<std::string>> runs;   // argv of every tool run
  std::vector<platform::ToolRun> tool_runs;     // every tool run whole (limit, token)
  std::vector<std::pair<std::string, std::string>> dacls;  // (path, sddl)

  platform::PathFlavor Flavor() const override { return flavor; }
  std::optional<std::string> Getenv(std::string_view name) override {
    auto it = env.find(name);
    // A name mapped to "" comes back as an engaged, empty string; only a name missing from the map
    // gives nullopt.
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::string HomeDir() override { return home; }
  Result<std::string> HostName() override { return host_name; }
  Result<std::string> DnsDomain() override { return dns_domain; }
  bool IsElevated() override { return elevated; }
  Status SetDacl(const std::string& path, std::string_view sddl) override {
    std::lock_guard lock(mu);
    dacls.emplace_back(path, std::string(sddl));
    return Ok();
  }
  Result<platform::ToolOutput> RunTool(const platform::ToolRun& run) override {
    std::function<Result<platform::ToolOutput>(const platform::ToolRun&)> handler;
    {
      std::lock_guard lock(mu);
      // Recorded before an answer is chosen, so runs that end in "not found" show up too.
      runs.push_back(run.argv);
      tool_runs.push_back(run);
      // Copied so that it can be called after the lock is released: a handler that looks at the
      // recordings may take `mu` itself, which would deadlock on this non-recursive mutex.
      handler = tool_handler;
    }
    if (handler) return handler(run);
    std::lock_guard lock(mu);
    auto it = tools.find(run.argv.at(0));
    if (it == tools.end()) return Fail(errc::kNotFound, "running " + run.argv.at(0) + ": not found");
    return it->second;
  }
  Result<std::string> ReadRegistryString(std::string_view key, std::string_view name) override {
    return lookup(registry_strings, key, name);
  }
  Result<uint32_t> ReadRegistryDword(std::string_view key, std::string_view name) override {
    return lookup(registry_dwords, key, name);
  }
  Result<uint64_t> ReadRegistryQword(std::string_view key, std::string_view name) override {
    return lookup(registry_qwords, key, name);
  }
  Result<std::vector<platform::NetInterface>> Interfaces() override { return interfaces; }
  std::string ExecutablePath() override { return executable; }
  std::chrono::system_clock::time_point Now() override { return clock; }

 private:
  template <typename M>
  static Result<typename M::mapped_type> lookup(const M& m, std::string_view key,
                                                std::string_view name) {
    // Key and name are joined by one backslash, so key "A\B" with name "C" finds the entry
    // "A\B\C". The match is exact, including case.
    auto it = m.find(std::string(key) + "\\" + std::string(name));
    if (it == m.end()) return Fail(errc::kNotFound, "registry value not found");
    return it->second;
  }
};

}  // namespace tarn::testing
