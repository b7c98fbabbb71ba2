// The process's interrupt and termination requests as a cancellation. While a StopSignals object
// lives, the first interrupt (SIGINT; console Ctrl+C or Ctrl+Break) or termination request
// (SIGTERM; console window closed, user logoff, system shutdown) requests a stop on the given
// std::stop_source instead of ending the process; destroying the object stops listening and
// restores the previous handling. One listener at a time per process.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"

namespace tarn::platform {

class StopSignals {
 public:
  virtual ~StopSignals() = default;
};

// Starts listening. kUnavailable when another listener is active or the OS refuses.
Result<std::unique_ptr<StopSignals>> ListenForStop(std::stop_source source);

}  // namespace tarn::platform
