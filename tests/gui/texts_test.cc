/*
 * Pins the wording shown for delivery times, registration dates, device identifiers, update offers
 * and registration steps. Tests that print a clock time or a date run under a fixture that sets
 * the process three hours east of UTC, so one fixed instant reads the same on every machine. The
 * others depend on their arguments alone.
 */
#include "gui/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarn::gui {
namespace {

using namespace std::chrono_literals;

// Three hours east of UTC, without daylight saving, on both runtimes.
class FixedZone : public ::testing::Test {
 protected:
  // Offsets in TZ count westward, so XST-3 is UTC plus three; tzset makes the runtime take it up,
  // and 09:07:02 UTC prints as 12:07:02.
  void SetUp() override {
#ifdef _WIN32
    _putenv("TZ=XST-3");
    _tzset();
#else
    setenv("TZ", "XST-3", 1);
    tzset();
#endif
  }
};

// 2026-03-05 09:07:02 UTC.
const Time kNow = Time::At(SysNanos(1772701622s));

TEST_F(FixedZone, DeliveredAndLastSync) {
  struct Case {
    std::optional<std::chrono::seconds> ago;
    std::string error;
    std::string delivered;
    std::string sync;
  };
  const Case cases[] = {
      {std::nullopt, "", "starting", "never"},
      {std::nullopt, "timeout", "waiting to deliver", "never"},
      {30s, "", "delivered just now", "just now"},
      {59s, "timeout", "delivered just now", "just now"},
      {60s, "", "delivered 12:06", "12:06:02"},
      {120s, "", "delivered 12:05", "12:05:02"},
      {24h, "", "delivered 12:07", "12:07:02"},  // yesterday: the clock time alone
  };
  for (const Case& c : cases) {
    ipc::StatusResponse s;
    s.LastError = c.error;
    Time at;
    // Without an age the default Time stands for no delivery yet, and in these cases only then
    // does LastError change the text. At 59 s the text is still relative; at 60 s it is 12:07:02
    // less a minute.
    if (c.ago) at = Time::At(kNow.instant - *c.ago);
    s.LastDelivered = at;
    EXPECT_EQ(deliveredText(s, kNow), c.delivered);
    EXPECT_EQ(lastSyncText(at, kNow), c.sync);
  }
}

TEST_F(FixedZone, RegisteredDateInEnglish) {
  EXPECT_EQ(registeredText(kNow), "Registered 5 Mar 2026");
  // 22:30 UTC on 31 December is already the next year three hours east.
  EXPECT_EQ(registeredText(Time::At(SysNanos(1767220200s))), "Registered 1 Jan 2026");
}

// Up to 11 characters stay whole; from 12 on, the first eight and the last four remain around the
// ellipsis.
TEST(Texts, DeviceIdentifierShown) {
  EXPECT_EQ(shortDeviceID("abcdefghijk"), "abcdefghijk");
  EXPECT_EQ(shortDeviceID("abcdefghijkl"), "abcdefgh…ijkl");
  EXPECT_EQ(shortDeviceID("0123456789abcdefghijklmn"), "01234567…klmn");
  // Cut at characters: "é" is two bytes and stays whole.
  EXPECT_EQ(shortDeviceID("abcdefgéhijklmn"), "abcdefgé…klmn");
  EXPECT_EQ(shortDeviceID("ééééééééééé"), "ééééééééééé");  // 11 characters, 22 bytes
}

// Parts compare as numbers, so 2.10 beats 2.9; a second version that is empty or not a number
// offers nothing.
TEST(Texts, UpdateButtonOnlyWhenNewer) {
  EXPECT_TRUE(showUpdate("2.6.1", "2.6.0"));
  EXPECT_TRUE(showUpdate("2.10.0", "v2.9.9"));
  EXPECT_FALSE(showUpdate("2.6.1", "2.6.1"));
  EXPECT_FALSE(showUpdate("2.6.1", "2.7"));
  EXPECT_FALSE(showUpdate("2.6.1", ""));
  EXPECT_FALSE(showUpdate("2.6.1", "dev"));
}

TEST(Texts, RegisteringRows) {
  const StepState D = StepState::kDone, C = StepState::kCurrent, P = StepState::kPending;
  const StepState want[5][4] = {
      {C, P, P, P}, {D, C, P, P}, {D, D, C, P}, {D, D, D, C}, {D, D, D, D}};
  // Rows before the step are done and the equal one is current; step 4 lies past the last row, so
  // all are done.
  for (int step = 0; step <= 4; ++step) {
    for (int row = 0; row < 4; ++row) EXPECT_EQ(stepState(row, step), want[step][row]);
  }
  EXPECT_EQ(stepLabel(0), "Reached tarn.example");
  EXPECT_EQ(stepLabel(2), "Issuing device identity");
}

}  // namespace
}  // namespace tarn::gui
