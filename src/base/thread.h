// Starting a thread as a value: the OS may refuse one (out of memory or thread quota), and that
// is an error for the caller to handle, not a reason to terminate the process.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace tarn {

template <typename F>
Result<std::thread> StartThread(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(errc::kUnavailable, std::string("starting thread: ") + e.what());
  }
}

}  // namespace tarn
