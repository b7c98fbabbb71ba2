// Scripted fakes of the service-manager, machine-administration and elevation seams. One fake
// service manager knows at most one service; every call is appended to `calls` so tests can check
// the order of operations. Not thread-safe except where noted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/machine_admin.h"
#include "platform/service_manager.h"

namespace tarn::testing {

// These fakes let service code run against a scripted machine and leave a record of what it asked
// for. Connect returns a Manager, and its Open or Create returns a Svc; both keep only a reference
// to the FakeServiceControl, so it must outlive them, and its state carries over from one
// connection to the next. Calls on that path are logged before a scripted error is returned, so
// failed attempts appear in `calls` as well. FakeMachineAdmin scripts registry, drive and process
// answers but passes file work to the native implementation, and FakeElevator records commands and
// returns one fixed answer.
class FakeServiceControl final : public platform::ServiceControl {
 public:
  // The scripted machine.
  bool installed = false;
  platform::ServiceState state = platform::ServiceState::kStopped;
  // With 2, the first two queries after a stop answer STOP_PENDING and the third answers STOPPED.
  // The count is used up and not refilled, so a test that stops the service a second time must set
  // it again to see pending answers.
  int polls_until_stopped = 2;  // queries answering STOP_PENDING after a stop, before STOPPED
  // An empty optional lets the operation succeed; a set one makes it fail on every call until the
  // test clears it.
  std::optional<Error> connect_error, create_error, reconfigure_error, start_error, delete_error,
      recovery_error, query_error;
  Result<bool> is_service = false;

  // What happened.
  std::vector<std::string> calls;
  // Kept apart so a test can tell a fresh installation from an update of an existing service. Each
  // holds the settings of the latest successful call.
  std::optional<platform::ServiceSettings> created, reconfigured;
  std::optional<platform::RecoveryActions> recovery;
  std::string dispatched_name;
  // Called by Dispatch with the body; the default sends STOP once RUNNING was reported.
  std::function<Status(platform::ServiceBody&)> dispatch;

  Result<std::unique_ptr<platform::ServiceManager>> Connect(platform::ServiceAccess a) override {
    calls.push_back(a == platform::ServiceAccess::kFull ? "connect full" : "connect query");
    if (connect_error) return Fail(*connect_error);
    return std::unique_ptr<platform::ServiceManager>(new Manager(*this));
  }
  Result<bool> IsService() override { return is_service; }
  Status Dispatch(std::string_view name, platform::ServiceBody& body) override {
    calls.push_back("dispatch");
    dispatched_name = std::string(name);
    // Without a `dispatch` function the body is left untouched and the call succeeds at once.
    return dispatch ? dispatch(body) : Ok();
  }

 private:
  class Svc final : public platform::Service {
   public:
    explicit Svc(FakeServiceControl& f) : f_(f) {}
    Result<platform::ServiceState> SendStop() override {
      f_.calls.push_back("stop");
      // Only a running service accepts a stop. In any other state, pending included, the call
      // fails and leaves the state as it was.
      if (f_.state != platform::ServiceState::kRunning) {
        return Fail(Error("the service has not been started"));
      }
      f_.state = platform::ServiceState::kStopPending;
      return f_.state;
    }
    Result<platform::ServiceState> QueryState() override {
      f_.calls.push_back("query");
      if (f_.query_error) return Fail(*f_.query_error);
      // The order of the two conditions matters: the counter goes down only while a stop is
      // pending, so queries made before the stop do not use up its polls.
      if (f_.state == platform::ServiceState::kStopPending && f_.polls_until_stopped-- <= 0) {
        f_.state = platform::ServiceState::kStopped;
      }
      return f_.state;
    }
    Status Start() override {
      f_.calls.push_back("start");
      if (f_.start_error) return Fail(*f_.start_error);
      // Goes straight to running, with no start-pending phase for a caller to wait through.
      f_.state = platform::ServiceState::kRunning;
      return Ok();
    }
    Status Delete() override {
      f_.calls.push_back("delete");
      if (f_.delete_error) return Fail(*f_.delete_error);
      // Later calls of Open now fail with kNotFound. `state` is not touched, so a service deleted
      // while running still reads as running through a handle that is already open.
      f_.installed = false;
      return Ok();
    }
    Status Reconfigure(const platform::ServiceSettings& s) override {
      f_.calls.push_back("reconfigure");
      if (f_.reconfigure_error) return Fail(*f_.reconfigure_error);
      f_.reconfigured = s;
      return Ok();
    }
    Status SetRecovery(const platform::RecoveryActions& a) override {
      f_.calls.push_back("recovery");
      if (f_.recovery_error) return Fail(*f_.recovery_error);
      f_.recovery = a;
      return Ok();
    }

   private:
    FakeServiceControl& f_;
  };

  class Manager final : public platform::ServiceManager {
   public:
    explicit Manager(FakeServiceControl& f) : f_(f) {}
    Result<std::unique_ptr<platform::Service>> Open(std::string_view name,
                                                    platform::ServiceAccess) override {
      f_.calls.push_back("open " + std::string(name));
      // The name is logged but not compared: while `installed` is true, any name opens the one
      // service.
      if (!f_.installed) return Fail(errc::kNotFound, "the service does not exist");
      return std::unique_ptr<platform::Service>(new Svc(f_));
    }
    Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceSettings& s) override {
      f_.calls.push_back("create " + s.name);
      if (f_.create_error) return Fail(*f_.create_error);
      // Set only after the scripted error was ruled out, so a failed Create leaves the machine as
      // it was. An already installed service is not refused, and `state` keeps its value.
      f_.installed = true;
      f_.created = s;
      return std::unique_ptr<platform::Service>(new Svc(f_));
    }

   private:
    FakeServiceControl& f_;
  };
};

class FakeMachineAdmin final : public platform::MachineAdmin {
 public:
  Result<std::vector<std::string>> hives = std::vector<std::string>{};
  // Result of DeleteRunValue per hive ("" is the current user); missing entries succeed.
  std::map<std::string, Error> run_value_errors;
  std::map<std::string, platform::DriveKind> drives;         // by root, e.g. "E:\\"
  std::vector<std::pair<std::string, std::string>> deleted;  // (hive, value name)
  std::vector<std::string> drive_queries;
  // Images of made-up processes by id; other ids are asked of the real system.
  std::map<int, Result<std::string>> images;

  Result<std::vector<std::string>> LoadedUserHives() override { return hives; }
  Status DeleteRunValue(std::string_view hive, std::string_view name) override {
    // Recorded before the scripted error is looked up, so a test can check that the caller went on
    // to the other hives after one failed.
    deleted.emplace_back(std::string(hive), std::string(name));
    if (auto it = run_value_errors.find(std::string(hive)); it != run_value_errors.end()) {
      return Fail(it->second);
    }
    return Ok();
  }
  platform::DriveKind DriveKindOf(std::string_view root) override {
    drive_queries.emplace_back(root);
    auto it = drives.find(std::string(root));
    // The root must match the key exactly, trailing backslash included; a root that was not
    // scripted counts as kOther.
    return it == drives.end() ? platform::DriveKind::kOther : it->second;
  }
  // Real files, compared by the native implementation.
  bool SameFile(const std::string& a, const std::string& b) override {
    return native_->SameFile(a, b);
  }
  Result<std::string> ProcessImagePath(int pid) override {
    if (auto it = images.find(pid); it != images.end()) return it->second;
    return native_->ProcessImagePath(pid);
  }
  // Real files and links, walked by the native implementation.
  Result<std::string> ReadFileBelow(const std::string& base, const std::vector<std::string>& below,
                                    size_t limit) override {
    return native_->ReadFileBelow(base, below, limit);
  }
  Status RemoveFileBelow(const std::string& base, const std::vector<std::string>& below) override {
    return native_->RemoveFileBelow(base, below);
  }

 private:
  // Does the real file work, so tests of those calls need real files, for example in a TempDir.
  std::unique_ptr<platform::MachineAdmin> native_ = platform::MakeNativeMachineAdmin();
};

class FakeElevator final : public platform::Elevator {
 public:
  // Has two layers: the outer Result can carry an error, and the inner optional can be empty or
  // hold a number. The default is the number 0.
  Result<std::optional<uint32_t>> answer = std::optional<uint32_t>(0);
  std::vector<platform::ElevatedCommand> commands;
  Result<std::optional<uint32_t>> RunElevated(const platform::ElevatedCommand& c) override {
    commands.push_back(c);
    return answer;
  }
};

}  // namespace tarn::testing
