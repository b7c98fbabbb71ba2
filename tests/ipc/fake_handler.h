// A scripted ipc::Handler: answers come from public fields, calls are recorded. Register reports
// `steps` through its callback; with `block_register` set it stops after the first step until
// Release(). Every state-changing call notes whether another one was running at the same time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/server.h"

namespace tarn::testing {

class FakeHandler final : public ipc::Handler {
 public:
  ipc::StatusResponse status;
  ipc::AboutResponse about;
  std::vector<ipc::RegisterProgress> steps;
  Result<ipc::RegisterResult> register_result = ipc::RegisterResult{"ACME", "Acme Ltd", "dev-1"};
  ::tarn::Status pause_result = Ok();
  ::tarn::Status disconnect_result = Ok();
  ::tarn::Status import_result = Ok();
  bool block_register = false;

  ipc::StatusResponse Status() override {
    record("Status");
    return status;
  }
  ipc::AboutResponse About() override {
    record("About");
    return about;
  }
  ::tarn::Status SetPaused(bool paused) override {
    exclusive scope(*this);
    record(std::string("SetPaused(") + (paused ? "true" : "false") + ")");
    return pause_result;
  }
  Result<ipc::RegisterResult> Register(const std::string& org_id, const std::string& pin,
                                       const ipc::ProgressCallback& progress) override {
    exclusive scope(*this);
    record("Register(" + org_id + "," + pin + ")");
    for (size_t i = 0; i < steps.size(); ++i) {
      progress(steps[i]);
      if (i == 0 && block_register) {
        std::unique_lock lock(mu_);
        register_waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return register_result;
  }
  ::tarn::Status Disconnect() override {
    exclusive scope(*this);
    record("Disconnect");
    return disconnect_result;
  }
  ::tarn::Status ImportLegacy(const ipc::LegacyConfig& legacy) override {
    exclusive scope(*this);
    record("ImportLegacy(" + legacy.OrgID + "," + legacy.DeviceID + ")");
    imported = legacy;
    return import_result;
  }

  ipc::LegacyConfig imported;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Overlapped() const { return overlapped_.load(); }
  // Waits until a blocked Register has reported its first step.
  void WaitForRegister() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return register_waiting_; });
  }
  // Waits at most `d` for a call named `prefix`...; true when it came.
  bool WaitForCall(const std::string& prefix, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] {
      for (const std::string& c : calls_) {
        if (c.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // Waits (up to 20 s) until at least `n` calls were made.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  struct exclusive {
    explicit exclusive(FakeHandler& h) : h_(h) {
      if (h_.busy_.exchange(true)) h_.overlapped_ = true;
    }
    ~exclusive() { h_.busy_ = false; }
    FakeHandler& h_;
  };
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool register_waiting_ = false;
  bool released_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
};

}  // namespace tarn::testing
