// The service body of the agent: runs the agent's run function on a task of its own and answers
// the service control manager's controls. It reports RUNNING (accepting STOP and SHUTDOWN) at
// once; STOP or SHUTDOWN reports STOP_PENDING, cancels the run function's token, waits for it and
// ends with exit code 0 whatever it returned; INTERROGATE reports the current status again; other
// controls are ignored. When the run function returns by itself, the handler reports STOP_PENDING
// and ends with the service-specific exit code 1 after an error, else 0. The run function's
// token is also cancelled when the handler's own token fires, and always when Execute ends.
// One Handler serves one Execute call; Control is thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "platform/service_manager.h"
#include "service/service.h"

namespace tarn::service {

class Handler final : public platform::ServiceBody {
 public:
  Handler(CancelToken token, RunFunction run);

  platform::ServiceExit Execute(platform::ServiceReporter& reporter) override;
  void Control(platform::ServiceCommand command) override;

 private:
  CancelToken token_;
  RunFunction run_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::ServiceCommand> controls_;  // guarded by mu_
  std::optional<Status> result_;                   // the one-slot result queue; guarded by mu_
};

}  // namespace tarn::service
