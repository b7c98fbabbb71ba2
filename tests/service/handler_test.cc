/*
 * Checks how Handler turns service commands and the end of a run function into status reports and
 * an exit value, and how RunAgent chooses between a direct call and the service dispatcher.
 * Running executes the handler on a second thread while the test sends commands from its own; both
 * share a Reporter, whose mutex and condition variable order them. A threaded test waits for the
 * first report before it sends a command or cancels, and joins before it reads the exit value. The
 * RunAgent tests put a fake in place of the service manager.
 */
#include "service/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_service_control.h"

namespace tarn::service {
namespace {

using platform::ServiceCommand;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;
using ::testing::ElementsAre;

const ServiceStatus kRunning{ServiceState::kRunning, true};
const ServiceStatus kStopPending{ServiceState::kStopPending, false};

// Records the reports and lets a test wait for the n-th one.
class Reporter final : public platform::ServiceReporter {
 public:
  void Report(const ServiceStatus& s) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
    }
    cv_.notify_all();
  }
  // Waits without a time limit, so a report that never comes hangs the test. The count runs from
  // construction: WaitFor(2) returns at once if two reports are already there.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_.size() >= n; });
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

// Runs Execute on a thread of its own, as the service framework does.
class Running {
 public:
  explicit Running(Handler& handler) : handler_(handler) {}
  // Must be called once before destruction, because destroying a std::thread that was not joined
  // ends the process. The join also makes the other thread's write to exit_ visible here, so exit_
  // needs no lock.
  ServiceExit Join() {
    thread_.join();
    return exit_;
  }
  Reporter reporter;

 private:
  Handler& handler_;
  ServiceExit exit_;
  // Declared last because the thread starts during construction and uses reporter, handler_ and
  // exit_, which must be initialised by then.
  std::thread thread_{[this] { exit_ = handler_.Execute(reporter); }};
};

// A run function that waits for cancellation, then returns `after_stop`.
RunFunction waitsForStop(std::atomic<bool>& saw_stop, Status after_stop) {
  // The status is copied because the parameter is gone by the time the handler calls this. The
  // flag is held by reference and must outlive the run.
  return [&saw_stop, after_stop](const CancelToken& token) -> Status {
    token.Wait();
    saw_stop = true;
    return after_stop;
  };
}

TEST(Handler, StopOrShutdownEndsWithZeroWhateverTheRunFunctionReturns) {
  for (ServiceCommand command : {ServiceCommand::kStop, ServiceCommand::kShutdown}) {
    for (bool run_fails : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(command)) + (run_fails ? " fails" : " ok"));
      std::atomic<bool> saw_stop{false};
      Status after = run_fails ? Status(Fail("spool closed")) : Ok();
      Handler handler(CancelToken(), waitsForStop(saw_stop, after));
      Running r(handler);
      r.reporter.WaitFor(1);
      handler.Control(command);
      EXPECT_EQ(r.Join(), (ServiceExit{0, false}));
      EXPECT_TRUE(saw_stop);
      EXPECT_THAT(r.reporter.Reports(), ElementsAre(kRunning, kStopPending));
    }
  }
}

TEST(Handler, RunFunctionEndingByItselfSetsTheExitCode) {
  struct Case {
    Status result;
    ServiceExit want;
  };
  const Case cases[] = {{Fail("agent failed"), {1, true}}, {Ok(), {0, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result ? "ok" : "error");
    // Returning at once lets Execute end without a command, so the test can call it on its own
    // thread.
    Handler handler(CancelToken(), [&c](const CancelToken&) { return c.result; });
    Reporter reporter;
    EXPECT_EQ(handler.Execute(reporter), c.want);
    EXPECT_THAT(reporter.Reports(), ElementsAre(kRunning, kStopPending));
  }
}

TEST(Handler, InterrogateRepeatsTheStatusAndOtherControlsAreIgnored) {
  std::atomic<bool> saw_stop{false};
  Handler handler(CancelToken(), waitsForStop(saw_stop, Ok()));
  Running r(handler);
  r.reporter.WaitFor(1);
  handler.Control(ServiceCommand::kOther);
  handler.Control(ServiceCommand::kInterrogate);
  r.reporter.WaitFor(2);
  EXPECT_FALSE(saw_stop);
  handler.Control(ServiceCommand::kStop);
  EXPECT_EQ(r.Join(), (ServiceExit{0, false}));
  // Three entries show that kOther added none: the start, the interrogation and the stop account
  // for one each.
  EXPECT_THAT(r.reporter.Reports(), ElementsAre(kRunning, kRunning, kStopPending));
}

TEST(Handler, OuterCancellationReachesTheRunFunction) {
  CancelSource outer;
  std::atomic<bool> saw_stop{false};
  Handler handler(outer.Token(), waitsForStop(saw_stop, Ok()));
  Running r(handler);
  r.reporter.WaitFor(1);
  outer.Cancel();
  EXPECT_EQ(r.Join(), (ServiceExit{0, false}));
  EXPECT_TRUE(saw_stop);
}

TEST(RunAgent, FromAConsoleCallsTheRunFunctionDirectly) {
  // Not a service, or unknown: the run function gets the caller's token and its error comes back.
  for (Result<bool> is_service : {Result<bool>(false), Result<bool>(Fail("no process list"))}) {
    testing::FakeServiceControl services;
    services.is_service = is_service;
    CancelSource source;
    bool got_callers_token = false;
    Status st = RunAgent(services, source.Token(), [&](const CancelToken& t) -> Status {
      got_callers_token = t == source.Token();
      return Fail("bind failed");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "bind failed");
    EXPECT_TRUE(got_callers_token);
    EXPECT_TRUE(services.calls.empty());
  }
}

TEST(RunAgent, UnderTheServiceManagerServesTheHandler) {
  testing::FakeServiceControl services;
  services.is_service = true;
  ServiceExit exit;
  services.dispatch = [&](platform::ServiceBody& body) -> Status {
    Reporter reporter;
    // The run function returns only after a stop, so the command has to come from another thread
    // while Execute blocks this one.
    std::thread stopper([&] {
      reporter.WaitFor(1);
      body.Control(ServiceCommand::kStop);
    });
    exit = body.Execute(reporter);
    // The thread uses reporter and body by reference, so it must end before this function returns.
    stopper.join();
    return Fail("dispatcher gone");
  };
  std::atomic<bool> saw_stop{false};
  Status st = RunAgent(services, CancelToken(), waitsForStop(saw_stop, Fail("late error")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dispatcher gone");  // the framework's error, not the agent's
  EXPECT_EQ(services.dispatched_name, "TarnAgent");
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(exit, (ServiceExit{0, false}));
}

}  // namespace
}  // namespace tarn::service
