// The words and numbers the screens show, computed from the polled status and a clock. Pure
// functions; times are shown in the local time zone.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "ipc/protocol.h"

namespace tarn::gui {

// "delivered just now", "delivered HH:MM", "waiting to deliver" or "starting".
std::string deliveredText(const ipc::StatusResponse& status, const Time& now);
// "never", "just now" or "HH:MM:SS".
std::string lastSyncText(const Time& lastSync, const Time& now);
// "Registered D Mon YYYY".
std::string registeredText(const Time& at);
// The device identifier as the About screen shows it: whole below 12 characters, else its first
// 8 characters, "…" and its last 4 (characters are code points, so text stays valid).
std::string shortDeviceID(std::string_view id);
// The update button shows when this program is newer than the agent.
bool showUpdate(std::string_view ownVersion, std::string_view agentVersion);

// One row of the registering screen.
enum class StepState { kDone, kCurrent, kPending };
StepState stepState(int row, int regStep);
// The four fixed labels; the first names the vendor's domain.
std::string stepLabel(int row);

}  // namespace tarn::gui
