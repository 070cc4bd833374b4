// HttpGate.cpp - the gate in front of httplib.
// Heads collected by one thread, complete requests served by workers.
#include "HttpGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/UniqueFd.h"

namespace Tool::Panel {

using Clock = std::chrono::steady_clock;
using Platform::Posix::TUniqueFd;

struct TConnection {
  TUniqueFd Fd;
  std::string Peer;     // the peer's address, as text
  std::string PeerKey;  // what the limits of one peer count by (PeerKeyOf)
  int PeerPort = 0;
  std::string Buffer;         // received and not yet taken by a request
  std::size_t HeadBytes = 0;  // the length of the head at the start of Buffer, once it is complete
  Clock::time_point Deadline;
  bool Begun = false;      // a byte of the present request has come
  std::size_t Served = 0;  // requests answered on it
  Clock::time_point WaitingSince;  // the oldest of a peer's waiting connections goes first
  bool BodyTooLarge = false;
  bool CloseAfter = false;
};

namespace {

// The connection a worker serves, for the handlers httplib calls on that worker.
thread_local TConnection* Current = nullptr;

int Milliseconds(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// Waits until `fd` is ready for `events`, at most `timeout`.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd wait{fd, events, 0};
    const int ready = poll(&wait, 1, Milliseconds(deadline - Clock::now()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::chrono::milliseconds TimeoutOf(time_t seconds, time_t microseconds) {
  return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

// Where the head ends (after its empty line), or npos while it has not come whole.
std::size_t HeadEnd(const std::string& buffer) {
  const std::size_t crlf = buffer.find("\r\n\r\n");
  const std::size_t lf = buffer.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

const char* Reason(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A refusal written by the gate itself, before httplib saw the request: one try, no waiting.
void Answer(int fd, int status, const std::string& error) {
  const std::string body = TGatedServer::ErrorBody(error);
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string KiB(std::size_t bytes) {
  return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

// An address as text, and its port.
std::string AddressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return text;
}

// What the limits of one peer count connections by: its address; every loopback address as one
// (any local program may send from any of 127.0.0.0/8), and an IPv6 address by its /64, which
// one machine usually has whole.
std::string PeerKeyOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    const std::uint32_t host = ntohl(v4->sin_addr.s_addr);
    if ((host >> 24) == 127) return "loopback";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
  }
  if (address.ss_family != AF_INET6) return "";
  in6_addr bytes = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&bytes)) return "loopback";
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    if (bytes.s6_addr[12] == 127) return "loopback";
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &bytes, text, sizeof text);
    return text;
  }
  std::fill(bytes.s6_addr + 8, bytes.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &bytes, text, sizeof text);
  return std::string(text) + "/64";
}

// The stream httplib reads a request from and writes its answer to: first what the gate
// received, then the socket, with the server's timeouts; at most the head and MaxBodyBytes of
// a request are read, whatever the encoding of its body.
class TConnectionStream : public httplib::Stream {
public:
  TConnectionStream(TConnection& connection, std::size_t maxBody, std::chrono::milliseconds readTimeout,
                    std::chrono::milliseconds writeTimeout)
      : FConnection(connection), FMaxBody(maxBody), FReadTimeout(readTimeout), FWriteTimeout(writeTimeout) {}

  bool is_readable() const override {
    return FPosition < FConnection.Buffer.size() || WaitFor(FConnection.Fd.Get(), POLLIN, FReadTimeout);
  }
  bool is_writable() const override { return WaitFor(FConnection.Fd.Get(), POLLOUT, FWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    const std::size_t limit = FConnection.HeadBytes + FMaxBody;
    if (FPosition >= limit) {
      FConnection.BodyTooLarge = true;
      return -1;
    }
    if (FPosition == FConnection.Buffer.size() && !Fill()) return -1;
    const std::size_t count = std::min({size, FConnection.Buffer.size() - FPosition, limit - FPosition});
    std::memcpy(ptr, FConnection.Buffer.data() + FPosition, count);
    FPosition += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + FWriteTimeout;
    for (;;) {
      const ssize_t sent = send(FConnection.Fd.Get(), ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !WaitFor(FConnection.Fd.Get(), POLLOUT, left)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = FConnection.Peer;
    port = FConnection.PeerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (getsockname(FConnection.Fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = AddressText(address, port);
  }
  socket_t socket() const override { return FConnection.Fd.Get(); }

  // What the request took of the buffer.
  std::size_t Taken() const { return FPosition; }

private:
  bool Fill() {
    char chunk[16 * 1024];
    for (;;) {
      if (!WaitFor(FConnection.Fd.Get(), POLLIN, FReadTimeout)) return false;
      const ssize_t got = recv(FConnection.Fd.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        FConnection.Buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
  }

  TConnection& FConnection;
  std::size_t FMaxBody;
  std::chrono::milliseconds FReadTimeout, FWriteTimeout;
  std::size_t FPosition = 0;
};

}  // namespace

struct TGatedServer::TGate {
  TGatedServer& Server;
  const THttpLimits& Limits;

  std::mutex Mutex;
  std::condition_variable ReadyChanged;
  std::vector<std::unique_ptr<TConnection>> Incoming;  // to the waiting thread: new, or back from a worker
  std::deque<std::unique_ptr<TConnection>> Ready;      // heads complete, for the workers
  std::map<std::string, std::size_t> OpenOfPeer;
  std::size_t Open = 0;
  std::set<int> Serving;  // shut down at a stop, so that no worker waits for its peer
  bool Running = false, Stopping = false;
  TUniqueFd Wake;

  std::thread Waiter;
  std::vector<std::thread> Workers;

  // The waiting thread's own.
  std::vector<std::unique_ptr<TConnection>> Waiting;

  TGate(TGatedServer& server, const THttpLimits& limits)
      : Server(server), Limits(limits), Wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TGate() { Stop(); }

  void Start() {
    std::lock_guard lock(Mutex);
    if (Running || Stopping) return;
    Running = true;
    Waiter = std::thread([this] { WaitForHeads(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(Limits.Workers, 1); ++i)
      Workers.emplace_back([this] { Work(); });
  }

  void Stop() {
    {
      std::lock_guard lock(Mutex);
      if (Stopping) return;
      Stopping = true;
      for (const int fd : Serving) shutdown(fd, SHUT_RDWR);
    }
    ReadyChanged.notify_all();
    Signal();
    if (Waiter.joinable()) Waiter.join();
    for (std::thread& worker : Workers)
      if (worker.joinable()) worker.join();
    std::lock_guard lock(Mutex);
    for (auto& connection : Ready) Forget(*connection);
    for (auto& connection : Incoming) Forget(*connection);
    Ready.clear();
    Incoming.clear();
  }

  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(Wake.Get(), &one, sizeof one);
  }

  // On httplib's listening thread: counted against the limits, or refused at once.
  void Admit(int socket) {
    TUniqueFd fd(socket);
    fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
    fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
    auto connection = std::make_unique<TConnection>();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    connection->Peer = AddressText(address, connection->PeerPort);
    connection->PeerKey = PeerKeyOf(address);
    std::lock_guard lock(Mutex);
    if (Stopping) return;
    // Beyond MaxConnections the waiting thread closes the oldest waiting connections; a quarter
    // more is room for the new ones meanwhile.
    if (Open >= Limits.MaxConnections + Limits.MaxConnections / 4)
      return Answer(fd.Get(), 503, "the server holds " + std::to_string(Open) + " connections, its most");
    std::size_t& ofPeer = OpenOfPeer[connection->PeerKey];
    if (ofPeer >= Limits.MaxConnectionsPerPeer)
      return Answer(fd.Get(), 503, "too many connections from " + connection->Peer + " (" + std::to_string(ofPeer) +
                                       " open, the most for one peer)");
    ++ofPeer;
    ++Open;
    connection->Fd = std::move(fd);
    connection->Deadline = Clock::now() + Limits.HeadDeadline;
    Incoming.push_back(std::move(connection));
    Signal();
  }

  // Under the lock: the connection no longer counts (its descriptor closes with it).
  void Forget(const TConnection& connection) {
    --Open;
    const auto found = OpenOfPeer.find(connection.PeerKey);
    if (found != OpenOfPeer.end() && --found->second == 0) OpenOfPeer.erase(found);
  }

  void Close(std::unique_ptr<TConnection> connection) {
    std::lock_guard lock(Mutex);
    Forget(*connection);
  }

  // The waiting thread: every connection that has no complete head yet, in one poll.
  void WaitForHeads() {
    for (;;) {
      std::vector<std::unique_ptr<TConnection>> arrived;
      std::size_t open = 0;
      {
        std::lock_guard lock(Mutex);
        if (Stopping) break;
        arrived.swap(Incoming);
        open = Open;
      }
      for (auto& connection : arrived) Enter(std::move(connection));

      std::vector<pollfd> waits{{Wake.Get(), POLLIN, 0}};
      auto next = Clock::now() + std::chrono::seconds(60);
      for (const auto& connection : Waiting) {
        waits.push_back({connection->Fd.Get(), POLLIN, 0});
        next = std::min(next, connection->Deadline);
      }
      // A peer, or all of them, may be over their share: looked at again soon.
      if (Waiting.size() > Limits.MaxWaitingPerPeer || open > Limits.MaxConnections)
        next = std::min(next, Clock::now() + std::chrono::milliseconds(100));
      const int ready = poll(waits.data(), waits.size(), Milliseconds(next - Clock::now()) + 1);
      if (ready < 0 && errno != EINTR) break;
      if (waits[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(Wake.Get(), &count, sizeof count);
      }
      const auto now = Clock::now();
      std::vector<std::unique_ptr<TConnection>> kept;
      for (std::size_t i = 0; i < Waiting.size(); ++i) {
        std::unique_ptr<TConnection>& connection = Waiting[i];
        if (waits[i + 1].revents != 0 && !Receive(*connection, now)) {
          Close(std::move(connection));
          continue;
        }
        if (connection->HeadBytes > 0) {
          ToWorkers(std::move(connection));
          continue;
        }
        if (connection->Buffer.size() > Limits.MaxHeadBytes) {
          Answer(connection->Fd.Get(), 431, "the request head is longer than " + KiB(Limits.MaxHeadBytes));
          Close(std::move(connection));
          continue;
        }
        if (now >= connection->Deadline) {
          // A connection that never sent a byte (a browser's spare, an idle keep-alive) goes quietly.
          if (connection->Begun)
            Answer(connection->Fd.Get(), 408,
                   "the request head did not come whole within " +
                       std::to_string(Limits.HeadDeadline.count()) + " ms");
          Close(std::move(connection));
          continue;
        }
        kept.push_back(std::move(connection));
      }
      Waiting.swap(kept);
      Trim(now);
    }
    std::lock_guard lock(Mutex);
    for (auto& connection : Waiting) Forget(*connection);
    Waiting.clear();
  }

  // A connection that waits for a head, new or back after an answer; one whose head is there
  // already goes on at once.
  void Enter(std::unique_ptr<TConnection> connection) {
    const auto now = Clock::now();
    if (connection->Served > 0) {
      connection->Begun = !connection->Buffer.empty();
      connection->Deadline = now + (connection->Begun ? Limits.HeadDeadline : Limits.IdleTimeout);
      const std::size_t end = HeadEnd(connection->Buffer);
      if (end != std::string::npos && end <= Limits.MaxHeadBytes) connection->HeadBytes = end;
    }
    if (connection->HeadBytes == 0 && !Receive(*connection, now)) return Close(std::move(connection));
    if (connection->HeadBytes > 0) return ToWorkers(std::move(connection));
    connection->WaitingSince = now;
    Waiting.push_back(std::move(connection));
  }

  // One peer may keep MaxWaitingPerPeer connections waiting for their heads, and the server
  // MaxConnections open; beyond, the oldest waiting ones that have waited longer than a moment
  // are closed. The moment spares a burst of connections whose heads are on their way; a peer
  // that holds heads back loses its oldest, and so do many peers that together hold too many.
  void Trim(Clock::time_point now) {
    static constexpr auto moment = std::chrono::milliseconds(500);
    const auto closeOldest = [&](const std::string* key) {
      std::unique_ptr<TConnection>* oldest = nullptr;
      for (auto& connection : Waiting)
        if (connection && (key == nullptr || connection->PeerKey == *key) && now - connection->WaitingSince > moment &&
            (oldest == nullptr || connection->WaitingSince < (*oldest)->WaitingSince))
          oldest = &connection;
      if (oldest == nullptr) return false;
      Close(std::move(*oldest));
      return true;
    };
    std::map<std::string, std::size_t> waitingOf;
    for (const auto& connection : Waiting) ++waitingOf[connection->PeerKey];
    for (auto& [key, count] : waitingOf)
      for (; count > Limits.MaxWaitingPerPeer && closeOldest(&key); --count) {
      }
    const auto open = [this] {
      std::lock_guard lock(Mutex);
      return Open;
    };
    while (open() > Limits.MaxConnections && closeOldest(nullptr)) {
    }
    std::erase_if(Waiting, [](const auto& connection) { return connection == nullptr; });
  }

  // Takes what has come; false when the peer closed or the connection failed.
  bool Receive(TConnection& connection, Clock::time_point now) {
    char chunk[4096];
    for (;;) {
      const ssize_t got = recv(connection.Fd.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
      }
      if (!connection.Begun) {
        connection.Begun = true;
        // After an answer, the next head has its own deadline from its first byte.
        if (connection.Served > 0) connection.Deadline = now + Limits.HeadDeadline;
      }
      connection.Buffer.append(chunk, static_cast<std::size_t>(got));
      if (connection.Buffer.size() > Limits.MaxHeadBytes) break;
    }
    if (const std::size_t end = HeadEnd(connection.Buffer); end != std::string::npos && end <= Limits.MaxHeadBytes)
      connection.HeadBytes = end;
    return true;
  }

  void ToWorkers(std::unique_ptr<TConnection> connection) {
    {
      std::lock_guard lock(Mutex);
      Ready.push_back(std::move(connection));
    }
    ReadyChanged.notify_one();
  }

  void Work() {
    for (;;) {
      std::unique_ptr<TConnection> connection;
      {
        std::unique_lock lock(Mutex);
        ReadyChanged.wait(lock, [this] { return Stopping || !Ready.empty(); });
        if (Stopping) return;
        connection = std::move(Ready.front());
        Ready.pop_front();
        Serving.insert(connection->Fd.Get());
      }
      const bool again = Server.ServeOne(*connection);
      std::lock_guard lock(Mutex);
      Serving.erase(connection->Fd.Get());
      if (again && !Stopping) {
        Incoming.push_back(std::move(connection));
        Signal();
      } else {
        Forget(*connection);
      }
    }
  }
};

namespace {

class TInlineQueue : public httplib::TaskQueue {
public:
  explicit TInlineQueue(TGatedServer::TGate& gate) : FGate(gate) {}
  // httplib hands every accepted connection here, on its listening thread: the gate takes it.
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override { FGate.Stop(); }

private:
  TGatedServer::TGate& FGate;
};

}  // namespace

TGatedServer::TGatedServer(THttpLimits limits)
    : FLimits(limits), FGate(std::make_unique<TGate>(*this, FLimits)) {
  new_task_queue = [this] {
    FGate->Start();
    return new TInlineQueue(*FGate);
  };
  httplib::Server::set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) { return Check(request, response); });
  // A client that waits for "100 Continue" before its body is refused without it.
  set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
    return Check(request, response) == HandlerResponse::Handled ? response.status : 100;
  });
  httplib::Server::set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (Current != nullptr && Current->BodyTooLarge) {
      response.status = 413;
      response.set_content(ErrorBody("the body is larger than " + KiB(FLimits.MaxBodyBytes)), "application/json");
      response.set_header("Connection", "close");
    }
    if (FErrorHandler) FErrorHandler(request, response);
  });
  set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    if (Current == nullptr) return;
    const auto [first, last] = response.headers.equal_range("Connection");
    for (auto header = first; header != last; ++header)
      if (Lower(header->second) == "close") Current->CloseAfter = true;
  });
}

httplib::Server::HandlerResponse TGatedServer::Check(const httplib::Request& request, httplib::Response& response) {
  const auto refuse = [&](int status, const std::string& error) {
    response.status = status;
    response.set_content(ErrorBody(error), "application/json");
    response.set_header("Connection", "close");
    return HandlerResponse::Handled;
  };
  const bool hasLength = request.has_header("Content-Length");
  const bool hasTransfer = request.has_header("Transfer-Encoding");
  if (request.has_header("Content-Encoding") && Lower(Trimmed(request.get_header_value("Content-Encoding"))) != "identity")
    return refuse(415, "a body with Content-Encoding '" + request.get_header_value("Content-Encoding") +
                           "' is not taken: send it as it is");
  if (hasTransfer && Lower(Trimmed(request.get_header_value("Transfer-Encoding"))) != "chunked")
    return refuse(501, "Transfer-Encoding '" + request.get_header_value("Transfer-Encoding") + "' is not served");
  if (hasTransfer && hasLength) return refuse(400, "both Content-Length and Transfer-Encoding");
  std::uint64_t length = 0;
  if (hasLength) {
    const std::string text = Trimmed(request.get_header_value("Content-Length"));
    if (request.get_header_value_count("Content-Length") != 1 || text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      return refuse(400, "Content-Length '" + text + "' is not one number of bytes");
    length = std::stoull(text);
  }
  if ((request.method == "GET" || request.method == "HEAD") && (length > 0 || hasTransfer))
    return refuse(400, "a " + request.method + " carries no body");
  if (length > FLimits.MaxBodyBytes)
    return refuse(413, "the body is larger than " + KiB(FLimits.MaxBodyBytes) + " (" + std::to_string(length) +
                           " bytes)");
  if (request.method == "POST" && !hasLength && !hasTransfer)
    return refuse(411, "a POST needs Content-Length");
  return FCheck ? FCheck(request, response) : HandlerResponse::Unhandled;
}

TGatedServer::~TGatedServer() { FGate->Stop(); }

void TGatedServer::SetRequestCheck(TRequestCheck check) { FCheck = std::move(check); }

void TGatedServer::SetErrorHandler(Handler handler) { FErrorHandler = std::move(handler); }

bool TGatedServer::WidenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

std::string TGatedServer::ErrorBody(const std::string& error) {
  nlohmann::ordered_json body;
  body["error"] = error;
  return body.dump();
}

bool TGatedServer::process_and_close_socket(socket_t sock) {
  FGate->Admit(sock);
  return true;
}

bool TGatedServer::ServeOne(TConnection& connection) {
  Current = &connection;
  TConnectionStream stream(connection, FLimits.MaxBodyBytes, TimeoutOf(read_timeout_sec_, read_timeout_usec_),
                           TimeoutOf(write_timeout_sec_, write_timeout_usec_));
  const bool last = connection.Served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
  bool closed = false;
  const bool answered = process_request(stream, last, closed, {});
  Current = nullptr;
  connection.Buffer.erase(0, std::min(stream.Taken(), connection.Buffer.size()));
  connection.HeadBytes = 0;
  ++connection.Served;
  return answered && !closed && !last && !connection.BodyTooLarge && !connection.CloseAfter &&
         svr_sock_ != INVALID_SOCKET;
}

}  // namespace Tool::Panel
