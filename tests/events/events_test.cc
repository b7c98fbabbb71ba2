/*
 * Checks that Multi passes each call on to its sources in list order, and that New on an empty
 * machine yields a source that reports nothing. Recording sources append to one shared log, so the
 * order across sources and across calls can be compared in a single list.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarn::events {
namespace {

class Recording final : public agent::EventSource {
 public:
  // The log is borrowed, so it has to outlive the source; the test declares it before the list and
  // Multi.
  Recording(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void Poll(const CancelToken&, const agent::DocSink& sink) override {
    log_->push_back("poll " + name_);
    telemetry::Doc d;
    d.Set("from", name_);
    (void)sink({d});
  }
  std::vector<health::Check> Health(const CancelToken&) override {
    return {health::Check{name_, name_, true, ""}};
  }
  void Flush(const agent::DocSink&) override { log_->push_back("flush " + name_); }
  void Close() override { log_->push_back("close " + name_); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(Multi, EachSourceInOrder) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<agent::EventSource>> list;
  list.push_back(std::make_unique<Recording>("windows", &log));
  list.push_back(std::make_unique<Recording>("applogs", &log));
  Multi m(std::move(list));
  std::vector<std::string> from;
  // Each document carries its source's name, which shows that documents reach the caller's sink in
  // the same order as the polls.
  m.Poll(CancelToken(), [&](std::vector<telemetry::Doc> docs) {
    for (auto& d : docs) from.push_back(d.String("from"));
    return Status();
  });
  EXPECT_EQ(from, (std::vector<std::string>{"windows", "applogs"}));
  auto checks = m.Health(CancelToken());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].ID, "windows");
  m.Flush([](std::vector<telemetry::Doc>) { return Status(); });
  m.Close();
  EXPECT_EQ(log, (std::vector<std::string>{"poll windows", "poll applogs", "flush windows",
                                           "flush applogs", "close windows", "close applogs"}));
  // A cancelled poll asks no source.
  CancelSource cs;
  cs.Cancel();
  // Emptying the log first means any entry found afterwards comes from the cancelled poll.
  log.clear();
  m.Poll(cs.Token(), [](std::vector<telemetry::Doc>) { return Status(); });
  EXPECT_TRUE(log.empty());
}

TEST(New, NothingInstalledGivesNothing) {
  testing::TempDir dir;
  testing::FakePlatform os;
  auto store = telemetry::LoadCheckpoints(dir.File("state"));
  ASSERT_TRUE(store);
  auto src = New(
      os, **store, [] { return std::string("dev"); }, dir.str());
  int batches = 0;
  src->Poll(CancelToken(), [&](std::vector<telemetry::Doc>) {
    batches++;
    return Status();
  });
  // The sink must not be called at all, not even with an empty batch.
  EXPECT_EQ(batches, 0);
  EXPECT_TRUE(src->Health(CancelToken()).empty());
  src->Close();
}

}  // namespace
}  // namespace tarn::events
