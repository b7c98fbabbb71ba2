// The process's interrupt and termination requests as a cancellation. While a StopSignals object
// lives, the first interrupt (SIGINT; console Ctrl+C or Ctrl+Break) or termination request
// (SIGTERM; console window closed, user logoff, system shutdown) requests a stop on the given
// CancelSource instead of ending the process; destroying the object stops listening and
// restores the previous handling. One listener at a time per process.
#pragma once

#include <memory>


#include "base/cancel.h"
#include "base/error.h"

namespace tarn::platform {

class StopSignals {
 public:
  virtual ~StopSignals() = default;
};

// Starts listening. kUnavailable when another listener is active or the OS refuses.
Result<std::unique_ptr<StopSignals>> ListenForStop(CancelSource source);

}  // namespace tarn::platform
