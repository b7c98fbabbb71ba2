#include "telemetry/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/loopback_server.h"
#include "support/cancel_thread.h"
#include "support/temp_dir.h"

#if TARN_HAVE_TEST_SERVER
#include "telemetry/standin_server.h"
#endif

namespace tarn::telemetry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;

// Virtual time for the delivery loop: Now is fixed, jitter comes from a seeded generator, and
// every Wait is recorded. Waits that new documents may cut short (the idle poll) block until the
// test resumes them; the others return at once unless `hold_waits` is set.
class FakeEnv final : public DeliveryEnv {
 public:
  // `wake` records whether the loop passed a WakeSignal: true marks the idle poll, false a
  // back-off after a failed send.
  struct WaitCall {
    nanoseconds d;
    bool wake;
  };

  std::chrono::system_clock::time_point Now() override {
    // The stamping test expects this instant as "2025-03-01T10:00:00Z", and the first delivery
    // test expects it as LastSuccess.
    return std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 10h;
  }
  nanoseconds Jitter(nanoseconds bound) override {
    std::lock_guard lock(mu_);
    // The distribution includes both ends, hence the -1 to stay below the bound. `bound` must be
    // at least 1 ns, since 0 would give the invalid range 0 to -1.
    return nanoseconds(std::uniform_int_distribution<int64_t>(0, bound.count() - 1)(rng_));
  }
  // Each wait takes a 1-based number, `mine`, and is released once `resumed_` reaches it. If
  // ResumeAll runs after two waits, `resumed_` is 2, so a third wait (`mine` 3) still blocks. The
  // signal behind `wake` is not consulted: an Enqueue does not end a blocked fake wait, only
  // ResumeAll or cancellation does.
  bool Wait(const CancelToken& stop, nanoseconds d, WakeSignal* wake) override {
    std::unique_lock lock(mu_);
    waits_.push_back({d, wake != nullptr});
    const size_t mine = waits_.size();
    // AwaitWait and blocked Waits share one condition variable, so notify_one could wake the wrong
    // thread.
    cv_.notify_all();
    // A back-off normally returns at once, so a test can play through many minutes of retries
    // without real time passing.
    if (wake == nullptr && !hold_waits_) return true;
    WaitUntil(cv_, lock, stop, std::chrono::steady_clock::time_point::max(),
              [&] { return resumed_ >= mine; });
    // False tells the loop that it was cancelled and must not go on.
    return !stop.Cancelled();
  }
  void Log(std::string_view line) override {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
  }

  // Blocks until the loop has asked for its i-th wait (0-based) and returns it.
  WaitCall AwaitWait(size_t i) {
    // `i` counts idle polls and back-offs together. There is no timeout, so a test that asks for a
    // wait the loop never reaches hangs here.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_.size() > i; });
    return waits_[i];
  }
  // Lets every wait asked for so far return.
  void ResumeAll() {
    std::lock_guard lock(mu_);
    // Counts only the waits already recorded, so a test should first AwaitWait the one it means to
    // release.
    resumed_ = waits_.size();
    cv_.notify_all();
  }
  void HoldWaits(bool hold) {
    // The flag is read when a wait begins, so it has to be set before the loop starts if the very
    // first back-off is to be held. Clearing it does not release a wait that already blocks.
    std::lock_guard lock(mu_);
    hold_waits_ = hold;
  }
  std::vector<WaitCall> Waits() {
    // Returns a copy made under the lock, because the loop thread may append to the vector at the
    // same time.
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The fixed seed gives the same jitter sequence on each run.
  std::mt19937_64 rng_{20250301};
  std::vector<WaitCall> waits_;
  // How many of the recorded waits may return, as of the last ResumeAll.
  size_t resumed_ = 0;
  bool hold_waits_ = false;
  std::vector<std::string> logs_;
};

// The stamping test looks for these values in the spooled lines, so a change here has to be
// matched there.
Identity testIdentity() {
  Identity id;
  id.DeviceID = "dev-1";
  id.OrgID = "org-1";
  id.OrgName = "Acme";
  id.AgentVersion = "2.6.1";
  auto host = std::make_shared<HostFields>();
  (*host)["name"] = Value("web01");
  id.Host = host;
  return id;
}

// Documents with their own "event.id", so the test knows what the server must receive.
std::vector<Doc> makeDocs(int first, int n, size_t pad = 0) {
  std::vector<Doc> docs;
  for (int i = first; i < first + n; ++i) {
    Doc d = New("event", "tarn.test", std::chrono::sys_days(std::chrono::year(2025) / 3 / 1));
    // Derived from the same three arguments as in idsOf, which is how a test can work out the
    // expected ids without reading the documents.
    d.Set("event.id", EventID("dev-1", "tarn.test", std::to_string(i)));
    d.Set("message", "document " + std::to_string(i) + std::string(pad, 'x'));
    docs.push_back(std::move(d));
  }
  return docs;
}

// Gives the ids of documents first to first + n - 1 in order; idsOf(3, 1) is just the id of
// document 3.
std::vector<std::string> idsOf(int first, int n) {
  std::vector<std::string> ids;
  for (int i = first; i < first + n; ++i) {
    ids.push_back(EventID("dev-1", "tarn.test", std::to_string(i)));
  }
  return ids;
}

// Member order matters here. The pipeline refers to the spool and still writes staged documents to
// it when destroyed, so `spool_` is declared before `pipe_`, and `dir_` before both.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sp = OpenSpool(dir_.File("spool"), 512 << 20);
    // A failed ASSERT in SetUp makes gtest skip the test body, so tests may rely on `spool_` being
    // set.
    ASSERT_TRUE(sp) << sp.error().Message();
    spool_ = std::move(*sp);
  }
  void TearDown() override {
    // Stops the loop while the pipeline and the servers still exist, also when an ASSERT ended the
    // test early. The check covers tests that never started the loop or have already joined it.
    if (runner_.joinable()) {
      runner_.Cancel();
      runner_.join();
    }
  }

  // Builds the pipeline; a null env gives the real one.
  void Make(const std::string& endpoint, std::unique_ptr<FakeEnv> env) {
    // Taken before `env` is moved into the pipeline. With the real environment it is null, so such
    // a test must not use `env_` or backoffWaits.
    env_ = env.get();
    Sender s;
    s.Endpoint = endpoint;
    s.Token = [] { return std::string("tarn-dev-token"); };
    s.AgentVersion = "2.6.1";
    pipe_ = std::make_unique<Pipeline>(*spool_, std::move(s),
                                       [this] {
                                         // Counted so that tests can show the identity is fetched
                                         // once per Enqueue call, not once per document.
                                         ++ident_calls_;
                                         return testIdentity();
                                       },
                                       std::move(env));
  }
  void Enqueue(std::vector<Doc> docs) {
    auto st = pipe_->Enqueue(docs);
    // A failed ASSERT in a helper returns only from the helper; the test records the failure but
    // carries on.
    ASSERT_TRUE(st) << st.error().Message();
  }
  void StartRun() {
    runner_ = tarn::testing::CancelThread([this](const CancelToken& stop) { pipe_->Run(stop); });
  }
  // The waits of the loop's back-off (those new documents do not cut short).
  std::vector<FakeEnv::WaitCall> backoffWaits() {
    // Idle polls are left out, so an index into this result is not the index AwaitWait takes.
    std::vector<FakeEnv::WaitCall> out;
    for (const auto& w : env_->Waits()) {
      if (!w.wake) out.push_back(w);
    }
    return out;
  }

  tarn::testing::TempDir dir_;
  std::unique_ptr<Spool> spool_;
  // Borrowed: the pipeline owns the environment, so this dangles once `pipe_` is reset.
  FakeEnv* env_ = nullptr;
  std::unique_ptr<Pipeline> pipe_;
  int ident_calls_ = 0;
  tarn::testing::CancelThread runner_;
};

TEST_F(PipelineTest, EnqueueStampsEveryDocumentWithOneIdentityAndTime) {
  Make("http://127.0.0.1:1/unused", std::make_unique<FakeEnv>());
  std::vector<Doc> docs = makeDocs(0, 2);
  // This document has no "event.id" of its own, so the one checked for in the third line must come
  // from the stamping.
  docs.push_back(New("event", "tarn.test", std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)));
  Enqueue(std::move(docs));
  EXPECT_EQ(ident_calls_, 1);

  // The loop was not started, so the lines are still in the spool and the endpoint is not
  // contacted.
  Batch b = spool_->Next(kBatchMaxDocs, kBatchMaxBytes);
  ASSERT_EQ(b.Size(), 3u);
  for (size_t i = 0; i < b.Size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view line = b.Line(i);
    for (const char* want : {"\"agent\":{\"id\":\"dev-1\"", "\"created\":\"2025-03-01T10:00:00Z\"",
                             "\"host\":{\"name\":\"web01\"}", "\"name\":\"Acme\""}) {
      EXPECT_NE(line.find(want), std::string_view::npos) << line;
    }
  }
  EXPECT_NE(b.Line(0).find(idsOf(0, 1)[0]), std::string_view::npos);
  EXPECT_NE(b.Line(2).find("\"id\":\""), std::string_view::npos) << "stamping adds an event.id";
}

TEST_F(PipelineTest, EnqueueOfNothingWritesNothing) {
  Make("http://127.0.0.1:1/unused", std::make_unique<FakeEnv>());
  ASSERT_TRUE(pipe_->Enqueue({}));
  // An empty call returns before it even asks for the identity.
  EXPECT_EQ(ident_calls_, 0);
  EXPECT_EQ(pipe_->Stats().PendingBytes, 0);
  EXPECT_TRUE(spool_->Next(kBatchMaxDocs, kBatchMaxBytes).Empty());
}

TEST_F(PipelineTest, AnUnencodableDocumentIsDroppedAloneLoggedOnceAndCounted) {
  Make("http://127.0.0.1:1/unused", std::make_unique<FakeEnv>());
  std::vector<Doc> docs = makeDocs(0, 4);
  // JSON has no form for NaN or infinity, so documents 1 and 2 cannot be encoded while 0 and 3
  // must still get through, in order.
  docs[1].Set("system.cpu.pct", std::numeric_limits<double>::quiet_NaN());
  docs[2].Set("system.cpu.pct", std::numeric_limits<double>::infinity());
  ASSERT_TRUE(pipe_->Enqueue(docs));
  Batch b = spool_->Next(kBatchMaxDocs, kBatchMaxBytes);
  ASSERT_EQ(b.Size(), 2u);
  EXPECT_NE(b.Line(0).find(idsOf(0, 1)[0]), std::string_view::npos);
  EXPECT_NE(b.Line(1).find(idsOf(3, 1)[0]), std::string_view::npos);
  EXPECT_THAT(env_->Logs(),
              ElementsAre("tarn: dropped 2 of 4 documents (first of dataset \"tarn.test\"): "
                          "encoding document: unsupported value: non-finite float\n"));
  // The counter adds up over calls: 2 here, then 3 after the next call. The log gets one line per
  // call with losses, however many documents were lost.
  EXPECT_EQ(pipe_->Stats().Unencodable, 2);

  // A call of nothing but bad documents spools nothing and still succeeds.
  std::vector<Doc> bad = makeDocs(4, 1);
  bad[0].Set("x", -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(pipe_->Enqueue(bad));
  EXPECT_EQ(pipe_->Stats().Unencodable, 3);
  EXPECT_EQ(env_->Logs().size(), 2u);
}

// Staged chunks reach the spool together once kStageDocs are staged, or at Flush, in the order
// they were staged; Enqueue in between is written at once and leaves them staged.
TEST_F(PipelineTest, StagedChunksAreSpooledPerThousandOrAtFlush) {
  Make("http://127.0.0.1:1/unused", std::make_unique<FakeEnv>());
  // Drains the spool and returns the ids found. Each batch is committed once read, so the loop
  // moves on and the next call sees only what was spooled since.
  auto spooled = [&] {
    std::vector<std::string> ids;
    for (Batch b = spool_->Next(kBatchMaxDocs, kBatchMaxBytes); !b.Empty();
         b = spool_->Next(kBatchMaxDocs, kBatchMaxBytes)) {
      for (size_t i = 0; i < b.Size(); ++i) {
        const std::string_view line = b.Line(i);
        // The search starts at the "event" object because the "agent" object has an "id" too. The
        // marker is 6 characters long and the id is read as 40; a line without one yields an empty
        // string, which fails the comparison.
        const size_t at = line.find("\"id\":\"", line.find("\"event\":{"));
        ids.emplace_back(at == std::string_view::npos ? "" : line.substr(at + 6, 40));
      }
      EXPECT_TRUE(spool_->Commit(b));
    }
    return ids;
  };
  std::vector<Doc> docs = makeDocs(0, 3);
  docs[1].Set("x", std::numeric_limits<double>::quiet_NaN());  // dropped alone, as by Enqueue
  ASSERT_TRUE(pipe_->Stage(docs));
  std::vector<Doc> now = makeDocs(3, 1);
  ASSERT_TRUE(pipe_->Enqueue(now));
  // Document 3 overtakes 0 and 2, which were staged earlier but are not in the spool yet.
  EXPECT_EQ(spooled(), idsOf(3, 1));
  EXPECT_EQ(pipe_->Stats().Unencodable, 1);

  ASSERT_TRUE(pipe_->Flush());
  EXPECT_EQ(spooled(), (std::vector<std::string>{idsOf(0, 1)[0], idsOf(2, 1)[0]}));
  ASSERT_TRUE(pipe_->Flush());  // nothing staged: nothing written
  EXPECT_EQ(spooled(), std::vector<std::string>{});

  // Chunks of 100: the tenth completes a thousand, written without a Flush.
  for (int c = 0; c < 10; ++c) {
    // The chunks cover documents 10 to 1009. After nine of them 900 are staged and nothing is
    // pending; the tenth brings the count to 1000.
    std::vector<Doc> chunk = makeDocs(10 + c * 100, 100);
    ASSERT_TRUE(pipe_->Stage(chunk));
    if (c < 9) {
      EXPECT_EQ(pipe_->Stats().PendingBytes, 0) << c;
    }
  }
  EXPECT_EQ(spooled(), idsOf(10, 1000));
  // The count starts afresh after the automatic write, so a single further document stays staged
  // until Flush.
  std::vector<Doc> last = makeDocs(1010, 1);
  ASSERT_TRUE(pipe_->Stage(last));
  EXPECT_EQ(spooled(), std::vector<std::string>{});
  ASSERT_TRUE(pipe_->Flush());
  EXPECT_EQ(spooled(), idsOf(1010, 1));

  // What a caller left staged is spooled when the pipeline goes.
  std::vector<Doc> left = makeDocs(1011, 2);
  ASSERT_TRUE(pipe_->Stage(left));
  // Destroying the pipeline writes the two staged documents. The spool belongs to the fixture and
  // can still be read afterwards.
  pipe_.reset();
  EXPECT_EQ(spooled(), idsOf(1011, 2));
}

TEST(WakeSignal, CoalescesSignalsAndHonoursCancellation) {
  WakeSignal w;
  w.Signal();
  w.Signal();
  CancelSource stop;
  // The one-hour limit makes a lost wake-up show as a hang rather than as a pass by timeout.
  EXPECT_TRUE(w.WaitFor(stop.Token(), 1h, true));  // the pending wake-up, consumed
  EXPECT_TRUE(w.WaitFor(stop.Token(), 1ms, true));  // nothing pending: the timer
  w.Signal();
  // The last argument says whether a wake-up may end the wait. With false the timer runs out and
  // the signal stays pending for the next call, which would otherwise take an hour.
  EXPECT_TRUE(w.WaitFor(stop.Token(), 1ms, false));  // not woken, yet the wake-up stays
  EXPECT_TRUE(w.WaitFor(stop.Token(), 1h, true));
  // The cancellation may land before or during the wait; both must give false.
  std::thread canceller([&] { stop.Cancel(); });
  EXPECT_FALSE(w.WaitFor(stop.Token(), 1h, true));
  canceller.join();
}

TEST(DeliveryEnv, JitterStaysBelowItsBound) {
  DeliveryEnv env;
  // A bound of 1 ns leaves 0 as the only possible result. A bound of 0 has no valid range, and the
  // real Jitter returns 0 for it.
  for (nanoseconds bound : {nanoseconds(1), nanoseconds(1000), nanoseconds(300s)}) {
    for (int i = 0; i < 1000; ++i) {
      nanoseconds j = env.Jitter(bound);
      ASSERT_GE(j.count(), 0);
      ASSERT_LT(j, bound);
    }
  }
  EXPECT_EQ(env.Jitter(nanoseconds(0)), nanoseconds(0));
}

// Runs on both builds (WinHTTP under Wine): a bare loopback server that fails once, then accepts.
TEST_F(PipelineTest, RetriesAfterAFailureAndDeliversEveryLine) {
  // Atomic because the handler increments it outside the test's thread.
  std::atomic<int> calls{0};
  tarn::testing::LoopbackServer server([&](const tarn::testing::LoopbackServer::Request&) {
    return tarn::testing::LoopbackServer::Response(++calls == 1 ? 503 : 200, "");
  });
  Make(server.Url("/api/tarn-ingest"), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 3));
  StartRun();
  EXPECT_FALSE(env_->AwaitWait(0).wake);  // the back-off after the 503
  EXPECT_TRUE(env_->AwaitWait(1).wake);   // the idle poll once the batch went through
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // Equal compressed bytes show that the batch was neither rebuilt nor extended between the
  // attempts.
  EXPECT_EQ(got[0].body, got[1].body) << "the same batch is sent again";
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
  ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // 64 KiB is ample for three short documents. It has to hold the whole output, because inflate is
  // called just once with Z_FINISH.
  std::string plain(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(got[1].body.data());
  zs.avail_in = static_cast<uInt>(got[1].body.size());
  zs.next_out = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_out = static_cast<uInt>(plain.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  plain.resize(plain.size() - zs.avail_out);
  inflateEnd(&zs);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 3);
  for (const std::string& id : idsOf(0, 3)) EXPECT_NE(plain.find(id), std::string::npos);
  auto st = pipe_->Stats();
  // The error count is cumulative, so the later success does not clear it.
  EXPECT_EQ(st.SendErrors, 1);
  EXPECT_EQ(st.PendingBytes, 0);
  EXPECT_FALSE(st.LastSuccess.IsZero());
}

#if TARN_HAVE_TEST_SERVER

// TearDown joins the loop before any member is destroyed, so `standin_` outlives the last request.
class DeliveryTest : public PipelineTest {
 protected:
  tarn::testing::StandinServer standin_;
};

TEST_F(DeliveryTest, DeliversEverythingAndRecordsTheSuccess) {
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 3));
  Enqueue(makeDocs(3, 2));
  StartRun();
  ASSERT_TRUE(env_->AwaitWait(0).wake) << "the first wait is the idle poll";
  EXPECT_EQ(env_->AwaitWait(0).d, 10s);
  EXPECT_EQ(standin_.store().Ids(), idsOf(0, 5));
  EXPECT_THAT(standin_.store().BatchSizes(), ElementsAre(5)) << "one request for both calls";
  auto st = pipe_->Stats();
  EXPECT_EQ(st.PendingBytes, 0);
  EXPECT_EQ(st.LastSuccess, Time::At(std::chrono::time_point_cast<nanoseconds>(env_->Now())));
  EXPECT_EQ(st.LastErr, "");
  EXPECT_EQ(st.SendErrors, 0);
  EXPECT_TRUE(env_->Logs().empty());
}

TEST_F(DeliveryTest, TooLargeBatchesAreHalvedDownToSingleDocuments) {
  // The limit here is one document per request. Refused requests are listed in BatchSizes too, so
  // of the nine sizes only the five 1s were accepted. The first half is finished before the second
  // is tried, which keeps the ids in order.
  standin_.store().SetLimits(1, 0);
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 5));
  StartRun();
  env_->AwaitWait(0);
  // 5 -> 2 (1, 1) and 3 -> 1 and 2 (1, 1).
  EXPECT_THAT(standin_.store().BatchSizes(), ElementsAre(5, 2, 1, 1, 3, 1, 2, 1, 1));
  EXPECT_EQ(standin_.store().Ids(), idsOf(0, 5));
  EXPECT_EQ(pipe_->Stats().Rejected, 0);
  EXPECT_EQ(pipe_->Stats().PendingBytes, 0);
}

TEST_F(DeliveryTest, ASingleTooLargeDocumentIsDiscardedAndCounted) {
  standin_.store().SetLimits(0, 4000);
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  std::vector<Doc> docs = makeDocs(0, 3);
  // Only document 1 exceeds the 4000-byte limit, but it takes the whole batch over. The split goes
  // 3 -> 1 and 2, then 2 -> 1 and 1, which isolates it so that its neighbours are still delivered.
  docs[1].Set("message", std::string(5000, 'x'));
  Enqueue(std::move(docs));
  StartRun();
  env_->AwaitWait(0);
  auto ids = idsOf(0, 3);
  EXPECT_EQ(standin_.store().Ids(), (std::vector<std::string>{ids[0], ids[2]}));
  auto st = pipe_->Stats();
  EXPECT_EQ(st.Rejected, 1);
  EXPECT_EQ(st.SendErrors, 0);
  EXPECT_EQ(st.PendingBytes, 0) << "committed";
  EXPECT_TRUE(env_->Logs().empty()) << "a too-large document is discarded without a message";
}

TEST_F(DeliveryTest, MalformedBatchIsCommittedCountedAndLoggedOnce) {
  // Script queues replies for the coming requests: a status, then the Retry-After value. Once they
  // are used up, the server answers normally again.
  standin_.store().Script({{400, "", 0ms}});
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 3));
  StartRun();
  env_->AwaitWait(0);
  EXPECT_TRUE(standin_.store().Ids().empty());
  auto st = pipe_->Stats();
  // Counts documents, not batches. A 400 is final: the batch leaves the spool and counts neither
  // as a send error nor as a success.
  EXPECT_EQ(st.Rejected, 3);
  EXPECT_EQ(st.PendingBytes, 0);
  EXPECT_TRUE(st.LastSuccess.IsZero());
  EXPECT_EQ(st.LastErr, "");
  EXPECT_EQ(st.SendErrors, 0);
  EXPECT_THAT(env_->Logs(),
              ElementsAre("tarn: discarded 3 documents: server rejected batch as malformed (400)\n"));
}

TEST_F(DeliveryTest, RefusedCredentialsWaitFiveMinutesWhateverArrives) {
  standin_.store().Script({{401, "", 0ms}});
  auto env = std::make_unique<FakeEnv>();
  env->HoldWaits(true);
  Make(standin_.Endpoint(), std::move(env));
  Enqueue(makeDocs(0, 2));
  StartRun();
  FakeEnv::WaitCall w = env_->AwaitWait(0);
  EXPECT_EQ(w.d, 300s);
  EXPECT_FALSE(w.wake) << "new documents must not cut the wait short";
  // Arrives while the back-off is held, which is the moment a wake-up could have cut it short.
  Enqueue(makeDocs(2, 2));
  auto st = pipe_->Stats();
  EXPECT_EQ(st.SendErrors, 1);
  EXPECT_EQ(st.LastErr, "server refused credentials (401)");
  EXPECT_THAT(env_->Logs(), ElementsAre("tarn: telemetry delivery: server refused credentials (401)\n"));
  // Releases wait 0 only. Holding stays on, so a second failure would show up as a back-off at
  // index 1 instead of the idle poll.
  env_->ResumeAll();
  EXPECT_TRUE(env_->AwaitWait(1).wake);
  EXPECT_EQ(standin_.store().Ids(), idsOf(0, 4));
}

TEST_F(DeliveryTest, RetryAfterIsObeyedExactlyElseTheJitteredBackoff) {
  standin_.store().Script({{429, "120", 0ms}, {503, "0", 0ms}, {503, "", 0ms},
                           {503, "Wed, 21 Oct 2015 07:28:00 GMT", 0ms}, {429, "7", 0ms}});
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 1));
  StartRun();
  // The five scripted failures are waits 0 to 4; the sixth request is accepted and wait 5 is the
  // idle poll.
  env_->AwaitWait(5);
  auto waits = backoffWaits();
  ASSERT_EQ(waits.size(), 5u);
  EXPECT_EQ(waits[0].d, 120s);
  // Still the first step, although this is the second failure: a wait dictated by the header does
  // not advance the back-off.
  EXPECT_GE(waits[1].d, 1s);  // "0": the back-off, first step
  EXPECT_LT(waits[1].d, 2s);
  EXPECT_GE(waits[2].d, 2s);  // no header: the next step
  EXPECT_LT(waits[2].d, 4s);
  EXPECT_GE(waits[3].d, 4s);  // a date in the past: the back-off again
  EXPECT_LT(waits[3].d, 8s);
  EXPECT_EQ(waits[4].d, 7s);
  EXPECT_EQ(standin_.store().Ids(), idsOf(0, 1));
}

TEST_F(DeliveryTest, RetryAfterOverAnHourWaitsAnHourLoggedOnce) {
  standin_.store().Script({{429, "86400", 0ms},
                           {503, "Fri, 31 Dec 9999 23:59:59 GMT", 0ms},
                           {429, "3600", 0ms},
                           {429, "7", 0ms}});
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 1));
  StartRun();
  env_->AwaitWait(4);
  auto waits = backoffWaits();
  ASSERT_EQ(waits.size(), 4u);
  // 86400 s and the year 9999 are both cut to 3600 s. The third reply asks for exactly 3600 and
  // the fourth for 7, which are obeyed as they stand.
  EXPECT_EQ(waits[0].d, 3600s);
  EXPECT_EQ(waits[1].d, 3600s);
  EXPECT_EQ(waits[2].d, 3600s);
  EXPECT_EQ(waits[3].d, 7s);
  auto logs = env_->Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("waiting 3600 s") != l.npos; }),
            1)
      << ::testing::PrintToString(logs);
  EXPECT_EQ(standin_.store().Ids(), idsOf(0, 1));
}

TEST_F(DeliveryTest, RepeatedFailuresBackOffToTheCeilingAndLogOnce) {
  std::vector<standin::IngestReply> replies(12, {503, "", 0ms});
  standin_.store().Script(replies);
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 1));
  StartRun();
  env_->AwaitWait(12);
  auto waits = backoffWaits();
  ASSERT_EQ(waits.size(), 12u);
  // Mirrors the loop's base: 1, 2, 4 and so on to 256, then min(512, 300) = 300. The jitter is
  // added on top, so each wait lies in [b, 2b), and even at the ceiling it can come close to 600
  // s.
  nanoseconds b = 1s;
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(waits[i].d, b);
    EXPECT_LT(waits[i].d, 2 * b);
    b = std::min<nanoseconds>(2 * b, 300s);
  }
  EXPECT_GE(waits[11].d, 300s);  // 1, 2, ... 256, then the ceiling
  EXPECT_EQ(pipe_->Stats().SendErrors, 12);
  EXPECT_THAT(env_->Logs(), ElementsAre("tarn: telemetry delivery: ingest endpoint returned 503\n"));
  EXPECT_EQ(pipe_->Stats().LastErr, "");

  // The accepted batch reset both the back-off and the message.
  standin_.store().Script({{503, "", 0ms}});
  Enqueue(makeDocs(1, 1));
  env_->ResumeAll();
  env_->AwaitWait(14);
  waits = backoffWaits();
  ASSERT_EQ(waits.size(), 13u);
  EXPECT_GE(waits[12].d, 1s);
  EXPECT_LT(waits[12].d, 2s);
  EXPECT_EQ(env_->Logs().size(), 2u);
  EXPECT_EQ(standin_.store().Ids(), idsOf(0, 2));
}

TEST_F(DeliveryTest, EverythingSpooledWhileTheServerIsAwayArrivesAfterItReturns) {
  auto env = std::make_unique<FakeEnv>();
  env->HoldWaits(true);
  Make(standin_.Endpoint(), std::move(env));
  Enqueue(makeDocs(0, 3));
  StartRun();
  ASSERT_TRUE(env_->AwaitWait(0).wake);
  standin_.Stop();
  Enqueue(makeDocs(3, 4));
  env_->ResumeAll();  // the idle poll ends (the wake-up may already have ended it)
  // Connection refused: a back-off wait, held until the server is back.
  size_t i = 1;
  while (env_->AwaitWait(i).wake) ++i;
  EXPECT_EQ(pipe_->Stats().SendErrors, 1);
  EXPECT_TRUE(pipe_->Stats().LastErr.starts_with("sending batch: ")) << pipe_->Stats().LastErr;
  Enqueue(makeDocs(7, 2));
  // The server must be up before the wait is released. Otherwise another attempt would fail and
  // its back-off would be held with nothing left to resume it.
  standin_.Start();
  env_->ResumeAll();
  // 3 documents before the outage, 4 after the stop and 2 during the back-off.
  ASSERT_TRUE(standin_.store().WaitForAccepted(9, 30s));
  std::vector<std::string> got = standin_.store().Ids();
  std::vector<std::string> want = idsOf(0, 9);
  // Compared as sets, so the order of arrival is not checked. A set would also hide repeats, hence
  // the separate check for duplicates.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            std::set<std::string>(want.begin(), want.end()));
  EXPECT_EQ(standin_.store().GetStats().duplicates, 0);
}

TEST_F(DeliveryTest, RealWaitsWakeOnEnqueueAndEndOnCancellation) {
  Make(standin_.Endpoint(), nullptr);
  StartRun();  // the spool is empty: the loop sits in its 10-second poll
  Enqueue(makeDocs(0, 2));
  // The limit of 5 s is shorter than the 10 s poll, so the timer alone could not deliver in time.
  EXPECT_TRUE(standin_.store().WaitForAccepted(2, 5s)) << "Enqueue did not wake the loop";
  // Stopping ends the loop promptly wherever it is: in the poll, or still reading the answer to
  // the batch just stored (then the batch stays spooled and is sent again at the next start).
  runner_.Cancel();
  runner_.join();
}

TEST_F(DeliveryTest, PurgeEmptiesTheSpool) {
  Make(standin_.Endpoint(), std::make_unique<FakeEnv>());
  Enqueue(makeDocs(0, 3));
  EXPECT_GT(pipe_->Stats().PendingBytes, 0);
  // Purged before the loop starts, so the first wait is reached with nothing to send.
  ASSERT_TRUE(pipe_->Purge());
  EXPECT_EQ(pipe_->Stats().PendingBytes, 0);
  StartRun();
  env_->AwaitWait(0);
  EXPECT_TRUE(standin_.store().Ids().empty());
}

#endif  // TARN_HAVE_TEST_SERVER

}  // namespace
}  // namespace tarn::telemetry
