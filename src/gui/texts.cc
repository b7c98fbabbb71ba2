/*
 * Turns the polled status and a clock passed in by the caller into the strings and row states that
 * the screens print. The time texts share one local-time conversion and, for recent events, one
 * sixty-second threshold below which words replace the clock digits. No result is kept between
 * calls, so they may come in any order.
 */
#include "gui/texts.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "cli/version.h"
#include "config/build.h"

namespace tarn::gui {
namespace {

// std::localtime shares one buffer; the window thread is the usual caller, tests the other.
std::tm localTime(const Time& t) {
  static std::mutex mu;
  std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.instant.time_since_epoch()).count();
  // Held until the returned copy has been made, so a second caller here cannot overwrite the
  // shared buffer first.
  std::lock_guard lock(mu);
  const std::tm* tm = std::localtime(&secs);
  // A time that cannot be converted gives a zeroed tm, which prints as 00:00.
  return tm ? *tm : std::tm{};
}

// An instant later than `now` gives a negative difference and counts as recent; exactly 60 seconds
// does not.
bool under60s(const Time& t, const Time& now) {
  return now.instant - t.instant < std::chrono::seconds(60);
}

}  // namespace

std::string deliveredText(const ipc::StatusResponse& status, const Time& now) {
  if (status.LastDelivered.set) {
    if (under60s(status.LastDelivered, now)) return "delivered just now";
    std::tm tm = localTime(status.LastDelivered);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return std::string("delivered ") + buf;
  }
  // An error matters only while nothing has been delivered; after a first delivery its time is
  // shown instead.
  if (!status.LastError.empty()) return "waiting to deliver";
  return "starting";
}

std::string lastSyncText(const Time& lastSync, const Time& now) {
  if (!lastSync.set) return "never";
  if (under60s(lastSync, now)) return "just now";
  std::tm tm = localTime(lastSync);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string registeredText(const Time& at) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTime(at);
  char buf[48];
  std::snprintf(buf, sizeof buf, "Registered %d %s %d", tm.tm_mday, kMonths[tm.tm_mon % 12],
                tm.tm_year + 1900);
  return buf;
}

std::string shortDeviceID(std::string_view id) {
  // Byte offsets where each code point starts (continuation bytes are 10xxxxxx).
  std::vector<size_t> starts;
  for (size_t i = 0; i < id.size(); ++i) {
    if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 12) return std::string(id);
  // With 16 code points the cuts fall at starts[8] and starts[12], dropping the middle four.
  return std::string(id.substr(0, starts[8])) + "…" +
         std::string(id.substr(starts[starts.size() - 4]));
}

bool showUpdate(std::string_view ownVersion, std::string_view agentVersion) {
  return cli::compareVersions(ownVersion, agentVersion) == 1;
}

// With regStep 2, rows 0 and 1 are done, row 2 is current and row 3 is pending.
StepState stepState(int row, int regStep) {
  if (row < regStep) return StepState::kDone;
  if (row == regStep) return StepState::kCurrent;
  return StepState::kPending;
}

std::string stepLabel(int row) {
  switch (row) {
    case 0:
      return "Reached " + std::string(config::VendorDomain);
    case 1:
      return "PIN verified";
    case 2:
      return "Issuing device identity";
    default:
      return "Starting collectors";
  }
}

}  // namespace tarn::gui
