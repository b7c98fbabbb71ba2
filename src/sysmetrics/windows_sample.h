// The Windows host sample: one PowerShell run of a fixed script that queries the management
// classes and cmdlets and prints one compact JSON object, and the parser that turns that object
// into a Snapshot with every unit conversion.
#pragma once

#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/platform.h"
#include "sysmetrics/snapshot.h"

namespace tarn::sysmetrics {

// The script (run after the runner's UTF-8 output prefix).
extern const std::string_view kWindowsSampleScript;

// How long one sample may run; with the session reader's 10 s the minute's sample step stays
// within its period.
inline constexpr std::chrono::seconds kWindowsSampleLimit{50};

// The script's output as a Snapshot. Property names match without regard to case; a null or
// missing property leaves its field zero; a one-element list may be a bare object. A value of
// the wrong type (a fraction or a negative number in an integer field, text for a number) fails
// the whole sample (kInvalidArgument, naming the property). A leading byte-order mark is skipped
// and bytes that are not UTF-8 become U+FFFD.
Result<Snapshot> parseWindowsSample(std::string_view output);

// Runs the script through the PowerShell runner (50 s, `cancel`) and parses it. Never fails: a
// run that cannot start, exits non-zero or times out writes "tarn: windows sample: <error>", an
// unreadable output "tarn: parsing windows sample: <error>", and the empty snapshot comes back.
// A run ended by `cancel` returns the empty snapshot without a message.
Snapshot collectSnapshot(platform::Platform& os, const CancelToken& cancel, const LogFn& log);

}  // namespace tarn::sysmetrics
