// A deliberately small HTTP/1.1 server on 127.0.0.1 for the HTTP client tests. It runs on both
// builds (BSD sockets on Linux, Winsock under Wine), records every request exactly as it arrived
// on the wire (so header order can be checked) and answers with the raw bytes its handler
// returns, one request per connection. A handler may block (to test time-outs and cancellation);
// it must return before the server is destroyed.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::testing {

class LoopbackServer {
 public:
  struct Request {
    std::string head;  // request line and header lines, each ended by CRLF; no blank line
    std::string body;
  };
  // Returns the raw response bytes; "" closes the connection without an answer.
  using Handler = std::function<std::string(const Request&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    // Wake the blocked accept with a connection of our own.
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    closeSocket(s);
    acceptor_.join();
    closeSocket(listener_);
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A complete response with a Content-Length and "Connection: close".
  static std::string Response(int status, const std::string& body,
                              const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" +
           body;
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static void closeSocket(Socket s) { closesocket(s); }
#else
  using Socket = int;
  static void closeSocket(Socket s) { close(s); }
#endif

  void acceptLoop() {
    for (;;) {
      Socket c = accept(listener_, nullptr, nullptr);
      if (stopping_) {
        closeSocket(c);
        return;
      }
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(Socket c) {
    // A client that never closes must not hold up the server's destruction for long.
#ifdef _WIN32
    DWORD limit = 5000;
#else
    timeval limit{5, 0};
#endif
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) want = head_end + 4 + contentLength(data.substr(0, head_end));
      }
      if (head_end != std::string::npos && data.size() >= want) break;
      int n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) {
        closeSocket(c);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    Request req{data.substr(0, head_end + 2), data.substr(head_end + 4)};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    std::string out = handler_(req);
    for (size_t off = 0; off < out.size();) {
      int n = send(c, out.data() + off, static_cast<int>(std::min<size_t>(out.size() - off, 1 << 20)), 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
#ifdef _WIN32
    shutdown(c, SD_SEND);
#else
    shutdown(c, SHUT_WR);
#endif
    // Drain until the client closes, so the close is not a reset that loses the response.
    while (recv(c, buf, sizeof(buf), 0) > 0) {
    }
    closeSocket(c);
  }

  static size_t contentLength(const std::string& head) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return 0;
    return std::stoul(lower.substr(p + 17));
  }

  Handler handler_;
  Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // only the acceptor thread adds to it until it is joined
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace tarn::testing
