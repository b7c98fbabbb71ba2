/*
 * Two sources of events meet in one loop: Control queues commands, and the task thread stores the
 * run function's result. Both write under mu_ and then signal cv_, on which Execute waits. Execute
 * alone reports status, and it joins the task before it returns.
 */
#include "service/handler.h"

#include <thread>
#include <utility>

namespace tarn::service {

using platform::ServiceCommand;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;

Handler::Handler(CancelToken token, RunFunction run)
    : token_(std::move(token)), run_(std::move(run)) {}

void Handler::Control(ServiceCommand command) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(command);
  }
  cv_.notify_all();
}

ServiceExit Handler::Execute(platform::ServiceReporter& reporter) {
  CancelSource stop;
  // The handler's own token cancels the run function, which then ends by itself.
  auto forward = [&stop] { stop.Cancel(); };
  CancelRegistration forwarding(token_, forward);
  std::thread task([this, token = stop.Token()] {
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
    cv_.wait(lock, [this] { return !controls_.empty() || result_.has_value(); });
    // A queued control is handled before a finished result, so a STOP that arrives along with the
    // end of the run function still gives exit code 0.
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
      // Reports without the lock, so that Control and the task thread are not held up meanwhile.
      lock.unlock();
      reporter.Report(current);
      lock.lock();
      continue;
    }
    if (command != ServiceCommand::kStop && command != ServiceCommand::kShutdown) continue;
    lock.unlock();
    current = {ServiceState::kStopPending, false};
    reporter.Report(current);
    stop.Cancel();
    // What the run function returns after a stop request does not change the exit code.
    exit = ServiceExit{0, false};
    break;
  }
  stop.Cancel();
  // Destroying a std::thread that is still joinable would terminate the process, so both ways out
  // of the loop lead here.
  task.join();
  return exit;
}

}  // namespace tarn::service
