#include "service/handler.h"

#include <chrono>
#include <thread>
#include <utility>

namespace tarn::service {
namespace {

// How often Execute looks at the handler's own token. It polls instead of registering a
// std::stop_callback: with the MinGW GCC 12 runtime, destroying a stop_callback while another
// thread runs it can block forever (a lost wake-up in its semaphore), and the token may fire on
// a console-control thread exactly while Execute returns.
constexpr std::chrono::milliseconds kTokenPoll{100};

}  // namespace

using platform::ServiceCommand;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;

Handler::Handler(std::stop_token token, RunFunction run)
    : token_(std::move(token)), run_(std::move(run)) {}

void Handler::Control(ServiceCommand command) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(command);
  }
  cv_.notify_all();
}

ServiceExit Handler::Execute(platform::ServiceReporter& reporter) {
  std::stop_source stop;
  std::thread task([this, token = stop.get_token()] {
    Status st = run_(token);
    {
      std::lock_guard lock(mu_);
      result_ = std::move(st);
    }
    cv_.notify_all();
  });

  ServiceStatus current{ServiceState::kRunning, true};
  reporter.Report(current);
  ServiceExit exit;
  std::unique_lock lock(mu_);
  for (;;) {
    const bool ready = cv_.wait_for(lock, kTokenPoll,
                                    [this] { return !controls_.empty() || result_.has_value(); });
    if (!ready) {
      // The handler's token cancels the run function, which then ends by itself.
      if (token_.stop_requested()) stop.request_stop();
      continue;
    }
    if (controls_.empty()) {
      // The run function ended by itself.
      const bool failed = !result_->has_value();
      lock.unlock();
      current = {ServiceState::kStopPending, false};
      reporter.Report(current);
      exit = failed ? ServiceExit{1, true} : ServiceExit{0, false};
      break;
    }
    const ServiceCommand command = controls_.front();
    controls_.pop_front();
    if (command == ServiceCommand::kInterrogate) {
      lock.unlock();
      reporter.Report(current);
      lock.lock();
      continue;
    }
    if (command != ServiceCommand::kStop && command != ServiceCommand::kShutdown) continue;
    lock.unlock();
    current = {ServiceState::kStopPending, false};
    reporter.Report(current);
    stop.request_stop();
    // What the run function returns after a stop request does not change the exit code.
    exit = ServiceExit{0, false};
    break;
  }
  stop.request_stop();
  task.join();
  return exit;
}

}  // namespace tarn::service
