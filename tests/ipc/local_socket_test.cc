/*
 * Exercises the local stream socket layer over a real socket file in a temporary directory. Each
 * test gets a listener from SetUp, and most connect a client and server end through pair(). They
 * cover line framing with a length cap, the end of the stream, waking blocked calls from another
 * thread, and the error kinds of a failed dial.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using tarn::testing::TempDir;

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = LocalListener::Listen(dir_.File("s.sock"));
    // Skips where the system has no such sockets. Any other listen error is a real failure and is
    // caught by the next line.
    if (!l && l.error().Is(errc::kUnsupported)) GTEST_SKIP() << l.error().Message();
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
  }
  // A connected pair: (client end, server end).
  std::pair<std::unique_ptr<LocalConn>, std::unique_ptr<LocalConn>> pair() {
    // One thread can dial and then accept because the new connection waits in the listener's queue
    // until Accept takes it.
    auto c = DialLocal(dir_.File("s.sock"), 2s);
    EXPECT_TRUE(c) << c.error().Message();
    auto s = listener_->Accept();
    EXPECT_TRUE(s) << s.error().Message();
    // A failed end becomes a null pointer, so callers check both before use.
    return {c ? std::move(*c) : nullptr, s ? std::move(*s) : nullptr};
  }

  // Declared before the listener, so that the listener is destroyed first, while its directory
  // still exists.
  TempDir dir_;
  std::unique_ptr<LocalListener> listener_;
};

TEST_F(LocalSocketTest, ReadsLinesUpToTheCap) {
  auto [client, server] = pair();
  ASSERT_TRUE(client && server);
  // With a cap of 10 the ten x's still fit, because the line feed does not count. The eleven y's
  // exceed it and give an error instead of a shortened line.
  ASSERT_TRUE(client->WriteAll("one\n\n" + std::string(10, 'x') + "\n" + std::string(11, 'y') +
                               "\nafter"));
  struct Want {
    std::string_view line;
    const ErrorKind* kind;
  };
  const Want wants[] = {{"one", nullptr}, {"", nullptr}, {"xxxxxxxxxx", nullptr},
                        {"", &kLineTooLong}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.line);
    auto got = server->ReadLine(10);
    if (w.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, w.line);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*w.kind)) << got.error().Message();
    }
  }
}

TEST_F(LocalSocketTest, PendingBytesAtTheEndAreALastLine) {
  auto [client, server] = pair();
  ASSERT_TRUE(client && server);
  // "tail" has no line feed. It must still be delivered once the peer has closed, and only the
  // read after it reports the end.
  ASSERT_TRUE(client->WriteAll("a\ntail"));
  client->Close();
  EXPECT_EQ(server->ReadLine(100).value_or("?"), "a");
  EXPECT_EQ(server->ReadLine(100).value_or("?"), "tail");
  auto end = server->ReadLine(100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kEndOfStream)) << end.error().Message();
  // Writing to a peer that has gone away is an error, not a signal that ends the process.
  EXPECT_FALSE(server->WriteAll(std::string(1 << 20, 'z')));
}

TEST_F(LocalSocketTest, InterruptWakesABlockedReaderButKeepsWriting) {
  auto [client, server] = pair();
  ASSERT_TRUE(client && server);
  std::thread reader([&] {
    auto got = server->ReadLine(100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kEndOfStream)) << got.error().Message();
  });
  // May run before or after the reader blocks; the read has to end the same way in both cases.
  server->Interrupt();
  reader.join();
  // Interrupt ends reading only, so a final answer can still be sent to the client.
  EXPECT_TRUE(server->WriteAll("bye\n"));
  EXPECT_EQ(client->ReadLine(100).value_or("?"), "bye");
}

TEST_F(LocalSocketTest, CloseWakesAcceptAndRefusesNewClients) {
  std::thread acceptor([&] {
    auto got = listener_->Accept();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errc::kCancelled)) << got.error().Message();
  });
  // Accept must report cancellation whether it was already waiting or starts after the close.
  listener_->Close();
  acceptor.join();
  // The file is still there but nobody listens on it.
  auto c = DialLocal(dir_.File("s.sock"), 2s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errc::kUnavailable)) << c.error().Message();
}

TEST_F(LocalSocketTest, DialFailuresSayWhy) {
  struct Case {
    std::string path;
    const ErrorKind* kind;
  };
  // The second path has 121 characters, more than the address structure of a Unix-domain socket
  // holds (108 bytes on Linux), so it is refused as an argument rather than cut short.
  const Case cases[] = {{dir_.File("missing.sock"), &errc::kNotFound},
                        {"/" + std::string(120, 'p'), &errc::kInvalidArgument},
                        {"", &errc::kInvalidArgument}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = DialLocal(c.path, 2s);
    ASSERT_FALSE(got);
#ifdef _WIN32
    // Winsock may report a missing socket file as a refused connection.
    if (c.kind == &errc::kNotFound && got.error().Is(errc::kUnavailable)) continue;
#endif
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().Message();
  }
}

}  // namespace
}  // namespace tarn::platform
