/*
 * Tests the agent's request server at two levels. The first tests call dispatch directly on a
 * server that has a token file but no socket, which covers permissions, method routing, locking
 * and random input. The SocketTest cases then start the server and talk to it through Call, or
 * through LineClient when a test needs raw lines or odd behaviour. A scripted handler records its
 * calls, so a test can show that a refused request never reached it. Server, handler and fake
 * platform share one temporary directory, and cancelling the fixture's stop source is what ends a
 * started server.
 */
#include "ipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "config/paths.h"
#include "ipc/client.h"
#include "ipc/fake_handler.h"
#include "platform/files.h"
#include "platform/sddl.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::ipc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tarn::testing::FakeHandler;
using tarn::testing::FakePlatform;
using tarn::testing::TempDir;
using namespace std::chrono_literals;

// A platform whose machine-wide and per-user directories both live in `dir`.
void pointInto(FakePlatform& os, const TempDir& dir, bool elevated) {
#ifdef _WIN32
  // The files and sockets are really created, so on Windows the fake platform has to build Windows
  // paths.
  os.flavor = platform::PathFlavor::kWindows;
#endif
  // Two fake platforms pointed at the same directory see the same files, as two users of one
  // machine would. One test relies on this to play an unelevated caller beside the elevated agent.
  os.env["ProgramData"] = dir.File("pd");
  os.home = dir.File("home");
  os.elevated = elevated;
}

// One client connection speaking the line protocol directly.
class LineClient {
 public:
  static std::unique_ptr<LineClient> Connect(const std::string& path) {
    auto conn = platform::DialLocal(path, 2s);
    if (!conn) {
      // Records the failure and returns null, so each caller has to check the pointer before using
      // it.
      ADD_FAILURE() << conn.error().Message();
      return nullptr;
    }
    // Plain new because the constructor is private and make_unique could not reach it.
    return std::unique_ptr<LineClient>(new LineClient(std::move(*conn)));
  }
  // A failed ASSERT leaves Send but not the calling test, which goes on and normally fails at its
  // next read.
  void Send(std::string_view line) { ASSERT_TRUE(conn_->WriteAll(std::string(line) + "\n")); }
  // The next response line, decoded; an empty optional when the stream ended.
  std::optional<Response> Next() {
    auto line = conn_->ReadLine(kMaxLineBytes);
    // Any read error counts as the end of the stream, so tests can expect a dropped connection
    // with a simple false.
    if (!line) return std::nullopt;
    auto r = DecodeResponse(*line);
    if (!r) {
      // Bad JSON is reported as a failure of its own, so that the empty result is not mistaken for
      // a normal end.
      ADD_FAILURE() << "undecodable response " << *line;
      return std::nullopt;
    }
    return *r;
  }
  // Reads up to the response marked done.
  std::optional<Response> Final() {
    for (;;) {
      auto r = Next();
      // Also stops when the stream ends, so a server that hangs up cannot make this loop forever.
      if (!r || r->Done) return r;
    }
  }
  platform::LocalConn& conn() { return *conn_; }

 private:
  explicit LineClient(std::unique_ptr<platform::LocalConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<platform::LocalConn> conn_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pointInto(os_, dir_, true);
    handler_.status.Version = "2.6.1";
    handler_.status.Collectors = {"telemetry", "events", "metrics"};
    // Three steps with three different states, so a mixed-up order or a lost field shows in the
    // comparisons.
    handler_.steps = {{0, 3, "Login", "complete", ""},
                      {1, 3, "Check device", "in_progress", ""},
                      {2, 3, "Create asset", "pending", ""}};
  }
  void TearDown() override {
    // Cancel first, so the server is already stopping when it is destroyed. The handler and
    // platform it uses are still alive at this point.
    stop_.Cancel();
    server_.reset();
  }

  void start() {
    server_ = std::make_unique<Server>(os_, handler_);
    auto st = server_->Start(stop_.Token());
    // This fatal check only returns from start(), which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(st) << st.error().Message();
  }
  // For dispatch-only tests: a server with a token but no socket.
  void withToken() {
    server_ = std::make_unique<Server>(os_, handler_);
    ASSERT_TRUE(server_->writeAdminToken());
  }
  std::string token() {
    // Reads the file on each call, so after a rewrite it returns the new token.
    auto t = platform::ReadFile(config::AdminTokenPath(os_));
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  Response dispatch(std::string method, std::string params = {}, std::string admin = {},
                    std::vector<Response>* progress = nullptr) {
    // Progress responses go to the vector if one was given and are dropped otherwise. The return
    // value is the final response.
    return server_->dispatch(Request{std::move(method), std::move(params), std::move(admin)},
                             [&](const Response& r) {
                               if (progress != nullptr) progress->push_back(r);
                             });
  }

  TempDir dir_;
  FakePlatform os_;
  FakeHandler handler_;
  CancelSource stop_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AdminTokenIsFreshHexInAnAdminOnlyFile) {
  withToken();
  const std::string path = config::AdminTokenPath(os_);
  const std::string first = token();
  // 64 hex digits stand for 32 bytes. The next check allows lower case only, which matters because
  // the comparison is exact.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
#ifndef _WIN32
  auto perms = std::filesystem::status(path).permissions();
  // Owner read and write, nothing for group or others: whoever can read this file can change the
  // agent's state.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0600));
#endif
  // Exactly one access list was set, on the token file. A second entry would mean that something
  // else had its rights changed.
  EXPECT_THAT(os_.dacls, ElementsAre(std::pair(path, std::string(platform::kAdminsOnlySddl))));

  // Every start writes a new token; the old one stops working.
  ASSERT_TRUE(server_->writeAdminToken());
  const std::string second = token();
  EXPECT_NE(second, first);
  EXPECT_EQ(dispatch("pause", "", first).Error, kAdminRequiredMessage);
  EXPECT_TRUE(dispatch("pause", "", second).OK);
}

TEST_F(ServerTest, StateChangesWithoutTheTokenAreRefused) {
  withToken();
  const std::string good = token();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Swaps one character for another hex digit, so the length and alphabet stay right and only the
  // comparison itself can tell the difference.
  auto flip = [&](size_t i) {
    std::string t = good;
    t[i] = t[i] == 'a' ? 'b' : 'a';
    return t;
  };
  // One character short, one too long, a change at the start, middle and end, upper case, and a
  // leading space that keeps the length at 64. Trimming or ignoring case would let some of these
  // through.
  const std::string bad[] = {"",          good.substr(0, 63), good + "0", flip(0), flip(31),
                             flip(63),    upper,              " " + good.substr(1)};
  for (const char* method : {"pause", "disconnect"}) {
    for (const std::string& t : bad) {
      SCOPED_TRACE(std::string(method) + " with " + t);
      Response r = dispatch(method, R"({"paused":true})", t);
      EXPECT_FALSE(r.OK);
      EXPECT_TRUE(r.Done);
      EXPECT_EQ(r.Error, kAdminRequiredMessage);
      // The refusal goes back to a caller without the token, so its text must not contain it.
      EXPECT_THAT(r.Error, ::testing::Not(HasSubstr(good)));
    }
  }
  // All 16 attempts were stopped before the handler was called.
  EXPECT_THAT(handler_.Calls(), IsEmpty());

  EXPECT_TRUE(dispatch("pause", R"({"paused":true})", good).OK);
  EXPECT_TRUE(dispatch("disconnect", "", good).OK);
  EXPECT_THAT(handler_.Calls(), ElementsAre("SetPaused(true)", "Disconnect"));
}

TEST(TokensEqual, ExaminesEveryByte) {
  const std::string want(64, 'a');
  // Differences at both ends, next to them and in the middle, so a comparison that skips an edge
  // is noticed.
  for (size_t i : {size_t{0}, size_t{1}, size_t{32}, size_t{62}, size_t{63}}) {
    std::string got = want;
    got[i] = 'b';
    SCOPED_TRACE(i);
    EXPECT_FALSE(TokensEqual(got, want));
  }
  EXPECT_TRUE(TokensEqual(want, want));
  // Two empty strings do not match, so a request without a token cannot pass when the expected
  // token is empty.
  EXPECT_FALSE(TokensEqual("", ""));
  EXPECT_FALSE(TokensEqual(want.substr(1), want));
}

TEST_F(ServerTest, DispatchesEachMethod) {
  withToken();
  const std::string t = token();
  handler_.about.DeviceName = "host";

  Response status = dispatch("status");
  EXPECT_TRUE(status.OK);
  EXPECT_TRUE(status.Done);
  EXPECT_EQ(status.Data, Encode(handler_.status));
  EXPECT_EQ(dispatch("about").Data, Encode(handler_.about));

  // Absent, empty or undecodable params resume.
  struct PauseCase {
    std::string params;
    std::string want;
  };
  // Only a readable "paused":true pauses. A wrong type such as "yes" is not an error and resumes,
  // like a missing value.
  const PauseCase pauses[] = {{R"({"paused":true})", "SetPaused(true)"},
                              {"{}", "SetPaused(false)"},
                              {"", "SetPaused(false)"},
                              {R"({"paused":"yes"})", "SetPaused(false)"}};
  for (const PauseCase& c : pauses) {
    SCOPED_TRACE(c.params);
    Response r = dispatch("pause", c.params, t);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(Encode(r), R"({"ok":true,"done":true})");
    EXPECT_EQ(handler_.Calls().back(), c.want);
  }

  LegacyConfig legacy{"ACME", "Acme", "dev-9", "secret", {}};
  // No token is passed here: importing needs none, and neither does register or status.
  EXPECT_TRUE(dispatch("import_legacy", Encode(legacy)).OK);
  EXPECT_EQ(handler_.imported, legacy);

  struct FailCase {
    std::string method, params, want;
  };
  // Each request below carries the right token, so the errors come from the params or the method
  // name. "Status" shows that names are case-sensitive, and "[1]" is valid JSON that is not a
  // register request.
  const FailCase failures[] = {
      {"register", R"({"org_id":"ACME","pin":""})", "org_id and pin are required"},
      {"register", R"({"pin":"1234"})", "org_id and pin are required"},
      {"register", "", "org_id and pin are required"},
      {"register", "[1]", "org_id and pin are required"},
      {"import_legacy", "", "invalid legacy config"},
      {"import_legacy", R"({"registered_at":"soon"})", "invalid legacy config"},
      {"Status", "", "unknown method: Status"},
      {"", "", "unknown method: "},
      {"reboot", "", "unknown method: reboot"},
  };
  // Taken before the loop and compared after it, to show that none of these requests reached the
  // handler.
  const size_t calls_before = handler_.Calls().size();
  for (const FailCase& c : failures) {
    SCOPED_TRACE(c.method + " " + c.params);
    Response r = dispatch(c.method, c.params, t);
    EXPECT_EQ(Encode(r), R"({"ok":false,"error":")" + c.want + R"(","done":true})");
  }
  EXPECT_EQ(handler_.Calls().size(), calls_before);
}

TEST_F(ServerTest, HandlerErrorsBecomeFailures) {
  withToken();
  // Wrap puts its context in front, so the client sees "pausing: not registered".
  handler_.pause_result = Fail(Error("not registered").Wrap("pausing"));
  handler_.register_result = Fail(Error("already registered with \"Acme\""));
  handler_.import_result = Fail(Error("checking device with tarn.example: timeout"));
  EXPECT_EQ(dispatch("pause", "{}", token()).Error, "pausing: not registered");
  EXPECT_EQ(dispatch("register", R"({"org_id":"A","pin":"1"})").Error,
            "already registered with \"Acme\"");
  EXPECT_EQ(dispatch("import_legacy", "{}").Error, "checking device with tarn.example: timeout");
}

TEST_F(ServerTest, RegisterStreamsProgressThenTheResult) {
  withToken();
  std::vector<Response> progress;
  Response r = dispatch("register", R"({"org_id":"ACME","pin":"1234"})", "", &progress);
  // One callback for each scripted step. The final result is not among them; it is the return
  // value.
  ASSERT_EQ(progress.size(), 3u);
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    // A progress response has both flags false, so a client must wait for done before it reads ok
    // as the outcome.
    EXPECT_FALSE(progress[i].OK);
    EXPECT_FALSE(progress[i].Done);
    ASSERT_TRUE(progress[i].Progress);
    EXPECT_EQ(*progress[i].Progress, handler_.steps[i]);
  }
  EXPECT_EQ(Encode(progress[1]),
            R"({"ok":false,"progress":{"step":1,"total":3,"step_name":"Check device","status":"in_progress"},"done":false})");
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(r.Data, R"({"org_id":"ACME","org_name":"Acme Ltd","device_id":"dev-1"})");
  EXPECT_THAT(handler_.Calls(), ElementsAre("Register(ACME,1234)"));
}

TEST_F(ServerTest, StateChangesNeverOverlap) {
  withToken();
  // The handler now stops inside Register after its first step, which keeps the server's request
  // lock held until Release().
  handler_.block_register = true;
  const std::string t = token();
  std::thread reg([&] { dispatch("register", R"({"org_id":"A","pin":"1"})"); });
  // Without this wait the pause thread could get the lock first and the order checked below would
  // be random.
  handler_.WaitForRegister();
  std::thread pause([&] { EXPECT_TRUE(dispatch("pause", "{}", t).OK); });
  // Status does not take the request lock; pause must wait for the registration.
  EXPECT_TRUE(dispatch("status").OK);
  // That a call does not come can only be watched for a limited time. In these 100 ms a missing
  // lock would normally let SetPaused through.
  EXPECT_FALSE(handler_.WaitForCall("SetPaused", 100ms));
  handler_.Release();
  reg.join();
  pause.join();
  EXPECT_FALSE(handler_.Overlapped());
  // The order is the proof: status got in during the registration, and pause ran only after it had
  // been released.
  EXPECT_THAT(handler_.Calls(), ElementsAre("Register(A,1)", "Status", "SetPaused(false)"));
}

// Arbitrary bytes, and valid requests with random damage, through the decoder and dispatcher.
TEST_F(ServerTest, SurvivesRandomInput) {
  withToken();
  const std::string t = token();
  const std::string seeds[] = {
      R"({"method":"status"})",
      R"({"method":"pause","params":{"paused":true},"admin_token":")" + t + R"("})",
      R"({"method":"disconnect","admin_token":")" + t + R"("})",
      R"({"method":"register","params":{"org_id":"A","pin":"1"}})",
      R"({"method":"import_legacy","params":{"org_id":"A","registered_at":"2025-01-01T00:00:00Z"}})",
  };
  // A fixed seed, so a failing iteration comes back on the next run. The trace prints the input as
  // well.
  std::mt19937 rng(20250301);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  // JSON punctuation, digits and the letters of true, false and null, plus a control character and
  // bytes beyond ASCII. Such input gets deeper into the parser than evenly random bytes.
  const std::string alphabet = "{}[]\":,\\ 0123456789.eE+-truefalsnul\x01\xc3\xa9\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    // Takes turns between random bytes, random JSON-like characters and a valid request with one
    // to four edits.
    switch (i % 3) {
      case 0:
        in.resize(rng() % 64);
        for (char& c : in) c = byte();
        break;
      case 1:
        in.resize(rng() % 64);
        for (char& c : in) c = alphabet[rng() % alphabet.size()];
        break;
      default:
        in = seeds[rng() % std::size(seeds)];
        // The check for empty matters because an erase can remove the last characters, and the
        // next rng() % in.size() would then divide by zero.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !in.empty(); ++k) {
          size_t pos = rng() % in.size();
          switch (rng() % 3) {
            case 0: in[pos] = byte(); break;
            // Removes one to eight characters; erase stops at the end of the string by itself.
            case 1: in.erase(pos, 1 + rng() % 8); break;
            default: in.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
          }
        }
    }
    auto req = DecodeRequest(in);
    if (!req) continue;
    Response r = dispatch(req->Method, req->Params, req->AdminToken);
    ASSERT_TRUE(r.Done) << in;
    // An unknown method is echoed in the error text, so even odd names must come out as JSON that
    // decodes again.
    ASSERT_TRUE(DecodeResponse(Encode(r))) << in;
  }
  EXPECT_FALSE(handler_.Overlapped());
}

// Over the real socket from here on. Skipped where the OS has no Unix-domain sockets (Wine).
class SocketTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Listens under a separate name so that it cannot collide with the server's socket. Only
    // "unsupported" skips the test; other errors are left for start() to report.
    auto probe = platform::LocalListener::Listen(dir_.File("probe.sock"));
    if (!probe && probe.error().Is(errc::kUnsupported)) {
      GTEST_SKIP() << "no unix-domain sockets here: " << probe.error().Message();
    }
  }
};

TEST_F(SocketTest, StartPlacesTheSocketByElevation) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sock = config::SocketPath(os_);
  EXPECT_EQ(server_->SocketPath(), sock);
  // The order counts too: the directory is restricted before anything is put in it, and the token
  // is ready before the socket accepts clients. The socket is open to local users while the token
  // is for administrators only.
  EXPECT_THAT(os_.dacls,
              ElementsAre(std::pair(config::SystemDir(os_), std::string(platform::kSystemDirSddl)),
                          std::pair(config::AdminTokenPath(os_),
                                    std::string(platform::kAdminsOnlySddl)),
                          std::pair(sock, std::string(platform::kLocalUsersSddl))));
  auto resp = Call(os_, "status");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Data, Encode(handler_.status));
}

TEST_F(SocketTest, UnelevatedAgentUsesItsOwnDirectory) {
  os_.elevated = false;
  // A stale socket file of an earlier run is replaced.
  ASSERT_TRUE(platform::MakeDirs(config::UserDir(os_), 0700));
  // A plain file in the socket's place would make binding fail unless the server removes it first.
  ASSERT_TRUE(platform::WriteFile(config::LegacySocketPath(os_), "stale"));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sock = config::LegacySocketPath(os_);
  EXPECT_EQ(server_->SocketPath(), sock);
  EXPECT_FALSE(std::filesystem::exists(config::SocketPath(os_)));
  // The system directory is not touched in this mode, and the socket gets the same narrow access
  // list as the token.
  EXPECT_THAT(os_.dacls,
              ElementsAre(std::pair(config::AdminTokenPath(os_),
                                    std::string(platform::kAdminsOnlySddl)),
                          std::pair(sock, std::string(platform::kAdminsOnlySddl))));
#ifndef _WIN32
  auto perms = std::filesystem::status(config::UserDir(os_)).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0700));
#endif
  // Call finds the per-user socket after the machine-wide one is missing, and the token.
  auto resp = Call(os_, "pause", Encode(PauseRequest{true}));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_THAT(handler_.Calls(), ElementsAre("SetPaused(true)"));
}

TEST_F(SocketTest, ConnectionSurvivesBadLinesAndCarriesSeveralRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = LineClient::Connect(server_->SocketPath());
  ASSERT_TRUE(c);
  // The blank line is answered like the others. Were it skipped, Next() would wait for an answer
  // that never comes.
  for (std::string_view line : {"not json", "[1,2]", "", "{\"method\":7}"}) {
    SCOPED_TRACE(line);
    c->Send(line);
    auto r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(Encode(*r), R"({"ok":false,"error":"invalid request","done":true})");
  }
  // Sent on the same connection, so this shows that four bad lines did not close it or leave a
  // stray answer behind.
  c->Send(R"({"method":"status"})");
  auto status = c->Next();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->OK);
  c->Send(R"({"method":"nope"})");
  auto unknown = c->Next();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Error, "unknown method: nope");
}

TEST_F(SocketTest, CallStreamsProgressAndReportsFailures) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<RegisterProgress> seen;
  auto reg = Call(os_, "register", Encode(RegisterRequest{"ACME", "1234"}),
                  [&](const RegisterProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(reg) << reg.error().Message();
  // The steps arrive complete and in the handler's order.
  EXPECT_EQ(seen, handler_.steps);
  auto result = DecodeRegisterResult(reg->Data);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->DeviceID, "dev-1");

  // The empty pin is refused before the handler is called, which is why the call list at the end
  // holds one registration.
  auto missing = Call(os_, "register", Encode(RegisterRequest{"ACME", ""}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "org_id and pin are required");

  // An unelevated caller reads its own (absent) token file and is refused.
  FakePlatform user;
  pointInto(user, dir_, false);
  // The caller does reach the agent through the shared system socket, so the refusal comes from
  // the token check and not from a failed connection.
  auto refused = Call(user, "disconnect");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kAdminRequired));
  EXPECT_EQ(refused.error().Message(), kAdminRequiredMessage);
  auto allowed = Call(os_, "disconnect");
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_THAT(handler_.Calls(), ElementsAre("Register(ACME,1234)", "Disconnect"));
}

// Uses the base fixture because nothing listens here, so the test also runs where sockets are not
// supported.
TEST_F(ServerTest, CallWithoutAgentSaysTheServiceIsNotRunning) {
  auto r = Call(os_, "status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kServiceNotRunning));
  EXPECT_EQ(r.error().Message(), "the Tarn service is not running");
}

TEST_F(SocketTest, CallFailsWhenTheServerHangsUpWithoutAnswer) {
  // No server is started in this test, so the directory it would have created has to be made by
  // hand.
  ASSERT_TRUE(platform::MakeDirs(config::SystemDir(os_), 0755));
  auto l = platform::LocalListener::Listen(config::SocketPath(os_));
  if (!l && l.error().Is(errc::kUnsupported)) GTEST_SKIP() << l.error().Message();
  ASSERT_TRUE(l) << l.error().Message();
  std::thread peer([&] {
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn);
    // Reads the request first, so that the connection ends after the call was sent and not during
    // it.
    auto line = (*conn)->ReadLine(kMaxLineBytes);
    EXPECT_TRUE(line);
    // One progress line, then the connection ends without a final response.
    EXPECT_TRUE((*conn)->WriteAll(
        R"({"ok":false,"progress":{"step":0,"total":1,"step_name":"a","status":"complete"},"done":false})"
        "\n"));
  });
  int reports = 0;
  auto r = Call(os_, "register", Encode(RegisterRequest{"A", "1"}),
                [&](const RegisterProgress&) { ++reports; });
  // Joined before the first fatal check: leaving the test with a running std::thread would
  // terminate the process.
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection closed without a response");
  // Progress is handed on as it arrives, so the caller has seen it even though the call then
  // failed.
  EXPECT_EQ(reports, 1);
}

// A peer that accepts and never answers: a bounded call gives up; an unbounded one would wait.
TEST_F(SocketTest, CallWithinGivesUpOnASilentPeer) {
  ASSERT_TRUE(platform::MakeDirs(config::SystemDir(os_), 0755));
  auto l = platform::LocalListener::Listen(config::SocketPath(os_));
  if (!l && l.error().Is(errc::kUnsupported)) GTEST_SKIP() << l.error().Message();
  ASSERT_TRUE(l) << l.error().Message();
  // Lives outside the thread so the connection stays open. If it closed when the thread ends, the
  // call would fail on the closed stream instead of timing out.
  std::unique_ptr<platform::LocalConn> held;
  std::thread peer([&] {
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn);
    held = std::move(*conn);  // read nothing, answer nothing, stay open
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = CallWithin(os_, "status", "", {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errc::kTimedOut));
  EXPECT_EQ(r.error().Message(), "no answer from the Tarn service within 300 ms");
  // The lower bound shows that the call really waited its full limit. The upper one is loose to
  // allow for slow machines.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SocketTest, MisbehavingClientsBlockNobody) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sock = server_->SocketPath();
  // Stays connected and silent to the end of the test while the other clients are served.
  auto idle = LineClient::Connect(sock);
  auto flood = LineClient::Connect(sock);
  ASSERT_TRUE(idle && flood);
  // 2 MiB without a line feed: the server drops the connection after 1 MiB without an answer.
  // The rest of the write may fail once the server has closed its end.
  (void)flood->conn().WriteAll(std::string(2 << 20, 'x'));
  EXPECT_FALSE(flood->Next());

  // A registration whose client leaves after the first progress line.
  handler_.block_register = true;
  {
    // The braces close this connection right after the first progress line, while Register is
    // still held in the handler.
    auto leaver = LineClient::Connect(sock);
    ASSERT_TRUE(leaver);
    leaver->Send(R"({"method":"register","params":{"org_id":"A","pin":"1"}})");
    auto first = leaver->Next();
    ASSERT_TRUE(first && first->Progress);
  }
  handler_.WaitForRegister();
  // Status does not need the request lock, so it is answered although the abandoned registration
  // still holds it.
  auto status = Call(os_, "status");
  EXPECT_TRUE(status) << status.error().Message();
  handler_.Release();
  // The request lock is free again once the abandoned registration ended.
  auto pause = Call(os_, "pause", Encode(PauseRequest{true}));
  EXPECT_TRUE(pause) << pause.error().Message();
  // The registration ran once and to its end; its client leaving did not cancel it or start it
  // again.
  EXPECT_THAT(handler_.Calls(), ElementsAre("Register(A,1)", "Status", "SetPaused(true)"));
}

// A client that sends and never reads fills the socket buffers and blocks the connection's
// answer; cancellation still ends the server within the grace period, not at the client's whim.
TEST_F(SocketTest, ClientThatNeverReadsCannotHoldTheStop) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto greedy = LineClient::Connect(server_->SocketPath());
  ASSERT_TRUE(greedy);
  std::string requests;
  // Each line is 20 bytes, so this is 400000 bytes of requests, and each status answer is several
  // times larger. Nobody reads the answers, so the server's writes soon block.
  for (int i = 0; i < 20000; ++i) requests += "{\"method\":\"status\"}\n";
  // The client's own write blocks too once the server stops reading; it ends when the server
  // shuts the connection down.
  std::thread writer([&] { (void)greedy->conn().WriteAll(requests); });
  // Cancelling earlier could stop the server before it was stuck, and the test would show nothing.
  handler_.WaitForCalls(100);  // the server is answering (and soon stuck writing)
  const auto start = std::chrono::steady_clock::now();
  stop_.Cancel();
  server_->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Ends because stopping the server also shut down the connection this thread was writing to.
  writer.join();
}

// At the connection cap a new client is turned away at once instead of waiting in the backlog.
TEST_F(SocketTest, HeldIdleConnectionsCannotHangANewCall) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::unique_ptr<LineClient>> held;
  for (size_t i = 0; i < Server::kMaxConnections; ++i) {
    held.push_back(LineClient::Connect(server_->SocketPath()));
    ASSERT_TRUE(held.back());
  }
  // Every held connection is served (answers a request), so the cap is reached.
  for (auto& c : held) c->Send(R"({"method":"about"})");
  for (auto& c : held) ASSERT_TRUE(c->Next());
  const auto start = std::chrono::steady_clock::now();
  auto st = Call(os_, "status");
  // The time matters as much as the failure: a client left waiting in the queue would hang here
  // instead of failing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(st);  // turned away: the connection ends unanswered
  held.pop_back();   // one leaves; the next caller is served again
  // Starts as a failure so that the loop runs at least once.
  Result<Response> again = Fail("not tried");
  // The server notices a closed connection a little later, so the call is retried up to 200 times,
  // 10 ms apart.
  for (int i = 0; i < 200 && !again; ++i) {
    again = Call(os_, "status");
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(SocketTest, AnswersManyConcurrentClients) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Has to stay within Server::kMaxConnections, or the last clients would be turned away.
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(LineClient::Connect(server_->SocketPath()));
    ASSERT_TRUE(clients.back()) << i;
  }
  // All connections are open at once; every request goes out before any answer is read.
  for (auto& c : clients) c->Send(R"({"method":"status"})");
  int answered = 0;
  for (auto& c : clients) {
    auto r = c->Next();
    // Comparing the whole data also catches an answer mixed up or cut short under load.
    if (r && r->OK && r->Data == Encode(handler_.status)) ++answered;
  }
  EXPECT_EQ(answered, kClients);
}

TEST_F(SocketTest, RandomLinesOverTheSocketAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = LineClient::Connect(server_->SocketPath());
  ASSERT_TRUE(c);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string line(rng() % 200, '\0');
    for (char& ch : line) {
      ch = static_cast<char>(rng() & 0xff);
      // A line feed inside the text would make two requests out of one, and the answers would then
      // run one behind.
      if (ch == '\n') ch = ' ';
    }
    c->Send(line);
    // Skips progress lines, so exactly one final response is taken for each line sent, even the
    // empty one.
    auto r = c->Final();
    ASSERT_TRUE(r) << i;
  }
  // A last valid request shows that the connection is still in step after 300 lines of noise.
  c->Send(R"({"method":"status"})");
  auto r = c->Final();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
}

TEST_F(SocketTest, CancellationClosesTheChannelAndLetsRunningRequestsFinish) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sock = server_->SocketPath();
  handler_.block_register = true;
  auto idle = LineClient::Connect(sock);
  auto reg = LineClient::Connect(sock);
  ASSERT_TRUE(idle && reg);
  reg->Send(R"({"method":"register","params":{"org_id":"A","pin":"1"}})");
  // The first progress line shows that the registration is running before the stop is requested.
  ASSERT_TRUE(reg->Next());
  handler_.WaitForRegister();

  stop_.Cancel();
  // The server notices the cancellation within a poll interval.
  for (int i = 0; i < 500 && std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
  // New callers get the same answer as on a machine without the agent, even though one request is
  // still being worked on.
  auto late = Call(os_, "status");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kServiceNotRunning));
  EXPECT_FALSE(idle->Next());  // idle connections end

  // Only now can Register return. Its final response must still reach the client although the
  // server has been stopping for a while.
  handler_.Release();
  auto final = reg->Final();
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->OK);
  EXPECT_FALSE(reg->Next());  // and then the connection ends too
  // Returns once the last connection has ended. Called before Release(), it could not have seen
  // the registration finish.
  server_->Wait();
}

TEST_F(SocketTest, StartWithCancelledTokenStopsAtOnce) {
  // Cancelled before the start: Start still reports success, but the socket file is already gone
  // when it returns, and Wait must not block.
  stop_.Cancel();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(std::filesystem::exists(server_->SocketPath()));
  server_->Wait();
}

}  // namespace
}  // namespace tarn::ipc
