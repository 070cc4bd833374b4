// HttpGate_test.cpp - the gate in front of the HTTP server, in this process with small limits.
// What one peer and all peers may hold.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HttpGate.h"
#include "platform/base/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Platform::Posix::TUniqueFd;

// A gated server on a free loopback port with one route, "/", listening on a thread of its own.
class TServer {
public:
  explicit TServer(Tool::Panel::THttpLimits limits) : FHttp(limits) {
    FHttp.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    FPort = FHttp.bind_to_any_port("127.0.0.1");
    EXPECT_TRUE(FHttp.WidenBacklog());  // so that a burst of connections is accepted at once
    FListener = std::thread([this] { FHttp.listen_after_bind(); });
    while (!FHttp.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TServer() {
    FHttp.stop();
    FListener.join();
  }
  int Port() const { return FPort; }

private:
  Tool::Panel::TGatedServer FHttp;
  int FPort = 0;
  std::thread FListener;
};

// A connection to `port` from the loopback address `from`.
TUniqueFd Connect(int port, const char* from = "127.0.0.1") {
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return TUniqueFd();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return TUniqueFd();
  return fd;
}

// What came before the server closed the connection, or before `timeout`; "" for nothing.
std::string Answer(int fd, std::chrono::milliseconds timeout) {
  std::string received;
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 10};
    if (poll(&wait, 1, 10) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

bool Closed(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string Get(int port, const char* from = "127.0.0.1") {
  TUniqueFd fd = Connect(port, from);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!fd || send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  return Answer(fd.Get(), 5s);
}

// Many connections that send nothing: past a quarter beyond MaxConnections new ones are refused
// at once; after a moment the oldest waiting ones are closed down to MaxConnections; an ordinary
// request is answered throughout.
TEST(HttpGate, AllPeersTogetherHoldNoMoreThanMaxConnections) {
  Tool::Panel::THttpLimits limits;
  limits.MaxConnections = 8;
  limits.MaxConnectionsPerPeer = 100;
  limits.MaxWaitingPerPeer = 100;
  TServer server(limits);
  std::vector<TUniqueFd> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(Connect(server.Port()));
  int refused = 0;
  for (auto& connection : silent) {
    const std::string answer = Answer(connection.Get(), 200ms);
    refused += answer.rfind("HTTP/1.1 503 ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(refused, 2) << "8 and a quarter more are let in";
  const auto openCount = [&] {
    int open = 0;
    for (const auto& connection : silent) open += Closed(connection.Get()) ? 0 : 1;
    return open;
  };
  const auto deadline = Clock::now() + 3s;
  while (openCount() > 8 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openCount(), 8);
  EXPECT_NE(Get(server.Port()).find("\r\n\r\nok"), std::string::npos);
}

// Every loopback address is one peer: a program that sends from 127.0.0.2, 127.0.0.3... has
// no more than one address has.
TEST(HttpGate, EveryLoopbackAddressCountsAsOnePeer) {
  Tool::Panel::THttpLimits limits;
  limits.MaxConnectionsPerPeer = 4;
  TServer server(limits);
  std::vector<TUniqueFd> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.1.2.3", "127.0.0.1"}) {
    held.push_back(Connect(server.Port(), from));
    ASSERT_TRUE(held.back()) << from;
  }
  const std::string refused = Get(server.Port(), "127.0.0.9");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("too many connections from 127.0.0.9 (4 open, the most for one peer)"), std::string::npos)
      << refused;
  held.clear();
  const auto deadline = Clock::now() + 5s;
  std::string answer;
  while ((answer = Get(server.Port(), "127.0.0.9")).find("\r\n\r\nok") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
}

// A head that does not come whole within the deadline gets 408, however often a line comes.
TEST(HttpGate, AHeadThatComesTooSlowlyGets408) {
  Tool::Panel::THttpLimits limits;
  limits.HeadDeadline = 300ms;
  TServer server(limits);
  TUniqueFd slow = Connect(server.Port());
  const auto started = Clock::now();
  std::string answer;
  for (int line = 0; line < 40 && answer.empty(); ++line) {
    const std::string text = line == 0 ? "GET / HTTP/1.1\r\n" : "X-Line: " + std::to_string(line) + "\r\n";
    send(slow.Get(), text.data(), text.size(), MSG_NOSIGNAL);
    answer = Answer(slow.Get(), 100ms);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("the request head did not come whole within 300 ms"), std::string::npos) << answer;
  EXPECT_LT(Clock::now() - started, 3s);
}

}  // namespace
