/*
 * Checks the error texts of command dispatch for unknown commands and service actions, and how
 * Main turns such an error into stderr output and an exit code.
 */
#include <gtest/gtest.h>

#include "app/run_command.h"
#include "support/fake_platform.h"

namespace tarn::app {
namespace {

TEST(RunCommand, UnknownCommandsAreQuoted) {
  testing::FakePlatform os;
  struct Case { std::string arg, want; };
  const Case cases[] = {
      {"", "unknown command \"\""},
      {"Pause", "unknown command \"Pause\""},
      {"bad\"arg", "unknown command \"bad\\\"arg\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // The second argument must not appear in the message: only the command itself is quoted, with
    // inner quotes escaped.
    auto st = runCommand(os, {c.arg, "ignored"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(RunCommand, ServiceRejectsUnknownActions) {
  testing::FakePlatform os;
  auto st = runCommand(os, {"service", "restart"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown action \"restart\" (use install, uninstall or status)");
}

TEST(RunCommand, MainPrintsErrorsAndExitsOne) {
  testing::FakePlatform os;
  ::testing::internal::CaptureStderr();
  // Main's list starts with the program name, unlike the one given to runCommand, so the command
  // is its second element.
  int code = Main(os, {"tarn-gui", "Pause"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "tarn-gui: unknown command \"Pause\"\n");
}

}  // namespace
}  // namespace tarn::app
