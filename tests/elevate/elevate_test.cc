/*
 * Checks how an argument list becomes one Windows command line and how the outcome of an elevated
 * start becomes a Status. A fake elevator returns a scripted answer and keeps the command it was
 * given, so one loop covers both the message and the quoting on the way in. The last test goes
 * through the native elevator with a real shell instead.
 */
#include "elevate/elevate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service_control.h"

namespace tarn::elevate {
namespace {

TEST(QuoteArgs, FollowsTheWindowsRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An empty argument must come out as a pair of quotes, or it would vanish from the line. In the
  // row with x\"y z, the single backslash before the quote is doubled and one more escapes the
  // quote, which makes three.
  const Case cases[] = {
      {{"service", "install"}, "service install"},
      {{"C:\\Program Files\\Tarn\\tarn-gui.exe"}, "\"C:\\Program Files\\Tarn\\tarn-gui.exe\""},
      {{""}, "\"\""},
      {{"pause", ""}, "pause \"\""},
      {{"a\\b"}, "a\\b"},                      // backslashes alone stay
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},  // quotes escaped
      {{"dir with\\"}, "\"dir with\\\\\""},    // trailing backslashes doubled
      {{"tab\there"}, "\"tab\there\""},
      {{"x\\\"y z"}, "\"x\\\\\\\"y z\""},  // backslashes before a quote doubled
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteArgs(c.args), c.want);
  }
}

TEST(ElevatedRun, MapsTheOutcome) {
  struct Case {
    const char* name;
    // Three outcomes are nested here: an error means the command did not run to an outcome, an
    // empty optional means no exit code is known, and a number is the exit code. Only a nonzero
    // code or an error fails.
    Result<std::optional<uint32_t>> answer;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"exit 0", std::optional<uint32_t>(0), ""},
      {"no exit code", std::optional<uint32_t>(), ""},
      {"exit 1", std::optional<uint32_t>(1), "the elevated command failed (exit code 1)"},
      {"declined", Fail(errc::kCancelled, "the user declined the prompt"),
       "the administrator prompt was cancelled"},
      {"other", Fail("starting C:\\x.exe: the system cannot find the file specified"),
       "starting elevated process: starting C:\\x.exe: the system cannot find the file "
       "specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeElevator elevator;
    elevator.answer = c.answer;
    Status st = elevate::Run(elevator, "C:\\x.exe", {"service", "install"});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // Failing rows must also show exactly one start, so Run does not retry.
    ASSERT_EQ(elevator.commands.size(), 1u);
    EXPECT_EQ(elevator.commands[0].program, "C:\\x.exe");
    EXPECT_EQ(elevator.commands[0].parameters, "service install");
    EXPECT_THAT(elevator.commands[0].args, ::testing::ElementsAre("service", "install"));
  }
  testing::FakeElevator elevator;
  elevator.answer = Fail(errc::kCancelled, "declined");
  // The wording is replaced but the error code survives, so callers can still tell a declined
  // prompt from other failures.
  EXPECT_TRUE(elevate::Run(elevator, "x", {}).error().Is(errc::kCancelled));
}

// The native implementation with a real program: the exit code comes back through the prompt
// path (Windows; Wine elevates without asking) or the direct run of an elevated POSIX process.
TEST(ElevatedRun, NativeReportsTheExitCode) {
#ifdef _WIN32
  const std::string program = "C:\\windows\\system32\\cmd.exe";
  const std::vector<std::string> fails = {"/c", "exit 3"}, works = {"/c", "exit 0"};
#else
  const std::string program = "/bin/sh";
  const std::vector<std::string> fails = {"-c", "exit 3"}, works = {"-c", "exit 0"};
#endif
  Status st = elevate::Run(program, fails);
#ifndef _WIN32
  // Without elevation a POSIX process gets kUnsupported, which says nothing about exit codes, so
  // the test is skipped.
  if (!st && st.error().Is(errc::kUnsupported)) {
    GTEST_SKIP() << "not elevated: " << st.error().Message();
  }
#endif
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the elevated command failed (exit code 3)");
  EXPECT_TRUE(elevate::Run(program, works));
}

}  // namespace
}  // namespace tarn::elevate
