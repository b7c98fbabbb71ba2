// The registration workflow: turns an organisation code and PIN into a registered device. It logs
// in to the vendor API, reuses the device identity stored on this computer when the vendor still
// knows it or else creates a new asset, and returns a complete new configuration record that the
// caller saves. While it works it reports a fixed list of four steps, which only move forward
// (pending, in progress, complete); on failure the step in progress stays so and nothing more is
// reported. Each run is independent; a run blocks its caller's thread throughout.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/http_client.h"
#include "platform/platform.h"

namespace tarn::registration {

enum class StepStatus : int { kPending = 0, kInProgress = 1, kComplete = 2 };

struct StepInfo {
  std::string Name;
  std::string Detail;  // may be empty
  StepStatus Status = StepStatus::kPending;
  friend bool operator==(const StepInfo&, const StepInfo&) = default;
};

// Receives the whole list of four steps after every change, synchronously on the run's thread.
// The list is the run's own and changes after the call returns: copy it to keep it.
using ProgressFunc = std::function<void(const std::vector<StepInfo>&)>;

// What a run needs from its surroundings. `os` and `http` must outlive the run.
struct Deps {
  platform::Platform& os;      // stored configuration, host name, wmic
  platform::HttpClient& http;  // every API request; each is limited to api::kRequestTimeout
  std::string base_url = std::string(api::BaseURL);  // also recorded as the new Server
  // Waits for the two pauses that let the window show a step; unset sleeps (cut short by
  // `cancel`). Tests record the waits instead.
  std::function<void(std::chrono::milliseconds)> pause;
  CancelToken cancel;  // aborts requests in flight and ends the run at a pause
};

// Runs the workflow. On success the returned record is complete and not yet saved. Errors: the
// login error unchanged ("authentication failed: ..." and the other login errors of
// api::Client::Login), "registering device: <cause>", or errc::kCancelled when `deps.cancel`
// fired (requests in flight fail at once; a pause ends the run); nothing on disk is changed.
// A failing device check, category search, manufacturer lookup or serial read never fails the
// run. `progress` may be empty.
Result<config::Config> RunRegistration(const Deps& deps, std::string_view org_code,
                                       std::string_view pin, const ProgressFunc& progress);

// A readable heading for an organisation code: "-" and "_" become spaces, an ASCII lower-case
// letter at the start of a word is capitalised, every other byte is copied; "" gives
// "Unknown Organization".
std::string OrgDisplayName(std::string_view org_code);

}  // namespace tarn::registration
