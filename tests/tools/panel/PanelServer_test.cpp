// PanelServer_test.cpp - `dravik serve` end to end.
// The tool and dravikd as children, every route, the guard, the event stream.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "platform/base/UniqueFd.h"

#ifndef DRAVIK_TOOL_PATH
#error "DRAVIK_TOOL_PATH must name the dravik tool"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Testing::TDaemonProcess;
using Testing::TTempDir;
using Clock = std::chrono::steady_clock;

// The access token each server printed in its address, by port: every request of a test
// carries it unless the test says otherwise.
std::map<int, std::string>& AccessTokens() {
  // One map for the whole test program, created on first use. There is no lock: WaitPort is its
  // writer, and the saving threads of TwoPanelsAndTheToolSavingAtOnceLoseNothing only read it
  // through AccessOf, so a server's WaitPort must have returned before threads send requests to
  // it.
  static std::map<int, std::string> tokens;
  return tokens;
}

// Looks up with find and not with [], so asking for a port without a token adds no entry and
// concurrent requests only read the map. The "" for an unknown port makes Send leave the
// Authorization header out.
std::string AccessOf(int port) {
  const auto found = AccessTokens().find(port);
  return found == AccessTokens().end() ? "" : found->second;
}

// ---- the tool as a child ----------------------------------------------------------------------

// Runs the dravik tool with `arguments` as a library user of the driver in `deviceDirectory`,
// with a registry file of its own and no simulation unless the arguments ask for it. Output
// and errors go to files of their own.
class TToolProcess {
public:
  // Starts the child at once and returns without waiting for it. A caller that needs the server
  // calls WaitPort next, one that expects the tool to end by itself calls Wait, and the destructor
  // stops a child whose end was not collected yet.
  TToolProcess(const std::string& deviceDirectory, std::vector<std::string> arguments, std::string path = "",
               const std::vector<std::string>& more = {})
      : FOutPath(FFiles.Path() + "/out"), FErrPath(FFiles.Path() + "/err"), FRegistry(FFiles.Path() + "/registry.reg") {
    std::vector<std::string> environment{"DRAVIK_DEVICE_DIR=" + deviceDirectory, "DRAVIK_REGISTRY=" + FRegistry,
                                         "DRAVIK_SIMULATE", "DRAVIK_SCENARIO", "DRAVIK_SERVE_TOKEN"};
    if (!path.empty()) environment.push_back("PATH=" + path);
    // These entries go in last because tests use them to replace settings made above: the test
    // with two panels passes a second DRAVIK_REGISTRY to share one file, and the token test gives
    // DRAVIK_SERVE_TOKEN a value here.
    environment.insert(environment.end(), more.begin(), more.end());
    FPid = Testing::SpawnProgram(DRAVIK_TOOL_PATH, arguments, environment, FOutPath, FErrPath);
  }
  ~TToolProcess() {
    // A child already collected by Finished or Wait must not be signalled again, since its process
    // number may belong to another process by then.
    if (!FDone) Stop();
  }
  TToolProcess(const TToolProcess&) = delete;
  TToolProcess& operator=(const TToolProcess&) = delete;

  std::string Out() const { return Testing::ReadWholeFile(FOutPath).value_or(""); }
  std::string Err() const { return Testing::ReadWholeFile(FErrPath).value_or(""); }
  const std::string& RegistryPath() const { return FRegistry; }

  // The port of the address the server printed; nullopt when it printed none in time. The
  // access token in the address is kept for the requests to that port.
  std::optional<int> WaitPort(std::chrono::milliseconds timeout = 10s) {
    const std::regex address("open http://[^ ]*:([0-9]+)/\\?token=([-._~A-Za-z0-9]+)");
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::smatch match;
      const std::string out = Out();
      if (std::regex_search(out, match, address)) {
        const int port = std::stoi(match[1]);
        // Overwrites what an earlier server left under the same port number: the kernel may hand a
        // free port out again in a later test, and the old token would be refused there.
        AccessTokens()[port] = match[2];
        return port;
      }
      // A tool that ended will print no address any more, so the caller gets its nullopt now and
      // not after the whole timeout. The output was read just before this check.
      if (Finished()) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Asks without blocking. The first call that sees the end also reaps the child and stores its
  // result, so a later Wait or Stop returns the stored result and does not wait for a process
  // number that is gone.
  bool Finished() {
    if (FDone) return true;
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child still runs, and that counts as not finished, as
    // an error does.
    if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
    FDone = true;
    FResult.Exited = WIFEXITED(status);
    // The exit code means something only after a normal exit. A child ended by a signal gets -1,
    // which no expected code in these tests equals.
    FResult.ExitCode = FResult.Exited ? WEXITSTATUS(status) : -1;
    return true;
  }

  // Waits for the end (of a tool that stops by itself).
  Testing::TChildResult Wait(std::chrono::milliseconds timeout = 30s) {
    // The child can be reaped once only. Whichever of Finished and Wait comes first sets FDone,
    // and from then on FResult is the answer, whatever timeout a later call passes.
    if (!FDone) {
      FResult = Testing::WaitChild(FPid, timeout);
      FDone = true;
    }
    return FResult;
  }

  // SIGTERM, then the end.
  Testing::TChildResult Stop(std::chrono::milliseconds timeout = 15s) {
    // The signal goes out only while the child is not reaped yet. After that, Stop just hands back
    // the stored result, so it may be called on a tool that has already ended.
    if (!FDone) kill(FPid, SIGTERM);
    return Wait(timeout);
  }

private:
  // Must stay the first member: the constructor's initializers build the three paths below from
  // FFiles.Path(), and members are initialized in the order of their declaration.
  TTempDir FFiles;
  std::string FOutPath, FErrPath, FRegistry;
  pid_t FPid = -1;
  bool FDone = false;
  Testing::TChildResult FResult;
};

// ---- HTTP by hand ---------------------------------------------------------------------------

// Requests are written by hand, so that every header (Host, Origin) and every path ("/../")
// goes out exactly as the test says, as a hostile page or program would send it.
Platform::Posix::TUniqueFd Connect(int port, int receiveBuffer = 0) {
  Platform::Posix::TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Has to happen before connect: the receive window is negotiated while the connection is set up,
  // so a small buffer set later would not hold the server back in the same way.
  if (receiveBuffer > 0) setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Platform::Posix::TUniqueFd();
  return fd;
}

// A single send may take only part of the text, so the rest is offered again until all of it is
// with the kernel. True means handed over, not that the server has read it.
bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Without MSG_NOSIGNAL, writing to a connection that the server has closed would raise SIGPIPE
    // and end the whole test program. With it the call fails and the caller gets false, which the
    // tests of slow heads and long bodies depend on.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Status stays 0 when there was no connection or no complete HTTP/1.1 head, so a comparison with
// an expected status fails without a check of its own. A header that comes twice keeps its last
// value, and Body is the raw bytes after the head, with chunk framing left in.
struct TAnswer {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  // The false turns exceptions off: a body that is not JSON gives a discarded value, for which
  // is_object() is false, and the test fails at its check and not with an exception from the
  // parser.
  json Json() const { return json::parse(Body, nullptr, false); }
  std::string Header(const std::string& name) const {
    const auto found = Headers.find(name);
    return found == Headers.end() ? "" : found->second;
  }
};

// Describes one request before it is written out. Host has three states: unset for the server's
// own address, "" for no Host header at all, and other text sent as it stands. The port is not
// part of it, so Send fills in the default host.
struct TRequest {
  std::string Method = "GET";
  std::string Path = "/";
  std::optional<std::string> Host;  // default: 127.0.0.1:PORT; "" leaves the header out
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool Access = true;  // with the server's access token (unless Headers give an Authorization)
};

using THeaders = std::vector<std::pair<std::string, std::string>>;

TRequest Request(std::string method, std::string path, std::optional<std::string> host = std::nullopt,
                 THeaders headers = {}, std::string body = "") {
  TRequest request;
  request.Method = std::move(method);
  request.Path = std::move(path);
  request.Host = std::move(host);
  request.Headers = std::move(headers);
  request.Body = std::move(body);
  return request;
}

TRequest Get(std::string path, std::optional<std::string> host = std::nullopt, THeaders headers = {}) {
  return Request("GET", std::move(path), std::move(host), std::move(headers));
}

// The request as one without the access token sends it.
TRequest NoAccess(TRequest request) {
  // The argument is a copy, so the caller's request keeps its access. Only the automatic
  // Authorization header goes away; a Cookie header, or a token in the path, is still sent.
  request.Access = false;
  return request;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One request on one connection: writes the head line by line, sends it with "Connection: close",
// collects bytes until the server closes or ten seconds pass, and only then splits the answer. For
// a stream that never ends it would use up the ten seconds, which is why the event stream has
// TEventReader.
TAnswer Send(int port, const TRequest& request) {
  TAnswer answer;
  Platform::Posix::TUniqueFd connection = Connect(port);
  if (!connection) return answer;
  std::string text = request.Method + " " + request.Path + " HTTP/1.1\r\n";
  const std::string host = request.Host.value_or("127.0.0.1:" + std::to_string(port));
  if (!host.empty()) text += "Host: " + host + "\r\n";
  bool authorization = false;
  for (const auto& [name, value] : request.Headers) {
    text += name + ": " + value + "\r\n";
    // A test that gives its own Authorization header is testing that header, so the automatic one
    // must not join it. The name is compared in lower case because header names do not depend on
    // case.
    authorization = authorization || Lower(name) == "authorization";
  }
  if (request.Access && !authorization && !AccessOf(port).empty())
    text += "Authorization: Bearer " + AccessOf(port) + "\r\n";
  // A POST states its length even for an empty body, as the saves with "" send "Content-Length:
  // 0". The server answers a POST that gives no length with 411, as the test of the body limits
  // checks.
  if (!request.Body.empty() || request.Method == "POST")
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(request.Body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + request.Body;
  if (!SendAll(connection.Get(), text)) return answer;
  std::string received;
  const auto deadline = Clock::now() + 10s;
  char buffer[65536];
  while (Clock::now() < deadline) {
    pollfd wait{connection.Get(), POLLIN, 0};
    // Waits in slices of 100 ms, so the deadline is looked at again while the server is silent. A
    // signal or a timeout just starts the next round.
    if (poll(&wait, 1, 100) <= 0) continue;
    const ssize_t n = recv(connection.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = received.find("\r\n\r\n");
  // Without the blank line the head is incomplete and nothing in it is used. "HTTP/1.1 " is 9
  // characters long, so the three digits of the status begin at index 9.
  if (end == std::string::npos || received.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
  answer.Status = std::stoi(received.substr(9, 3));
  std::size_t line = received.find("\r\n") + 2;
  // Steps from line end to line end. The last header's own line end is where the blank line was
  // found, so there next equals end, line becomes end + 2, and the loop stops without reading into
  // the body.
  while (line < end) {
    const std::size_t next = received.find("\r\n", line);
    const std::string header = received.substr(line, next - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.Headers[Lower(header.substr(0, colon))] = value;
    }
    line = next + 2;
  }
  answer.Body = received.substr(end + 4);
  return answer;
}

// The session token the page holds.
std::string SessionToken(int port) {
  // Fetches "/" with the access token and reads the second, separate token out of the page's meta
  // element. The result is "" when the page was refused or holds none, and the fixture's check of
  // the length then stops the test.
  const TAnswer page = Send(port, Get("/"));
  std::smatch match;
  const std::regex meta("name=\"dravik-token\" content=\"([0-9a-f]+)\"");
  return std::regex_search(page.Body, match, meta) ? std::string(match[1]) : "";
}

// A change as the page sends it: POST, the token, the page's own Origin.
TAnswer Post(int port, const std::string& path, const std::string& body, const std::string& token) {
  // Two tokens travel here: Send adds the access token of the port as Authorization, and
  // X-Dravik-Token carries the session token the caller read from the page. An empty token still
  // sends the header, with nothing in it.
  return Send(port, Request("POST", path, std::nullopt,
                            {{"X-Dravik-Token", token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}}, body));
}

// The status is not checked. An answer that is no JSON comes back as a discarded value, not as an
// exception.
json State(int port) { return Send(port, Get("/api/state")).Json(); }

// ---- the event stream ---------------------------------------------------------------------

// One client of /api/events on a socket of its own. Each event the server writes is one
// chunk of the chunked body, so "data: ...\n\n" lies whole between the chunk framing.
class TEventReader {
public:
  // Only sends the request; nothing is read until Pump. The request has no "Connection: close",
  // because the answer is meant to go on for as long as the reader lives. The default of 0 leaves
  // the kernel's receive buffer as it is.
  TEventReader(int port, int receiveBuffer = 0) : FSocket(Connect(port, receiveBuffer)) {
    if (FSocket)
      FSent = SendAll(FSocket.Get(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nAuthorization: Bearer " + AccessOf(port) +
                                         "\r\nAccept: text/event-stream\r\n\r\n");
  }
  bool Connected() const { return FSocket && FSent; }
  int Fd() const { return FSocket.Get(); }

  // Takes what has arrived, without waiting. False once the server closed the connection.
  bool Pump() {
    // Reads until the socket has nothing more and cuts out complete events after each piece. An
    // event that arrives in two pieces stays in FPending until its end is there, so Events() and
    // Last() only ever speak of whole ones.
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(FSocket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero bytes is the server's orderly end of the connection. Events that came before it were
      // already taken out in earlier turns of the loop.
      if (n == 0) return FOpen = false;
      // Nothing to read at the moment, or an interrupted call, leaves the reader open. Another
      // error, such as a reset, counts as closed.
      if (n < 0) return FOpen = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      FReceived += static_cast<std::size_t>(n);
      FPending.append(buffer, static_cast<std::size_t>(n));
      for (;;) {
        // Searching for the marker skips the response head and the chunk sizes, so neither needs a
        // parser. This works as long as an event is a single data line and its JSON has no empty
        // line within.
        const std::size_t start = FPending.find("data: ");
        if (start == std::string::npos) break;
        const std::size_t end = FPending.find("\n\n", start);
        if (end == std::string::npos) break;
        // "data: " is 6 characters long, so the text starts at start + 6 and its length is end -
        // start - 6. Only the newest event is kept, since each one holds a whole state.
        FLast = FPending.substr(start + 6, end - start - 6);
        ++FEvents;
        // Erases from the beginning and not from start, so what lay before the event, such as the
        // head or a chunk size, goes with it and the buffer does not grow from event to event.
        FPending.erase(0, end + 2);
      }
    }
  }
  int Events() const { return FEvents; }
  // Before the first event FLast is empty and this gives a discarded value, so callers check
  // Events() or is_object() before they look for a field in it.
  json Last() const { return json::parse(FLast, nullptr, false); }
  bool Open() const { return FOpen; }
  std::size_t Received() const { return FReceived; }
  std::string Head() const { return FPending.substr(0, 200); }

private:
  Platform::Posix::TUniqueFd FSocket;
  bool FSent = false;
  bool FOpen = true;
  std::string FPending, FLast;
  int FEvents = 0;
  std::size_t FReceived = 0;
};

// Pumps every reader until `done` holds or the deadline passes.
template <typename F>
bool PumpUntil(std::vector<std::unique_ptr<TEventReader>>& readers, F done, std::chrono::milliseconds timeout) {
  // Each turn waits for input, pumps all the readers and then asks done, so done always sees what
  // has just arrived. What Pump returns is not looked at: a test that cares whether readers are
  // still connected asks Open() in done.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::vector<pollfd> waits;
    for (const auto& reader : readers) waits.push_back({reader->Fd(), POLLIN, 0});
    // The wait is limited to 20 ms so that done is asked again on quiet streams too. Some tests
    // ask the server for its state in done, and that can change without an event.
    poll(waits.data(), waits.size(), 20);
    for (const auto& reader : readers) reader->Pump();
    if (done()) return true;
  }
  return false;
}

// ---- the fixture: dravikd and `dravik serve` ------------------------------------------------

class PanelServer : public ::testing::Test {
protected:
  void SetUp() override {
    // The daemon must be ready before the server starts: the tests of this fixture expect a live
    // driver with four cards from their first request on. Card 1's input 2 gets a sine, so there
    // is a signal that moves.
    FDaemon = std::make_unique<TDaemonProcess>(FDevices.Path(), std::vector<std::string>{
        "--ad", "1.2=sine amplitude=5 frequency=1"});
    ASSERT_TRUE(FDaemon->WaitReady()) << FDaemon->Output();
    StartServer({});
  }
  void StartServer(std::vector<std::string> extra) {
    // Port 0 lets the kernel choose a free port, so test programs running side by side do not
    // collide. The number actually chosen is read from the address the server prints.
    std::vector<std::string> arguments{"serve", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    FServer = std::make_unique<TToolProcess>(FDevices.Path(), arguments);
    const std::optional<int> port = FServer->WaitPort();
    // An ASSERT here leaves only StartServer, not the function that called it. SetUp calls it
    // last, so no later step runs with a port that was never set.
    ASSERT_TRUE(port) << FServer->Out() << FServer->Err();
    FPort = *port;
    FToken = SessionToken(FPort);
    ASSERT_EQ(FToken.size(), 32u);
  }
  void TearDown() override {
    if (FServer) {
      // Each test of the fixture also checks that SIGTERM ends the server with exit code 0. A
      // crash during the test shows here too, even when its own checks all passed.
      const Testing::TChildResult result = FServer->Stop();
      EXPECT_TRUE(result.Exited && result.ExitCode == 0) << FServer->Err();
    }
  }

  // Members are destroyed in reverse order: the server first, then the daemon, and the directory
  // they both use last. Moving FDevices below them would take the directory away from processes
  // that may still run.
  TTempDir FDevices;
  std::unique_ptr<TDaemonProcess> FDaemon;
  std::unique_ptr<TToolProcess> FServer;
  int FPort = 0;
  std::string FToken;
};

// Checks the page with its headers, then the three files it loads, then paths that must find
// nothing. The paths go out as written, because Send does not normalize them the way a browser
// would.
TEST_F(PanelServer, ServesTheEmbeddedPageAndNothingElse) {
  const TAnswer page = Send(FPort, Get("/"));
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("<script src=\"/panel.js\""), std::string::npos);
  // Only the page's own files, no inline script, nothing from elsewhere.
  const std::string policy = page.Header("content-security-policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  // Covers both 'unsafe-inline' and 'unsafe-eval', wherever in the policy they might stand.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  // Any "http" in the page's text fails this, an attribute such as http-equiv included, so an
  // addition to the page has to do without it.
  EXPECT_EQ(page.Body.find("http"), std::string::npos) << "the page names no other site";

  struct TFile {
    const char* Path;
    const char* Type;
  };
  for (const TFile& file : {TFile{"/panel.js", "text/javascript; charset=utf-8"},
                            TFile{"/panel.css", "text/css; charset=utf-8"},
                            TFile{"/favicon.svg", "image/svg+xml"}}) {
    SCOPED_TRACE(file.Path);
    const TAnswer answer = Send(FPort, Get(file.Path));
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Header("content-type"), file.Type);
    EXPECT_FALSE(answer.Body.empty());
  }
  // Three kinds of path: climbing out of the root, plain or with %2e and %2f; names that merely
  // begin like a real route, such as /panel.jsx, which show that routes match as a whole; and
  // /index.html, which is no second name for "/".
  for (const char* path : {"/../etc/passwd", "/..%2f..%2fetc%2fpasswd", "/%2e%2e/%2e%2e/etc/passwd",
                           "/panel.js/../../etc/passwd", "/api/../../etc/passwd", "//etc/passwd", "/index.html",
                           "/panel.jsx", "/api/nothing", "/api/status/extra", "/api/lamp.pngx"}) {
    SCOPED_TRACE(path);
    const TAnswer answer = Send(FPort, Get(path));
    EXPECT_EQ(answer.Status, 404);
    EXPECT_EQ(answer.Body.find("root:"), std::string::npos);
  }
}

// Runs the command line tool against the same daemon and compares its output with the route's
// answer. The block is read at two different moments, so the comparison of the whole tree is by
// shape, and values are compared only for fields that stay the same between the two reads.
TEST_F(PanelServer, StatusIsTheJsonOfStatusJson) {
  TToolProcess tool(FDevices.Path(), {"status", "--json"});
  ASSERT_EQ(tool.Wait().ExitCode, 0) << tool.Err();
  const json printed = json::parse(tool.Out());
  const TAnswer answer = Send(FPort, Get("/api/status"));
  ASSERT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  const json served = answer.Json();
  // The same keys in the same order all the way down; the values that do not move the same.
  std::function<void(const json&, const json&, const std::string&)> same = [&](const json& a, const json& b,
                                                                                 const std::string& where) {
    // An ASSERT in the lambda ends only this level of the recursion, which is what makes the steps
    // below possible: b is indexed only after its type and its keys, or its size, were found equal
    // to those of a. Indexing a const json with a key it lacks is not allowed.
    ASSERT_EQ(a.type(), b.type()) << where;
    if (a.is_object()) {
      std::vector<std::string> keysA, keysB;
      for (const auto& item : a.items()) keysA.push_back(item.key());
      for (const auto& item : b.items()) keysB.push_back(item.key());
      ASSERT_EQ(keysA, keysB) << where;
      for (const auto& item : a.items()) same(item.value(), b[item.key()], where + "." + item.key());
    } else if (a.is_array()) {
      ASSERT_EQ(a.size(), b.size()) << where;
      for (std::size_t i = 0; i < a.size(); ++i) same(a[i], b[i], where + "[" + std::to_string(i) + "]");
    }
  };
  same(printed, served, "status");
  for (const char* field : {"Fscan", "Mainsf", "Signature", "NCards"})
    EXPECT_EQ(served["Header"][field], printed["Header"][field]) << field;
  for (int card = 0; card < 4; ++card) EXPECT_EQ(served["Cards"][card]["Port"], printed["Cards"][card]["Port"]);
}

// Sends one change after the other to the same server and checks the state in each answer. The
// order matters: card 0 is activated first and let go last, output 5 of card 2 is switched on
// before it is switched off, and the save comes after the settings it has to write.
TEST_F(PanelServer, EveryChangeAnswersWithTheNewState) {
  const json before = State(FPort);
  ASSERT_EQ(before["Panel"]["Present"], 4);
  EXPECT_EQ(before["Panel"]["Message"], "");
  EXPECT_EQ(before["Panel"]["RunFlag"], false);

  struct TCase {
    const char* Path;
    json Body;
    std::function<void(const json& state)> Check;
  };
  const TCase cases[] = {
      {"/api/active", {{"card", 0}, {"active", true}},
       [](const json& state) {
         EXPECT_EQ(state["Panel"]["Cards"][0]["Active"], true);
         EXPECT_EQ(state["Panel"]["RunFlag"], true);
         EXPECT_EQ(state["Status"]["Header"]["State"], 3);
       }},
      {"/api/ao", {{"card", 1}, {"channel", 3}, {"volts", 2.5}},
       [](const json& state) {
         // The panel shows volts, the status block counts. 10 V stands for 32768 steps, so 2.5 V
         // is 32768 / 4 = 8192. The full 10 V in the next case reads 32767, the largest value of a
         // signed 16-bit number.
         EXPECT_EQ(state["Panel"]["Cards"][1]["AnalogOut"][3], 2.5);
         EXPECT_EQ(state["Status"]["Cards"][1]["DACounts"][3], 8192);
       }},
      // Limited as the channel set limits it, and shown back so.
      {"/api/ao", {{"card", 1}, {"channel", 4}, {"volts", 12.5}},
       [](const json& state) {
         // 12.5 V is not an error: it is limited to 10 V, and the answer shows the limited value,
         // so a page that takes over the answer shows what was really set. The case after it does
         // the same with -1e300, which is finite and becomes -10 V.
         EXPECT_EQ(state["Panel"]["Cards"][1]["AnalogOut"][4], 10.0);
         EXPECT_EQ(state["Status"]["Cards"][1]["DACounts"][4], 32767);
       }},
      {"/api/ao", {{"card", 1}, {"channel", 5}, {"volts", -1e300}},
       [](const json& state) { EXPECT_EQ(state["Panel"]["Cards"][1]["AnalogOut"][5], -10.0); }},
      {"/api/do", {{"card", 2}, {"channel", 5}, {"on", true}},
       [](const json& state) {
         // Channel 5 is bit 5 of the card's output word, 1 << 5 = 0x20. Only this bit is compared,
         // so the other outputs of the card do not matter.
         EXPECT_EQ(state["Panel"]["Cards"][2]["DigitalOut"][5], true);
         EXPECT_EQ(state["Status"]["Cards"][2]["DigOutBits"].get<unsigned>() & 0x20u, 0x20u);
       }},
      {"/api/do", {{"card", 2}, {"channel", 5}, {"on", false}},
       [](const json& state) { EXPECT_EQ(state["Status"]["Cards"][2]["DigOutBits"].get<unsigned>() & 0x20u, 0u); }},
      {"/api/reset", {{"card", 0}},
       [](const json& state) { EXPECT_LT(state["Panel"]["Cards"][0]["CountTime"].get<double>(), 0.5); }},
      {"/api/settings", {{"card", 3}, {"channel", 7}, {"range", 2}},
       [](const json& state) { EXPECT_EQ(state["Panel"]["Cards"][3]["DACRanges"][7], 2); }},
      {"/api/settings", {{"card", 3}, {"DefOutput", 0x1234}},
       [](const json& state) { EXPECT_EQ(state["Panel"]["Cards"][3]["DefOutput"], 0x1234); }},
      {"/api/save", json::object(), [](const json& state) { EXPECT_EQ(state["Panel"]["LastSave"], true); }},
      {"/api/active", {{"card", 0}, {"active", false}},
       [](const json& state) {
         EXPECT_EQ(state["Panel"]["Cards"][0]["Active"], false);
         EXPECT_EQ(state["Panel"]["RunFlag"], false);
       }},
  };
  // Starts at the version before any change. The two /api/active cases turn RunFlag on and then
  // off, so the version has to rise both times, and the second rise is measured from the first.
  std::uint64_t lampVersion = before["Panel"]["LampVersion"];
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + c.Body.dump());
    const TAnswer answer = Post(FPort, c.Path, c.Body.dump(), FToken);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    const json state = answer.Json();
    ASSERT_TRUE(state.is_object());
    c.Check(state);
    // The lamp is painted again whenever RunFlag changed.
    if (std::string(c.Path) == "/api/active") {
      EXPECT_GT(state["Panel"]["LampVersion"].get<std::uint64_t>(), lampVersion);
      lampVersion = state["Panel"]["LampVersion"];
    }
  }
  const std::string registry = Testing::ReadWholeFile(FServer->RegistryPath()).value_or("");
  // The value is stored low byte first, so 0x1234 appears as 34,12. The ranges take one byte for
  // each channel: with range 2 on channel 7, the eighth byte is 02.
  EXPECT_NE(registry.find("\"Output3\"=hex:34,12"), std::string::npos) << registry;
  EXPECT_NE(registry.find("\"DACrange3\"=hex:00,00,00,00,00,00,00,02,"), std::string::npos) << registry;
}

// Compares the first eight bytes of the answer, the PNG signature, for the first and the last
// card. The refused queries include a missing card and "01", so the number is accepted only in its
// plain form.
TEST_F(PanelServer, TheLampIsTheComponentsPaintingAsPng) {
  const auto lampCentre = [&](int card) -> std::string {
    const TAnswer answer = Send(FPort, Get("/api/lamp.png?card=" + std::to_string(card)));
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Header("content-type"), "image/png");
    return answer.Body.substr(0, 8);
  };
  EXPECT_EQ(lampCentre(0), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(lampCentre(3), "\x89PNG\r\n\x1a\n");
  for (const char* query : {"", "?card=4", "?card=-1", "?card=x", "?card=01"}) {
    SCOPED_TRACE(query);
    const TAnswer answer = Send(FPort, Get(std::string("/api/lamp.png") + query));
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(answer.Json()["field"], "card");
  }
}

// A block that says it serves more cards than a block holds: four panels, each served, and
// card 4 refused as beyond them.
TEST_F(PanelServer, ABlockWithMoreThanFourCardsIsShownAsFour) {
  // Changes the card count in the block file behind the running daemon's back. The server needs a
  // moment to see it, so the loop asks for up to 3 s until the status says 9; the check after the
  // loop fails if it never does.
  ASSERT_TRUE(Testing::StoreBlockNCards(FDevices.Path() + "/DRAVIK.VXD", 9));
  json state;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    state = State(FPort);
    if (state["Status"]["Header"]["NCards"] == 9) break;
  }
  ASSERT_EQ(state["Status"]["Header"]["NCards"], 9) << state.dump();
  // Two rules meet here: the status passes the 9 on as it found it, while the panel limits itself
  // to four cards. Cards 0 to 3 can be written, and 4 is refused by its number although 4 is less
  // than 9.
  EXPECT_EQ(state["Panel"]["Present"], 4);
  ASSERT_EQ(state["Panel"]["Cards"].size(), 4u);
  for (int card = 0; card < 4; ++card) EXPECT_EQ(state["Panel"]["Cards"][card]["Served"], true) << card;
  EXPECT_EQ(state["Panel"]["Message"], "");
  const TAnswer answer = Post(FPort, "/api/ao", R"({"card": 4, "channel": 0, "volts": 1})", FToken);
  EXPECT_EQ(answer.Status, 400) << answer.Body;
  EXPECT_EQ(answer.Json()["field"], "card") << answer.Body;
  EXPECT_EQ(Post(FPort, "/api/ao", R"({"card": 3, "channel": 0, "volts": 1})", FToken).Status, 200);
}

// Each body has a mistake the server must refuse with 400, and the answer's field must name it.
// Where a body has two mistakes the table fixes which is named: with "value" in place of "on" it
// is the missing "on", not the unknown "value".
TEST_F(PanelServer, BadInputIsRefusedNamingTheField) {
  struct TCase {
    const char* Path;
    const char* Body;
    const char* Field;  // nullptr: the body itself
  };
  // The numbers sit just outside their ranges: card 4 of 0 to 3, channel 16 of 0 to 15, range 3 of
  // 0 to 2, DefOutput 65536 of 0 to 65535. 18446744073709551615 is 2^64 - 1, which would turn into
  // -1 if it were forced into a signed 64-bit integer.
  const TCase cases[] = {
      {"/api/active", "not json", nullptr},
      {"/api/active", "[1, 2]", nullptr},
      {"/api/active", R"({"active": true})", "card"},
      {"/api/active", R"({"card": 4, "active": true})", "card"},
      {"/api/active", R"({"card": -1, "active": true})", "card"},
      {"/api/active", R"({"card": 1.5, "active": true})", "card"},
      {"/api/active", R"({"card": "0", "active": true})", "card"},
      {"/api/active", R"({"card": 18446744073709551615, "active": true})", "card"},
      {"/api/active", R"({"card": 0, "active": 1})", "active"},
      {"/api/active", R"({"card": 0, "active": true, "Active": true})", "Active"},
      {"/api/ao", R"({"card": 0, "channel": 16, "volts": 1})", "channel"},
      {"/api/ao", R"({"card": 0, "channel": 0})", "volts"},
      {"/api/ao", R"({"card": 0, "channel": 0, "volts": "2.5"})", "volts"},
      {"/api/ao", R"({"card": 0, "channel": 0, "volts": null})", "volts"},
      {"/api/do", R"({"card": 0, "channel": -1, "on": true})", "channel"},
      {"/api/do", R"({"card": 0, "channel": 0, "on": "yes"})", "on"},
      {"/api/do", R"({"card": 0, "channel": 0, "value": true})", "on"},
      {"/api/reset", R"({})", "card"},
      {"/api/settings", R"({"card": 0})", "range"},
      {"/api/settings", R"({"card": 0, "channel": 0, "range": 3})", "range"},
      {"/api/settings", R"({"card": 0, "range": 1})", "channel"},
      {"/api/settings", R"({"card": 0, "DefOutput": 65536})", "DefOutput"},
      {"/api/settings", R"({"card": 0, "DefOutput": -1})", "DefOutput"},
      {"/api/save", R"({"now": true})", "now"},
  };
  const json before = State(FPort);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + c.Body);
    const TAnswer answer = Post(FPort, c.Path, c.Body, FToken);
    ASSERT_EQ(answer.Status, 400) << answer.Body;
    const json error = answer.Json();
    EXPECT_TRUE(error["error"].is_string() && !error["error"].get<std::string>().empty()) << answer.Body;
    if (c.Field == nullptr) {
      // With a body that is no JSON object there is no field to blame, so field is null and only
      // the error text explains.
      EXPECT_TRUE(error["field"].is_null()) << answer.Body;
    } else {
      EXPECT_EQ(error["field"], c.Field) << answer.Body;
    }
  }
  // Nothing was changed by any of them.
  const json after = State(FPort);
  for (int card = 0; card < 4; ++card) {
    EXPECT_EQ(after["Panel"]["Cards"][card]["Active"], false);
    EXPECT_EQ(after["Panel"]["Cards"][card]["DACRanges"], before["Panel"]["Cards"][card]["DACRanges"]);
    EXPECT_EQ(after["Panel"]["Cards"][card]["AnalogOut"], before["Panel"]["Cards"][card]["AnalogOut"]);
  }
}

// Each case differs from an accepted request in one point, so its status shows which check
// answered. Send adds the access token to all of them, which leaves Host, session token, Origin
// and method to decide.
TEST_F(PanelServer, TheGuardRefusesForeignHostsMissingTokensForeignOriginsAndOtherMethods) {
  const std::string own = "http://127.0.0.1:" + std::to_string(FPort);
  const std::string port = std::to_string(FPort);
  const std::string body = R"({"card": 0, "channel": 1, "volts": 1.5})";
  struct TCase {
    const char* What;
    TRequest Sent;
    int Status;
  };
  const std::vector<TCase> cases = {
      {"foreign Host (DNS rebinding)", Get("/", "evil.example:" + port), 403},
      {"foreign Host on the API", Get("/api/status", "evil.example:" + port), 403},
      {"foreign Host, right token",
       Request("POST", "/api/ao", "evil.example:" + port, {{"X-Dravik-Token", FToken}}, body), 403},
      {"wrong port in Host", Get("/", "127.0.0.1:1"), 403},
      {"no Host", Get("/", ""), 403},
      {"localhost", Get("/api/status", "localhost:" + port), 200},
      {"POST without token", Request("POST", "/api/ao", std::nullopt, {}, body), 403},
      {"POST with a wrong token",
       Request("POST", "/api/ao", std::nullopt, {{"X-Dravik-Token", std::string(32, '0')}}, body), 403},
      {"POST with a foreign Origin",
       Request("POST", "/api/ao", std::nullopt, {{"X-Dravik-Token", FToken}, {"Origin", "http://evil.example"}}, body),
       403},
      {"POST with Origin null",
       Request("POST", "/api/ao", std::nullopt, {{"X-Dravik-Token", FToken}, {"Origin", "null"}}, body), 403},
      {"POST with the token and no Origin (a program)",
       Request("POST", "/api/ao", std::nullopt, {{"X-Dravik-Token", FToken}}, body), 200},
      {"POST with the token and its own Origin",
       Request("POST", "/api/ao", std::nullopt, {{"X-Dravik-Token", FToken}, {"Origin", own}}, body), 200},
      {"GET of a change", Get("/api/ao?card=0&channel=1&volts=9"), 405},
      {"PUT", Request("PUT", "/api/ao", std::nullopt, {{"X-Dravik-Token", FToken}}, body), 405},
      {"DELETE", Request("DELETE", "/"), 405},
      {"OPTIONS (no preflight is granted)",
       Request("OPTIONS", "/api/ao", std::nullopt,
               {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}),
       405},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TAnswer answer = Send(FPort, c.Sent);
    EXPECT_EQ(answer.Status, c.Status) << answer.Body;
    // Checked for accepted and refused requests alike: without this header a browser does not let
    // a page from another origin read the answer.
    EXPECT_TRUE(answer.Header("access-control-allow-origin").empty());
    if (c.Status >= 400) {
      EXPECT_TRUE(answer.Json()["error"].is_string()) << answer.Body;
    }
  }
  // Only the two accepted changes reached the card: 1.5 V, nothing of the 9 V.
  EXPECT_EQ(State(FPort)["Panel"]["Cards"][0]["AnalogOut"][1], 1.5);
}

// Follows one server through its stream's life: fifty readers and one stalled client connect,
// outputs change, the stalled client is dropped while the fifty go on, and at last the stream is
// filled up to its limit. Each part uses the clients of the part before it.
TEST_F(PanelServer, FiftyEventClientsFollowTheOutputsAndOneThatNeverReadsIsDropped) {
  constexpr int readerCount = 50;
  std::vector<std::unique_ptr<TEventReader>> readers;
  for (int i = 0; i < readerCount; ++i) {
    readers.push_back(std::make_unique<TEventReader>(FPort));
    ASSERT_TRUE(readers.back()->Connected()) << i;
  }
  // One that never reads, with a small receive buffer, so that the server's writes to it stall soon.
  TEventReader stalled(FPort, 4096);
  ASSERT_TRUE(stalled.Connected());
  // Waits for two events from each reader, so that all fifty are known to be receiving a running
  // stream, not just a first state, before the count of clients is checked.
  ASSERT_TRUE(PumpUntil(readers, [&] {
    for (const auto& reader : readers) if (reader->Events() < 2) return false;
    return true;
  }, 20s));
  {
    // Only for the failure message: one number of events for each reader, with an x behind those
    // whose connection has ended.
    std::string counts;
    for (const auto& reader : readers) counts += std::to_string(reader->Events()) + (reader->Open() ? " " : "x ");
    EXPECT_GE(State(FPort)["Server"]["EventClients"].get<int>(), readerCount + 1) << State(FPort)["Server"] << counts;
  }

  // Outputs written while they read: every reader sees the last one.
  for (int step = 1; step <= 10; ++step) {
    // Goes from 0.5 V to 5.0 V in ten steps. The readers are pumped after each one, so their
    // buffers keep draining and they do not fall behind as the stalled client does.
    const TAnswer answer = Post(FPort, "/api/ao", json{{"card", 2}, {"channel", 6}, {"volts", step * 0.5}}.dump(), FToken);
    ASSERT_EQ(answer.Status, 200);
    for (const auto& reader : readers) reader->Pump();
  }
  // States in between may be missed; only the last value has to reach each reader. 5.0 has an
  // exact binary form, so comparing with != is sound here. is_object() comes first because a
  // reader without a readable event has no fields to index.
  ASSERT_TRUE(PumpUntil(readers, [&] {
    for (const auto& reader : readers)
      if (!reader->Last().is_object() || reader->Last()["Panel"]["Cards"][2]["AnalogOut"][6] != 5.0) return false;
    return true;
  }, 20s));

  // The stalled client is dropped; the others keep reading and the API keeps answering.
  json state;
  // Asks for the state in done, so the fifty readers are pumped between the questions and only the
  // stalled client stops taking data. The exact 1 afterwards shows that none of the others was
  // dropped with it.
  ASSERT_TRUE(PumpUntil(readers, [&] {
    state = State(FPort);
    return state["Server"]["DroppedClients"].get<int>() >= 1;
  }, 30s)) << state.dump();
  EXPECT_EQ(state["Server"]["DroppedClients"], 1);
  // What it had not read is there, then the end: the server closed it and buffered no more.
  const auto deadline = Clock::now() + 15s;
  // Only now is the stalled client read, first what was still waiting for it and then the end.
  // Less than 4 MiB in total shows that the server did not go on writing to it without a bound.
  while (stalled.Pump() && Clock::now() < deadline) {
    pollfd wait{stalled.Fd(), POLLIN, 0};
    poll(&wait, 1, 50);
  }
  EXPECT_FALSE(stalled.Open());
  EXPECT_LT(stalled.Received(), 4u << 20);
  std::vector<int> counts;
  // Takes the present counts as a base and asks for five more events from each reader, since the
  // totals so far could all come from the time before the drop.
  for (const auto& reader : readers) counts.push_back(reader->Events());
  ASSERT_TRUE(PumpUntil(readers, [&] {
    for (std::size_t i = 0; i < readers.size(); ++i)
      if (readers[i]->Events() < counts[i] + 5 || !readers[i]->Open()) return false;
    return true;
  }, 20s));

  // Places for the stream are limited; a full stream says so.
  std::vector<std::unique_ptr<TEventReader>> more;
  // The dropped client has given up its place: the 50 readers and 14 new ones, i from 50 to 63,
  // make 64. The request after them would be the 65th and gets 503, while the other routes go on
  // answering.
  for (int i = readerCount; i < 64; ++i) more.push_back(std::make_unique<TEventReader>(FPort));
  ASSERT_TRUE(PumpUntil(more, [&] {
    for (const auto& reader : more) if (reader->Events() < 1) return false;
    return true;
  }, 20s));
  const TAnswer full = Send(FPort, Get("/api/events"));
  EXPECT_EQ(full.Status, 503) << full.Body;
  EXPECT_EQ(Send(FPort, Get("/api/status")).Status, 200);
}

// The tool beside the server, as another program of the user's: the same device directory, and
// the server's registry file.
Testing::TProgramRun Tool(const std::string& devices, const std::string& registry, const std::vector<std::string>& arguments) {
  // Runs the tool to its end and returns its output and exit code. It talks to the driver by
  // itself and shares only the registry file and the device directory with the server, as a second
  // program would.
  return Testing::RunProgram(DRAVIK_TOOL_PATH, arguments,
                             {"DRAVIK_DEVICE_DIR=" + devices, "DRAVIK_REGISTRY=" + registry, "DRAVIK_SIMULATE",
                              "DRAVIK_SCENARIO"});
}

// Follows the event stream until `done` holds for its last state.
template <typename F>
bool EventUntil(int port, F done, std::chrono::milliseconds timeout = 10s) {
  // Opens a connection of its own for each call and drops it on return, so it takes one place in
  // the stream meanwhile. Events() is asked first because Last() has no fields to index before the
  // first event.
  std::vector<std::unique_ptr<TEventReader>> readers;
  readers.push_back(std::make_unique<TEventReader>(port));
  return PumpUntil(readers, [&] { return readers[0]->Events() > 0 && done(readers[0]->Last()); }, timeout);
}

// One server lives through a stop of its daemon and the start of another with fewer cards. The
// changes are awaited on the event stream, so no request asks the server to look for the driver.
TEST_F(PanelServer, ADriverThatStopsIsShownGoneAndTheOneThatComesUpLiveWithItsOwnBlock) {
  ASSERT_EQ(State(FPort)["Panel"]["Live"], true);
  ASSERT_TRUE(FDaemon->Stop(SIGTERM).Exited);
  // Without any request of the page's: the panel looks at the driver by itself.
  ASSERT_TRUE(EventUntil(FPort, [](const json& last) { return last["Panel"]["Live"] == false; }));
  json state = State(FPort);
  EXPECT_EQ(state["Panel"]["Present"], 0);
  EXPECT_EQ(state["Panel"]["RunFlag"], false);
  EXPECT_TRUE(std::regex_match(state["Panel"]["Message"].get<std::string>(),
                               std::regex("Driver gone since [0-9]{2}:[0-9]{2}:[0-9]{2}, waiting for it\\.")))
      << state["Panel"]["Message"];
  EXPECT_TRUE(state["Status"]["RTD"].is_null()) << "no block that no driver updates is shown";
  // A change meanwhile reaches nobody, and nothing breaks.
  const TAnswer meanwhile = Post(FPort, "/api/active", R"({"card": 0, "active": true})", FToken);
  ASSERT_EQ(meanwhile.Status, 200) << meanwhile.Body;
  // The answer is 200 because the request itself was in order, but Active stays false: without a
  // driver there is nothing to activate, and the state in the answer tells the page so.
  EXPECT_EQ(meanwhile.Json()["Panel"]["Cards"][0]["Active"], false);

  // Another daemon, serving two cards: its block is shown live, and what it means for Active is said.
  FDaemon = std::make_unique<TDaemonProcess>(FDevices.Path(), std::vector<std::string>{"--cards", "2"});
  ASSERT_TRUE(FDaemon->WaitReady()) << FDaemon->Output();
  ASSERT_TRUE(EventUntil(FPort, [](const json& last) { return last["Panel"]["Live"] == true; }));
  state = State(FPort);
  EXPECT_EQ(state["Status"]["Header"]["NCards"], 2);
  EXPECT_EQ(state["Panel"]["Present"], 2);
  EXPECT_EQ(state["Panel"]["Message"], "");
  EXPECT_NE(state["Panel"]["Comeback"].get<std::string>().find("driver back at "), std::string::npos);
  EXPECT_NE(state["Panel"]["Comeback"].get<std::string>().find("Active"), std::string::npos);
  EXPECT_NE(state["Panel"]["Route"].get<std::string>().find("the daemon at " + FDevices.Path()), std::string::npos)
      << state["Panel"]["Route"];

  // A card the new driver does not serve is refused by every route that acts on a card.
  const std::string refusal = "card 3 is not served: the driver serves 2 cards (NCards 2)";
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/active", R"({"card": 3, "active": true})"},
           {"/api/ao", R"({"card": 3, "channel": 0, "volts": 1})"},
           {"/api/do", R"({"card": 3, "channel": 0, "on": true})"},
           {"/api/reset", R"({"card": 3})"}}) {
    SCOPED_TRACE(path);
    const TAnswer answer = Post(FPort, path, body, FToken);
    EXPECT_EQ(answer.Status, 400) << answer.Body;
    EXPECT_EQ(answer.Json()["error"], refusal);
    EXPECT_EQ(answer.Json()["field"], "card");
  }
  const TAnswer lamp = Send(FPort, Get("/api/lamp.png?card=3"));
  EXPECT_EQ(lamp.Status, 400);
  EXPECT_EQ(lamp.Json()["error"], refusal);
  // Card 1 is the last one served, so this is the other side of the limit: the refusals above
  // depend on the card and do not block the route.
  EXPECT_EQ(Post(FPort, "/api/ao", R"({"card": 1, "channel": 0, "volts": 1})", FToken).Status, 200);
  EXPECT_EQ(Tool(FDevices.Path(), FServer->RegistryPath(), {"read", "port", "1"}).ExitCode, 0);
}

// The tool sets the outputs and the acquisition, and the panel has to show them without claiming
// them as its own. Held is what the card has, DigitalOut and AnalogOut are what this panel wrote,
// and WrittenHere marks the channels it wrote.
TEST_F(PanelServer, TheOutputsAndAcquisitionShownAreTheCardsWhoeverSetThem) {
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"write", "do", "1", "5", "on"}, {"write", "ao", "1", "2", "3"}, {"activate", "on"}}) {
    const Testing::TProgramRun run = Tool(FDevices.Path(), FServer->RegistryPath(), change);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
  }
  const json state = State(FPort);
  // A reference into state, which was read before the panel's own write further down. The checks
  // after that write which use state or card therefore still speak of the earlier moment.
  const json& card = state["Panel"]["Cards"][1];
  EXPECT_EQ(card["Held"]["DigitalOut"][5], true);
  EXPECT_EQ(card["DigitalOut"][5], false) << "the panel's own component wrote nothing";
  // The card holds whole counts, and one count is about 0.0003 V (10 V / 32768), so 3 V need not
  // come back exactly. The tolerance of 0.001 V is wider than one count.
  EXPECT_NEAR(card["Held"]["AnalogOut"][2].get<double>(), 3.0, 0.001);
  EXPECT_EQ(card["AnalogOut"][2], 0.0);
  EXPECT_EQ(card["WrittenHere"], json(std::vector<bool>(16, false))) << "nothing was written from the panel";
  const TAnswer written = Post(FPort, "/api/ao", R"({"card": 1, "channel": 4, "volts": 1.5})", FToken);
  ASSERT_EQ(written.Status, 200) << written.Body;
  std::vector<bool> only4(16, false);
  only4[4] = true;
  EXPECT_EQ(written.Json()["Panel"]["Cards"][1]["WrittenHere"], json(only4));
  EXPECT_EQ(state["Panel"]["RunFlag"], true);
  EXPECT_EQ(card["Active"], false) << "each card's Active is its component's";
  EXPECT_NE(state["Panel"]["ActiveNote"].get<std::string>().find("one switch for the whole driver"), std::string::npos);
}

// A save is weighed value by value between what the panel read, what it changed and what the file
// has now. Three outcomes follow in turn: changes to different values are merged, the same new
// value on both sides is accepted, and two different new values for one entry refuse the whole
// save with 409.
TEST_F(PanelServer, ASaveKeepsWhatAnotherProgramSavedMeanwhileAndRefusesAValueChangedOnBothSides) {
  const std::string& registry = FServer->RegistryPath();
  ASSERT_EQ(Post(FPort, "/api/settings", R"({"card": 0, "channel": 1, "range": 2})", FToken).Status, 200);
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"settings", "range", "0", "3", "1"}, {"settings", "default", "1", "4660"}}) {
    const Testing::TProgramRun run = Tool(FDevices.Path(), registry, change);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
  }
  // The page is shown the file's present values.
  ASSERT_TRUE(EventUntil(FPort, [](const json& last) {
    return last["Panel"]["SettingsFile"]["DACRanges"][0][3] == 1 && last["Panel"]["SettingsFile"]["DefOutput"][1] == 4660;
  }));
  const TAnswer saved = Post(FPort, "/api/save", "", FToken);
  ASSERT_EQ(saved.Status, 200) << saved.Body;
  const auto file = [&] {
    const Testing::TProgramRun run = Tool(FDevices.Path(), registry, {"settings", "--json"});
    return json::parse(run.Out, nullptr, false);
  };
  // Channel 1 of card 0 comes from the panel, while channel 3 of the same row and the default of
  // card 1 come from the tool. A save that wrote the panel's whole row would have put channel 3
  // back.
  json settings = file();
  EXPECT_EQ(settings["DACRanges"][0][1], 2) << "the panel's change";
  EXPECT_EQ(settings["DACRanges"][0][3], 1) << "the other program's, not reverted";
  EXPECT_EQ(settings["DefOutput"][1], 4660) << "the other program's, not reverted";

  // The same new value saved there first is no conflict: both wanted it.
  ASSERT_EQ(Post(FPort, "/api/settings", R"({"card": 3, "channel": 6, "range": 2})", FToken).Status, 200);
  ASSERT_EQ(Post(FPort, "/api/settings", R"({"card": 3, "DefOutput": 7})", FToken).Status, 200);
  ASSERT_EQ(Tool(FDevices.Path(), registry, {"settings", "range", "3", "6", "2"}).ExitCode, 0);
  ASSERT_EQ(Tool(FDevices.Path(), registry, {"settings", "default", "3", "7"}).ExitCode, 0);
  const TAnswer same = Post(FPort, "/api/save", "", FToken);
  EXPECT_EQ(same.Status, 200) << same.Body;
  EXPECT_EQ(same.Json()["Panel"]["LastSave"], true);

  // The same value changed here and there: nothing is saved, and the page is told which.
  ASSERT_EQ(Post(FPort, "/api/settings", R"({"card": 2, "channel": 4, "range": 1})", FToken).Status, 200);
  // The panel wants range 1 for channel 4 of card 2 and the tool has just saved 2. Neither may win
  // silently, so the save must fail, and the message names the entry with both values.
  ASSERT_EQ(Tool(FDevices.Path(), registry, {"settings", "range", "2", "4", "2"}).ExitCode, 0);
  const TAnswer refused = Post(FPort, "/api/save", "", FToken);
  EXPECT_EQ(refused.Status, 409) << refused.Body;
  EXPECT_NE(refused.Json()["error"].get<std::string>().find("DACrange2[4] (the file has 2 now, this change 1)"),
            std::string::npos)
      << refused.Body;
  EXPECT_EQ(refused.Json()["Panel"]["LastSave"], false);
  settings = file();
  EXPECT_EQ(settings["DACRanges"][2][4], 2);
  // Read from the file again after the refusal: what the earlier save wrote is still there, so the
  // refused save did not touch other entries either.
  EXPECT_EQ(settings["DACRanges"][0][1], 2);
  // The panel now holds the file's value; setting its own again, and saving, keeps it.
  EXPECT_EQ(refused.Json()["Panel"]["Cards"][2]["DACRanges"][4], 2);
  // The refused save made the panel take over the file's 2, so setting 1 is now a change from 2 to
  // 1 and the file still has 2. That is no conflict any more, and the second save goes through.
  ASSERT_EQ(Post(FPort, "/api/settings", R"({"card": 2, "channel": 4, "range": 1})", FToken).Status, 200);
  const TAnswer again = Post(FPort, "/api/save", "", FToken);
  EXPECT_EQ(again.Status, 200) << again.Body;
  EXPECT_EQ(file()["DACRanges"][2][4], 1);
}

// Two panels and the tool, saving their own values of one row at once, round after round: each
// save answers that it saved, and every value is in the file afterwards.
TEST_F(PanelServer, TwoPanelsAndTheToolSavingAtOnceLoseNothing) {
  const std::string& registry = FServer->RegistryPath();
  // The second panel gets the first one's registry file as an additional setting, in place of the
  // file the class would give it. Both run against the same daemon.
  TToolProcess other(FDevices.Path(), {"serve", "--listen", "127.0.0.1:0"}, "", {"DRAVIK_REGISTRY=" + registry});
  const std::optional<int> otherPort = other.WaitPort();
  ASSERT_TRUE(otherPort) << other.Err();
  const std::string otherToken = SessionToken(*otherPort);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    // The rounds use 1, 2, 0, 1, 2. Neighbouring rounds always differ, so an entry lost in one
    // round still shows the value of the round before and the comparison of the whole row finds
    // it.
    const int code = round % 3;
    // The 16 channels of the row are divided among the writers: 0 to 4 for this panel, 5 to 9 for
    // the other one, 10 to 15 for six runs of the tool. No entry has two writers, so none of the
    // saves may end in a conflict.
    for (int channel = 0; channel < 5; ++channel) {
      const std::string body = R"({"card": 1, "channel": )" + std::to_string(channel) + R"(, "range": )" +
                               std::to_string(code) + "}";
      ASSERT_EQ(Post(FPort, "/api/settings", body, FToken).Status, 200);
      const std::string otherBody = R"({"card": 1, "channel": )" + std::to_string(channel + 5) + R"(, "range": )" +
                                    std::to_string(code) + "}";
      ASSERT_EQ(Post(*otherPort, "/api/settings", otherBody, otherToken).Status, 200);
    }
    TAnswer first, second;
    // Sized before the threads start, so each thread writes to an element of its own and needs no
    // lock, and the vector never moves its elements while they run.
    std::vector<Testing::TProgramRun> tools(6);
    std::vector<std::thread> savers;
    savers.emplace_back([&] { first = Post(FPort, "/api/save", "", FToken); });
    savers.emplace_back([&] { second = Post(*otherPort, "/api/save", "", otherToken); });
    for (int channel = 10; channel < 16; ++channel)
      savers.emplace_back([&, channel] {
        // The channel is captured by value because the loop goes on counting while the thread
        // runs. Channel 10 goes to element 0 and channel 15 to element 5.
        tools[static_cast<std::size_t>(channel - 10)] =
            Tool(FDevices.Path(), registry, {"settings", "range", "1", std::to_string(channel), std::to_string(code)});
      });
    // All the threads write through references to variables of this round, so every one has to be
    // joined before the results are read and before the round ends.
    for (std::thread& saver : savers) saver.join();
    EXPECT_EQ(first.Status, 200) << first.Body;
    EXPECT_EQ(second.Status, 200) << second.Body;
    for (const Testing::TProgramRun& run : tools) EXPECT_EQ(run.ExitCode, 0) << run.Err;
    const Testing::TProgramRun settings = Tool(FDevices.Path(), registry, {"settings", "--json"});
    EXPECT_EQ(json::parse(settings.Out, nullptr, false)["DACRanges"][1], json(std::vector<int>(16, code)));
  }
  EXPECT_EQ(other.Stop().ExitCode, 0);
}

// A save that cannot happen answers with an error status naming why, and leaves the file as it
// is: a file that another program left unreadable since the panel read it, and a file that
// cannot be locked (its lock's place taken by a folder) so cannot be written.
TEST_F(PanelServer, ASaveThatCannotHappenIsAnErrorAndLeavesTheFile) {
  const std::string& registry = FServer->RegistryPath();
  ASSERT_EQ(Post(FPort, "/api/settings", R"({"card": 0, "channel": 0, "range": 1})", FToken).Status, 200);
  // The section name lacks its closing bracket, on the third line of the file. The error therefore
  // has to begin with the file's path and ":3:".
  const std::string broken = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK\r\n";
  ASSERT_TRUE(Testing::WriteWholeFile(registry, broken));
  TAnswer failed = Post(FPort, "/api/save", "", FToken);
  EXPECT_EQ(failed.Status, 500) << failed.Body;
  EXPECT_EQ(failed.Json()["error"].get<std::string>().rfind(registry + ":3:", 0), 0u) << failed.Body;
  EXPECT_EQ(failed.Json()["Panel"]["LastSave"], false);
  EXPECT_EQ(Testing::ReadWholeFile(registry), broken);

  const std::string good = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n\"Output2\"=hex:34,12\r\n";
  ASSERT_TRUE(Testing::WriteWholeFile(registry, good));
  // An earlier save may have left a lock file, and mkdir would fail on the existing name. A
  // directory in its place cannot be opened for writing even by root, where a change of the file's
  // mode would not stop root.
  unlink((registry + ".lock").c_str());
  ASSERT_EQ(mkdir((registry + ".lock").c_str(), 0700), 0);
  failed = Post(FPort, "/api/save", "", FToken);
  EXPECT_EQ(failed.Status, 500) << failed.Body;
  EXPECT_EQ(failed.Json()["error"], "cannot open the lock file " + registry + ".lock: Is a directory") << failed.Body;
  EXPECT_EQ(Testing::ReadWholeFile(registry), good);
  // Frees the place of the lock again. The range set at the start is still waiting in the panel
  // after two failed saves, so this save has to write it, and DACrange0 begins with 01.
  ASSERT_EQ(rmdir((registry + ".lock").c_str()), 0);
  const TAnswer saved = Post(FPort, "/api/save", "", FToken);
  EXPECT_EQ(saved.Status, 200) << saved.Body;
  EXPECT_NE(Testing::ReadWholeFile(registry).value_or("").find("\"DACrange0\"=hex:01,"), std::string::npos);
}

// Without dravikd: no driver, and the page says so; outputs are still limited and kept.
TEST(PanelServerWithoutDriver, ShowsTheDriversStateAndKeepsServing) {
  // No daemon is started in this directory. The server still has to print its address and answer
  // requests, so a missing driver is a state to show and not an error at the start.
  TTempDir devices;
  TToolProcess server(devices.Path(), {"serve", "--listen", "127.0.0.1:0"});
  const std::optional<int> port = server.WaitPort();
  ASSERT_TRUE(port) << server.Err();
  const json state = State(*port);
  EXPECT_EQ(state["Panel"]["Driver"], false);
  EXPECT_EQ(state["Panel"]["Block"], false);
  EXPECT_NE(state["Panel"]["Message"].get<std::string>().find("No driver"), std::string::npos);
  EXPECT_EQ(Send(*port, Get("/")).Status, 200);
  const std::string token = SessionToken(*port);
  const TAnswer answer = Post(*port, "/api/ao", R"({"card": 0, "channel": 0, "volts": 11})", token);
  ASSERT_EQ(answer.Status, 200);
  // 11 V is limited to 10 V even though there is no card to receive it, so the limit is applied in
  // the panel itself. Active, on the other hand, stays false below, because it needs a driver.
  EXPECT_EQ(answer.Json()["Panel"]["Cards"][0]["AnalogOut"][0], 10.0);
  const TAnswer activate = Post(*port, "/api/active", R"({"card": 0, "active": true})", token);
  EXPECT_EQ(activate.Json()["Panel"]["Cards"][0]["Active"], false);
  EXPECT_EQ(server.Stop().ExitCode, 0);
}

// Starts the two in the order opposite to the fixture's. The first state must not be live, so that
// the change to live seen on the event stream can only come from the daemon started in between.
TEST(PanelServerWithoutDriver, FindsTheDriverThatStartsAfterIt) {
  TTempDir devices;
  TToolProcess server(devices.Path(), {"serve", "--listen", "127.0.0.1:0"});
  const std::optional<int> port = server.WaitPort();
  ASSERT_TRUE(port) << server.Err();
  EXPECT_NE(server.Out().find("dravik serve: the driver: none: "), std::string::npos) << server.Out();
  EXPECT_EQ(State(*port)["Panel"]["Live"], false);
  TDaemonProcess daemon(devices.Path(), {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  ASSERT_TRUE(EventUntil(*port, [](const json& last) { return last["Panel"]["Live"] == true; }));
  const json state = State(*port);
  EXPECT_EQ(state["Panel"]["Present"], 4);
  EXPECT_EQ(state["Status"]["Header"]["Signature"], 9999);
  EXPECT_EQ(state["Panel"]["Comeback"], "") << "the first driver is no comeback";
  EXPECT_EQ(server.Stop().ExitCode, 0);
}

// The directory is as empty as in the tests above, but with --simulate a block is there from the
// start. The output has to name the simulated driver, so that its values are not taken for those
// of a card.
TEST(PanelServerWithoutDriver, SimulateUsesTheSimulatedDriver) {
  TTempDir devices;
  TToolProcess server(devices.Path(), {"serve", "--simulate", "--listen", "127.0.0.1:0"});
  const std::optional<int> port = server.WaitPort();
  ASSERT_TRUE(port) << server.Err();
  const json state = State(*port);
  EXPECT_EQ(state["Panel"]["Block"], true);
  EXPECT_EQ(state["Status"]["Header"]["Signature"], 9999);
  EXPECT_NE(server.Out().find("dravik serve: the driver: the in-process simulated driver"), std::string::npos)
      << server.Out();
  EXPECT_EQ(server.Stop().ExitCode, 0);
}

TEST(PanelServerArguments, BeyondLoopbackNeedsAToken) {
  TTempDir devices;
  struct TCase {
    std::vector<std::string> Arguments;
    const char* Said;
  };
  // Each line is refused for a reason of its own: no token, one of only 5 characters, one of 26
  // characters but with spaces, a host name in place of an address, and an address without a port.
  // Said is the part of the command line the message has to name.
  const TCase cases[] = {
      {{"serve", "--listen", "0.0.0.0:0"}, "--token"},
      {{"serve", "--listen", "0.0.0.0:0", "--token", "short"}, "--token"},
      {{"serve", "--listen", "0.0.0.0:0", "--token", "has spaces in it, sixteen+"}, "--token"},
      {{"serve", "--listen", "example.com:8208"}, "example.com:8208"},
      {{"serve", "--listen", "127.0.0.1"}, "127.0.0.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Arguments.back());
    TToolProcess tool(devices.Path(), c.Arguments);
    EXPECT_EQ(tool.Wait().ExitCode, 2);
    EXPECT_NE(tool.Err().find(c.Said), std::string::npos) << tool.Err();
  }
}

// Listens on all addresses with a token given by the caller, then tries the ways in: none, a wrong
// one, the Authorization header, the printed address and the cookie it sets. NoAccess keeps Send
// from adding the token by itself, so each request carries just what the test gives it.
TEST(PanelServerArguments, WithATokenEveryRequestMustCarryIt) {
  TTempDir devices;
  const std::string token = "panel-access-0123456789";
  TToolProcess server(devices.Path(), {"serve", "--simulate", "--listen", "0.0.0.0:0", "--token", token});
  const std::optional<int> port = server.WaitPort();
  ASSERT_TRUE(port) << server.Err();
  EXPECT_NE(server.Out().find("beyond loopback"), std::string::npos) << server.Out();
  EXPECT_NE(server.Out().find("?token=" + token), std::string::npos) << server.Out();

  EXPECT_EQ(AccessOf(*port), token);
  EXPECT_EQ(Send(*port, NoAccess(Get("/"))).Status, 403);
  EXPECT_EQ(Send(*port, NoAccess(Get("/api/status"))).Status, 403);
  EXPECT_EQ(Send(*port, NoAccess(Get("/?token=wrong-token-0123456789"))).Status, 403);
  EXPECT_EQ(Send(*port, Get("/api/status", std::nullopt, {{"Authorization", "Bearer " + token}})).Status, 200);
  // Opening the printed address gives the page and sets the cookie (the page takes the token
  // out of the address).
  const TAnswer opened = Send(*port, NoAccess(Get("/?token=" + token)));
  EXPECT_EQ(opened.Status, 200);
  EXPECT_NE(opened.Body.find("name=\"dravik-token\""), std::string::npos);
  const std::string cookie = opened.Header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  // The part before the first semicolon is the name and the value, which is all a browser sends
  // back. The attributes behind it, such as HttpOnly, are for the browser only.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  // Browsers do not keep cookies apart by port, so two panels on one machine would overwrite each
  // other's cookie if the name did not hold the port.
  EXPECT_EQ(pair, "dravik_access_" + std::to_string(*port) + "=" + token) << "a cookie of this port";
  const TAnswer page = Send(*port, NoAccess(Get("/", std::nullopt, {{"Cookie", pair}})));
  EXPECT_EQ(page.Status, 200);
  // A wrong token in the address beside the right cookie: refused, and the cookie left alone.
  const TAnswer wrong = Send(*port, NoAccess(Get("/?token=wrong-token-0123456789", std::nullopt, {{"Cookie", pair}})));
  // The cookie alone is enough to let the request in, so the page comes with 200 in spite of the
  // wrong token in the address. What must not happen is a new cookie, since it could replace the
  // good one.
  EXPECT_EQ(wrong.Status, 200);
  EXPECT_EQ(wrong.Header("set-cookie"), "");
  // Another port's cookie is not this panel's.
  EXPECT_EQ(Send(*port, NoAccess(Get("/", std::nullopt, {{"Cookie", "dravik_access_1=" + token}}))).Status, 403);
  // A name is refused even with the token; an address literal of this machine is not.
  EXPECT_EQ(Send(*port, NoAccess(Get("/api/status", "panel.example:" + std::to_string(*port), {{"Cookie", pair}}))).Status,
            403);
  EXPECT_EQ(server.Stop().ExitCode, 0);
}

// The token from a file of the user's alone, or from the environment: never on the command line,
// where every user's ps shows it.
TEST(PanelServerArguments, TheTokenComesFromAFileOrTheEnvironmentAndNotFromTheCommandLine) {
  TTempDir devices, files;
  const std::string token = "token-from-a-file-0123456789";
  const std::string file = files.Path() + "/token";
  // Written with a line end, as an editor or echo leaves it. The requests below use the token
  // without it, so the server has to drop it when reading.
  ASSERT_TRUE(Testing::WriteWholeFile(file, token + "\n"));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  struct TCase {
    std::vector<std::string> Arguments;
    std::vector<std::string> Environment;
    std::string Token;  // "" when it is refused
  };
  // The first two cases have the same arguments and differ only in the mode of the file, which the
  // loop changes between them. Their order is therefore fixed.
  const std::vector<TCase> cases{
      {{"--token-file", file}, {}, ""},  // readable by others: refused
      {{"--token-file", file}, {}, token},
      {{}, {"DRAVIK_SERVE_TOKEN=" + token + "-env"}, token + "-env"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Token.empty() ? "a file open to others" : test.Token);
    // Recognizes the second case by its address, which works because the loop takes references
    // into cases and not copies.
    if (&test == &cases[1]) {
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }
    std::vector<std::string> arguments{"serve", "--simulate", "--listen", "0.0.0.0:0"};
    arguments.insert(arguments.end(), test.Arguments.begin(), test.Arguments.end());
    TToolProcess server(devices.Path(), arguments, "", test.Environment);
    if (test.Token.empty()) {
      EXPECT_EQ(server.Wait().ExitCode, 2);
      // The whole of the error output is compared, so the message has to name the file, its
      // present mode and the command that mends it, and nothing else may be printed.
      EXPECT_EQ(server.Err(), "dravik serve: --token-file " + file + ": other users may read it (mode 0644); chmod 600 " +
                                  file + "\n");
      continue;
    }
    const std::optional<int> port = server.WaitPort();
    ASSERT_TRUE(port) << server.Err();
    EXPECT_EQ(Send(*port, NoAccess(Get("/api/status"))).Status, 403);
    EXPECT_EQ(Send(*port, Get("/api/status", std::nullopt, {{"Authorization", "Bearer " + test.Token}})).Status, 200);
    EXPECT_EQ(server.Stop().ExitCode, 0);
  }
  // The file still has mode 0600 from the loop, so its mode cannot be the reason for exit code 2:
  // giving both options at once is.
  TToolProcess both(devices.Path(), {"serve", "--token", token, "--token-file", file});
  EXPECT_EQ(both.Wait().ExitCode, 2);
}

// A stand-in for xdg-open in a folder of its own: it records its arguments, says `noise` on
// standard error and exits with `exitCode`.
std::string FakeXdgOpen(const std::string& folder, const std::string& noise = "", int exitCode = 0) {
  // The script writes to a .part file and renames it at the end, so WaitForFile can never read
  // half of the arguments. It records the number of arguments first and then one on each line. The
  // noise becomes a printf format inside single quotes, so it must hold neither a quote nor a
  // percent sign.
  const std::string recorded = folder + "/arguments";
  EXPECT_TRUE(Testing::WriteWholeFile(folder + "/xdg-open",
                                      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + recorded + ".part\nmv " + recorded +
                                          ".part " + recorded + "\nprintf '" + noise + "' >&2\nexit " +
                                          std::to_string(exitCode) + "\n"));
  // The file has to be executable, or the search through PATH would pass over it.
  EXPECT_EQ(chmod((folder + "/xdg-open").c_str(), 0700), 0);
  return recorded;
}

// The file's mere existence is the signal, so the writer must put it in place complete. Gives
// nullopt when it is still missing at the deadline.
std::optional<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  std::optional<std::string> text;
  while (!(text = Testing::ReadWholeFile(path)) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return text;
}

// --open runs xdg-open from PATH, no shell in between, on a page of the user's alone that leads
// on to the address with the token: not on the address itself, which every user's ps would show.
TEST(PanelServerArguments, OpenStartsTheBrowserOnAPageOnlyTheUserMayRead) {
  TTempDir devices, programs, runtime;
  const std::string recorded = FakeXdgOpen(programs.Path());
  auto server = std::make_unique<TToolProcess>(devices.Path(),
                                               std::vector<std::string>{"serve", "--simulate", "--open", "--listen",
                                                                        "127.0.0.1:0"},
                                               programs.Path() + ":/usr/bin:/bin",
                                               std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.Path()});
  const std::optional<int> port = server->WaitPort();
  ASSERT_TRUE(port) << server->Err();
  const std::string token = AccessOf(*port);
  const std::optional<std::string> arguments = WaitForFile(recorded);
  ASSERT_TRUE(arguments) << server->Err();
  EXPECT_EQ(arguments->find(token), std::string::npos) << *arguments;
  const std::smatch match = [&] {
    std::smatch found;
    // The "1" demands exactly one argument, and group 1 is the folder the server made for its
    // page. The match refers to the text of arguments and does not copy it, so arguments has to
    // live as long as match is used.
    std::regex_match(*arguments, found, std::regex("1\n(" + runtime.Path() + "/dravik-serve-[^/]+)/open\\.html\n"));
    return found;
  }();
  ASSERT_FALSE(match.empty()) << *arguments;
  const std::string folder = match[1], page = folder + "/open.html";
  struct stat info{};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // Both modes count: 0700 lets no other user into the folder, and 0600 keeps the page itself
  // closed to them as well.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/?token=" + token;
  const std::string text = Testing::ReadWholeFile(page).value_or("");
  EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0; url=" + address + "\">"), std::string::npos) << text;
  // Where it leads, the panel lets the user in.
  EXPECT_EQ(Send(*port, NoAccess(Get("/?token=" + token))).Status, 200);
  EXPECT_EQ(server->Err(), "");
  EXPECT_EQ(server->Stop().ExitCode, 0);
  // Stop has waited for the end of the server, so the folder must be gone by now; stat fails when
  // it is.
  EXPECT_NE(stat(folder.c_str(), &info), 0) << "the page is removed with the server";
}

TEST(PanelServerArguments, OpenWithoutABrowserSaysSoInOneLineOfItsOwn) {
  TTempDir devices, programs;
  // Three lines of noise and exit code 3. The check below compares the whole error output with one
  // line, so what the started program prints must not show through, only its exit code.
  const std::string noise = "xdg-open: no method available for opening\\nline 2\\nline 3\\n";
  const std::string recorded = FakeXdgOpen(programs.Path(), noise, 3);
  TToolProcess server(devices.Path(), {"serve", "--simulate", "--open", "--listen", "127.0.0.1:0"},
                      programs.Path() + ":/usr/bin:/bin");
  ASSERT_TRUE(server.WaitPort()) << server.Err();
  ASSERT_TRUE(WaitForFile(recorded));
  const auto deadline = Clock::now() + 10s;
  while (server.Err().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.Err(),
            "dravik serve: --open: no browser was started (xdg-open exited with 3); open the address above yourself\n");
  EXPECT_EQ(server.Stop().ExitCode, 0);
}

// Another user of the machine (nobody) reaches loopback as well; without the token printed to
// the panel's owner it gets nothing: no page, so no session token, no state, no change.
TEST(PanelServerAccess, AnotherUserOfTheMachineGetsNothingOfThePanel) {
  // Changing to another user needs root. Elsewhere the test is skipped, not failed, and so it is
  // when setpriv or curl is not installed.
  if (getuid() != 0) GTEST_SKIP() << "needs root, to run a request as another user (nobody) with setpriv";
  for (const char* program : {"/usr/bin/setpriv", "/usr/bin/curl"})
    if (access(program, X_OK) != 0) GTEST_SKIP() << "needs " << program;
  TTempDir devices, programs, runtime;
  const std::string recorded = FakeXdgOpen(programs.Path());
  TToolProcess server(devices.Path(), {"serve", "--simulate", "--open", "--listen", "127.0.0.1:0"},
                      programs.Path() + ":/usr/bin:/bin", {"XDG_RUNTIME_DIR=" + runtime.Path()});
  const std::optional<int> port = server.WaitPort();
  ASSERT_TRUE(port) << server.Err();
  ASSERT_EQ(chmod(runtime.Path().c_str(), 0755), 0);  // so that only the page's own modes keep nobody out
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const auto asNobody = [](std::vector<std::string> command) {
    // Groups have to be dropped too: without --clear-groups the child would keep root's
    // supplementary groups and might read through them. The "--" ends setpriv's own options, so
    // those of curl are left to curl.
    std::vector<std::string> arguments{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return Testing::RunProgram("/usr/bin/setpriv", arguments, {"HOME=/"});
  };
  const std::string ao = R"({"card": 0, "channel": 9, "volts": 7.25})";
  struct TCase {
    const char* What;
    std::vector<std::string> Curl;
  };
  const std::vector<TCase> cases{
      {"the page", {base + "/"}},
      {"the state", {base + "/api/state"}},
      {"a guessed token in the address", {base + "/?token=" + std::string(32, '0')}},
      {"a change", {"-X", "POST", "-H", "X-Dravik-Token: " + std::string(32, '0'), "-H", "Origin: " + base, "-H",
                    "Content-Type: application/json", "--data", ao, base + "/api/ao"}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    // -q has to come first, where it makes curl ignore a configuration file. -w puts the status on
    // a line of its own behind the body, and the check reads it after the last line end. curl ends
    // with 0 on a 403 as well, so ExitCode only says that the request was answered.
    std::vector<std::string> curl{"/usr/bin/curl", "-q", "-s", "-S", "-w", "\n%{http_code}"};
    curl.insert(curl.end(), test.Curl.begin(), test.Curl.end());
    const Testing::TProgramRun run = asNobody(curl);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out.substr(run.Out.rfind('\n') + 1), "403") << run.Out;
    EXPECT_EQ(run.Out.find("dravik-token"), std::string::npos) << run.Out;
  }
  // Nor may it read the page --open wrote for the owner's browser.
  const std::optional<std::string> arguments = WaitForFile(recorded);
  ASSERT_TRUE(arguments);
  // The record is "1", a line end, the path and a line end. Leaving out the first two characters
  // and the last one gives the path: for "1\n/a/open.html\n", 15 characters long, that is 12
  // characters from index 2.
  const std::string page = arguments->substr(2, arguments->size() - 3);
  // The page must be there and readable for the owner first. Otherwise the failure of cat below
  // could just as well mean a missing file.
  ASSERT_TRUE(Testing::ReadWholeFile(page));
  const Testing::TProgramRun read = asNobody({"/bin/cat", page});
  EXPECT_NE(read.ExitCode, 0);
  EXPECT_EQ(read.Out, "");
  // The owner, with the printed address, gets in; nothing of nobody's reached the card.
  EXPECT_EQ(Send(*port, NoAccess(Get("/?token=" + AccessOf(*port)))).Status, 200);
  // The refused change asked for 7.25 V on channel 9, so a count of 0 shows that it stopped before
  // the card and not merely that its answer was a 403.
  EXPECT_EQ(State(*port)["Status"]["Cards"][0]["DACounts"][9], 0);
  EXPECT_EQ(server.Stop().ExitCode, 0);
}

// ---- the limits of every connection ---------------------------------------------------------

// Reads what the server sends until it closes the connection (or `timeout`); "" on nothing.
std::string ReadToClose(int fd, std::chrono::milliseconds timeout) {
  // Returns what came by then also when the timeout ends the wait, so a caller cannot tell from
  // the text alone whether the server closed the connection.
  std::string received;
  char buffer[4096];
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// Looks without taking: MSG_PEEK leaves the byte in the socket, so a 408 is still there for
// ReadToClose later, and MSG_DONTWAIT keeps a silent connection from blocking. A reset counts as
// closed, while having nothing to read does not.
bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n == 0) return true;
  if (n > 0) {
    // An answer (a 408) came before the end: the end follows it.
    pollfd wait{fd, POLLRDHUP, 0};
    return poll(&wait, 1, 0) > 0 && (wait.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

// A hundred connections that send a header line every two seconds and never end their head:
// each costs the panel no worker, one address may keep only some of them waiting, and none
// outlives the deadline of a head. The panel serves everyone else meanwhile.
TEST_F(PanelServer, HeadsSentSlowlyKeepNoOtherRequestOut) {
  constexpr int slowCount = 100;
  std::vector<Platform::Posix::TUniqueFd> slow;
  for (int i = 0; i < slowCount; ++i) {
    slow.push_back(Connect(FPort));
    ASSERT_TRUE(slow.back()) << i;
    ASSERT_TRUE(SendAll(slow.back().Get(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(FPort) + "\r\n"));
  }
  const auto started = Clock::now();
  std::atomic<bool> stop{false};
  // Keeps the connections busy from a second thread while this one counts and sends requests. The
  // result of SendAll is ignored, since connections that the server has closed fail here as
  // expected. Until the join below only EXPECT may be used: an ASSERT would return and destroy a
  // running thread, which ends the program.
  std::thread dribble([&] {
    for (int line = 0; !stop; ++line) {
      for (auto& connection : slow) SendAll(connection.Get(), "X-Slow-" + std::to_string(line) + ": 1\r\n");
      // The pause of 40 times 50 ms makes the two seconds between lines, cut into pieces so that
      // stop is noticed quickly and the join does not take two seconds.
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  // One address keeps at most 32 heads waiting: the oldest others are closed within a moment,
  // long before any deadline.
  const auto closedCount = [&] {
    int closed = 0;
    for (const auto& connection : slow) closed += ClosedByPeer(connection.Get()) ? 1 : 0;
    return closed;
  };
  while (closedCount() < slowCount - 32 && Clock::now() - started < 4s) std::this_thread::sleep_for(20ms);
  // More than 68 may be closed already, as a head can reach its deadline in the meantime, so this
  // is a lower limit.
  EXPECT_GE(closedCount(), slowCount - 32);
  // Five ordinary requests, of the same address, are answered meanwhile.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const TAnswer answer = Send(FPort, Get("/api/state"));
    EXPECT_EQ(answer.Status, 200);
  }
  // However often a line comes, the head's deadline ends each of them, with 408.
  while (closedCount() < slowCount && Clock::now() - started < 15s) std::this_thread::sleep_for(50ms);
  stop = true;
  dribble.join();
  EXPECT_EQ(closedCount(), slowCount);
  int timedOut = 0;
  for (const auto& connection : slow) {
    const std::string answer = ReadToClose(connection.Get(), 100ms);
    timedOut += answer.rfind("HTTP/1.1 408 ", 0) == 0 ? 1 : 0;
  }
  // Connections closed early to keep within the 32 need not bring an answer, so the number of 408
  // answers is not fixed; one is enough to show that the deadline gives its reason.
  EXPECT_GE(timedOut, 1);
  EXPECT_EQ(Send(FPort, Get("/api/status")).Status, 200);
}

// What the panel takes of a body: at most 64 KiB, whatever its encoding, and nothing at all
// before the access token is seen.
TEST_F(PanelServer, EveryBodyIsHeldToItsLimitWhateverItsEncoding) {
  const std::string port = std::to_string(FPort);
  // The part common to the cases, with the line of the access token kept apart so that two of them
  // can leave it out. The blank line that ends the head is missing here, and each case adds it
  // after headers of its own.
  const std::string head = "POST /api/ao HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Dravik-Token: " + FToken +
                           "\r\nContent-Type: application/json\r\n";
  const std::string access = "Authorization: Bearer " + AccessOf(FPort) + "\r\n";
  const auto chunked = [](const std::string& body, std::size_t size) {
    // Frames a body as chunks of at most size bytes, each with its length in hexadecimal. The
    // small body below is 39 bytes, so with size 10 it becomes chunks of a, a, a and 9, followed
    // by the empty chunk that ends the body.
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += size) {
      const std::string piece = body.substr(at, size);
      char length[16];
      std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
      framed += length + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
  };
  const std::string small = R"({"card": 0, "channel": 2, "volts": 1.5})";
  struct TCase {
    const char* What;
    std::string Sent;
    int Status;
  };
  const std::vector<TCase> cases{
      {"chunked, small", head + access + "Transfer-Encoding: chunked\r\n\r\n" + chunked(small, 10), 200},
      {"two requests at once on one connection",
       head + access + "Content-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small + head + access +
           "Content-Length: " + std::to_string(small.size()) + "\r\nConnection: close\r\n\r\n" + small,
       200},
      {"a declared length beyond the limit", head + access + "Content-Length: 1000000000\r\n\r\n", 413},
      {"without the access token, before its body", head + "Content-Length: 60000\r\n\r\n", 403},
      {"without the access token, waiting for 100 Continue",
       head + "Content-Length: 60000\r\nExpect: 100-continue\r\n\r\n", 403},
      {"compressed", head + access + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415},
      {"another transfer encoding", head + access + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"both lengths", head + access + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no length", head + access + "\r\n", 411},
      {"a GET with a body", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + access +
                                "Content-Length: 2\r\n\r\n{}",
       400},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    Platform::Posix::TUniqueFd connection = Connect(FPort);
    ASSERT_TRUE(SendAll(connection.Get(), test.Sent));
    const std::string answer = ReadToClose(connection.Get(), 10s);
    // "HTTP/1.1 " and three digits make 12 characters. Taken from the very beginning, this also
    // shows for the case with Expect that the first thing sent is the 403 and not a 100 Continue.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(test.Status)) << answer.substr(0, 300);
    if (test.Status != 200) {
      EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
    } else if (std::string(test.What).find("two") != std::string::npos) {
      // The search starts behind the first status line, so it can only find the second answer:
      // both requests went out in one piece, and the server must not lose the one it had already
      // received along with the first.
      EXPECT_NE(answer.find("HTTP/1.1 200 ", 12), std::string::npos) << "the second answer";
    }
  }

  // A chunked body that does not end: refused once it passes the limit, the connection closed
  // long before the 300 MB were sent, and the panel's memory never held them.
  Platform::Posix::TUniqueFd connection = Connect(FPort);
  ASSERT_TRUE(SendAll(connection.Get(), head + access + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string piece = chunked(std::string(64 * 1024, ' '), 64 * 1024);
  // The last five characters are the empty chunk "0\r\n\r\n", which would end the body. What
  // remains is one chunk of 64 KiB, 10000 in hexadecimal, so the first one just reaches the limit
  // and the second goes past it.
  const std::string framing = piece.substr(0, piece.size() - 5);  // without the last chunk
  std::size_t sent = 0;
  std::string answer;
  while (sent < (300u << 20)) {
    pollfd wait{connection.Get(), POLLOUT | POLLIN, 0};
    if (poll(&wait, 1, 5000) <= 0) break;
    // Something to read means that the server has answered or closed, so the sending stops here
    // and the answer is read below.
    if ((wait.revents & POLLIN) != 0) break;
    const ssize_t n = send(connection.Get(), framing.data(), framing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      if (errno == EAGAIN) continue;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  answer = ReadToClose(connection.Get(), 10s);
  // Far more than the 64 KiB the server accepts, because the kernel's buffers on both sides take
  // data that the server never reads. Against the 300 MiB offered it still shows that the
  // connection was ended early.
  EXPECT_LT(sent, 32u << 20);
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 413 ") << answer.substr(0, 300);
  EXPECT_NE(answer.find("64 KiB"), std::string::npos) << answer;
  // The first case's 1.5 V, nothing of the refused ones.
  const json state = State(FPort);
  EXPECT_EQ(state["Panel"]["Cards"][0]["AnalogOut"][2], 1.5);
}

// ---- serve --broker -------------------------------------------------------------------------

// The fleet's page and routes go through the same guard as the cards'; a write is refused,
// naming why, until everything it needs is there. No broker listens on port 1: the server
// keeps serving and says it is not connected.
TEST(FleetServer, KeepsThePanelsGuardAndRefusesWritesNamingWhy) {
  TTempDir devices;
  // Right in every field, so the cases that send it are refused for what is missing around it: the
  // session token, --allow-writes or the broker.
  const std::string write = R"({"group": "Lab", "node": "n1", "device": "card0", "metric": "DO/02", "value": true})";
  struct TCase {
    const char* Name;
    bool AllowWrites;
    std::string Body;
    bool WithToken;
    int Status;
    const char* Error;  // a part of the answer's error
  };
  // Together the cases fix an order of checks: without the session token the answer is 403
  // although no broker is connected, wrong fields give 400, and only a request right in all of
  // this gets the 409 for the missing connection.
  const TCase cases[] = {
      {"no session token", true, write, false, 403, "session token"},
      {"writes off", false, write, true, 403, "--allow-writes"},
      {"not a writable metric", true,
       R"({"group": "Lab", "node": "n1", "device": "card0", "metric": "AI/02", "value": 1.0})", true, 400,
       "cannot be written"},
      {"an analog output takes volts", true,
       R"({"group": "Lab", "node": "n1", "device": "card0", "metric": "AO/02", "value": true})", true, 400,
       "finite number"},
      {"an unknown field", true,
       R"({"group": "Lab", "node": "n1", "device": "card0", "metric": "DO/02", "value": true, "qos": 1})", true, 400,
       "unknown field 'qos'"},
      {"a missing field", true, R"({"group": "Lab", "node": "n1", "metric": "DO/02", "value": true})", true, 400,
       "'device' is missing"},
      {"no broker", true, write, true, 409, "no connection to the broker"},
  };
  // One server without --allow-writes and one with it, since the option is fixed at the start.
  // Each case runs only against the server it was written for.
  for (const bool allowWrites : {false, true}) {
    std::vector<std::string> arguments{"serve", "--listen", "127.0.0.1:0", "--broker", "mqtt://127.0.0.1:1"};
    if (allowWrites) arguments.push_back("--allow-writes");
    TToolProcess server(devices.Path(), arguments);
    const std::optional<int> port = server.WaitPort();
    ASSERT_TRUE(port) << server.Err();
    const TAnswer page = Send(*port, Get("/"));
    EXPECT_NE(page.Body.find("KM2208 fleet"), std::string::npos);
    EXPECT_EQ(Send(*port, Get("/", "evil.example:" + std::to_string(*port))).Status, 403);
    const json state = State(*port);
    EXPECT_EQ(state["Fleet"]["Connected"], false);
    EXPECT_EQ(state["Fleet"]["AllowWrites"], allowWrites);
    EXPECT_TRUE(state["Nodes"].empty());
    const std::string token = SessionToken(*port);
    for (const TCase& test : cases) {
      if (test.AllowWrites != allowWrites) continue;
      SCOPED_TRACE(test.Name);
      const TAnswer answer = Post(*port, "/api/write", test.Body, test.WithToken ? token : "");
      EXPECT_EQ(answer.Status, test.Status) << answer.Body;
      EXPECT_NE(answer.Json()["error"].get<std::string>().find(test.Error), std::string::npos) << answer.Body;
    }
    EXPECT_EQ(server.Stop().ExitCode, 0);
    // Read after Stop, when the server has ended and its error output is complete. The failed
    // connection is reported there with the broker's address and does not change the exit code of
    // 0.
    EXPECT_NE(server.Err().find("no broker at mqtt://127.0.0.1:1"), std::string::npos) << server.Err();
  }
}

// Each case has to end by itself with exit code 2, before a server is up: a wrong scheme, two
// options that exclude each other, a host id with a slash in it, and an option that means nothing
// without --broker. The message must name the cause.
TEST(FleetServer, BadBrokerArgumentsAreNamedWithExitCode2) {
  TTempDir devices;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--broker", "http://x"}, "expected mqtt://HOST[:PORT]"},
      {{"--broker", "mqtt://localhost", "--simulate"}, "--simulate and --broker"},
      {{"--broker", "mqtt://localhost", "--host-id", "a/b"}, "--host-id \"a/b\" may hold only"},
      {{"--allow-writes"}, "need --broker"},
  };
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> arguments{"serve", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    TToolProcess server(devices.Path(), arguments);
    EXPECT_EQ(server.Wait().ExitCode, 2);
    EXPECT_NE(server.Err().find(message), std::string::npos) << server.Err();
  }
}

}  // namespace
