// PipeClientWin32_test.cpp - the daemon's pipe client against a daemon of this process.
// That daemon goes away, answers too late or breaks the messages' rules.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel/DriverWire.h"
#include "platform/channel/PipeClientWin32.h"
#include "platform/channel/DevicesWin32.h"

namespace {

namespace Wire = Platform::Wire;
using Platform::Win32::TPipeConnection;

// One message from the client, or nothing when the connection ended.
std::optional<Wire::TRequest> ReadRequest(HANDLE pipe) {
  // The spare byte keeps an oversized message from being cut to a size that looks right: it shows
  // up either as a count above MessageSize or as a failed read.
  unsigned char bytes[Wire::MessageSize + 1];
  DWORD got = 0;
  if (!::ReadFile(pipe, bytes, sizeof bytes, &got, nullptr)) return std::nullopt;
  Wire::TRequest request;
  // A message that does not decode is treated like a closed pipe, so the scripts' read loops end
  // in both cases and the connection is closed.
  if (Wire::DecodeRequest(bytes, got, request) != Wire::TResult::Ok) return std::nullopt;
  return request;
}

bool Send(HANDLE pipe, const void* bytes, DWORD size) {
  // The pipe is in message mode, so one write is one message for the client; a reply split over
  // two calls would arrive as two messages.
  DWORD written = 0;
  return ::WriteFile(pipe, bytes, size, &written, nullptr) && written == size;
}

// Sets just the sequence and the status and leaves the rest of TReply at its defaults. The
// sequence has to be the request's own, since the client refuses a reply that carries another.
bool Reply(HANDLE pipe, std::uint32_t sequence, std::uint32_t status) {
  Wire::TReply reply;
  reply.Sequence = sequence;
  reply.Status = status;
  const Wire::TMessage message = Wire::EncodeReply(reply);
  return Send(pipe, message.data(), static_cast<DWORD>(message.size()));
}

// A daemon of this process on a pipe of its own: each connection is greeted, then played by
// `script` (its number, from 1) on a thread of its own, and closed when the script returns.
class TFakeDaemon {
public:
  using TScript = std::function<void(HANDLE pipe, int connection)>;

  // The process id keeps test programs running side by side apart, and the counter does the same
  // for the daemons within one program, so a client cannot reach the pipe of another test.
  explicit TFakeDaemon(TScript script)
      : FName("\\\\.\\pipe\\km-pipe-client-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(++Instances)),
        FScript(std::move(script)) {
    // Started in the body rather than in the initializer list, because Listen uses members
    // declared after FScript, which must be constructed before the thread runs.
    FListener = std::thread([this] { Listen(); });
    // Ready once an instance of the pipe waits for a client.
    for (int wait = 0; wait < 500 && !::WaitNamedPipeA(FName.c_str(), 10); ++wait) {
    }
  }
  // The flag has to be set before the wake-up connection is made: the listener blocks in
  // ConnectNamedPipe and looks at FStopping once a client arrives. The joins then wait for the
  // scripts, so a test must close its client first, or a script still reading would hold up the
  // destructor.
  ~TFakeDaemon() {
    FStopping = true;
    HANDLE wake = ::CreateFileA(FName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (wake != INVALID_HANDLE_VALUE) ::CloseHandle(wake);
    // The listener goes first because it appends to FConnections; once it has ended, the vector
    // can be walked without a lock.
    FListener.join();
    for (std::thread& connection : FConnections) connection.join();
  }

  const std::string& Name() const { return FName; }
  int Connections() const { return FCount; }

private:
  void Listen() {
    while (!FStopping) {
      // Message type and message read mode keep the boundaries between writes, on which
      // ReadRequest relies when it takes one read for one request.
      HANDLE pipe = ::CreateNamedPipeA(FName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 256, 256, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return;
      // A client may connect between the creation of the pipe and this call. ConnectNamedPipe then
      // returns zero with ERROR_PIPE_CONNECTED, which is a connection all the same.
      const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      // The destructor's wake-up connection ends here: it is neither counted nor greeted, and the
      // loop condition then stops the listener.
      if (!connected || FStopping) {
        ::CloseHandle(pipe);
        continue;
      }
      const int number = ++FCount;
      // The handle and the number are captured by value, as both are locals of this loop pass. The
      // new thread owns the handle from here and closes it.
      FConnections.emplace_back([this, pipe, number] {
        Wire::TReply hello;
        hello.Kind = Wire::TKind::Hello;
        hello.Status = ::GetCurrentProcessId();
        const Wire::TMessage message = Wire::EncodeReply(hello);
        // If the greeting cannot be sent, the script is skipped but the pipe is still closed. The
        // flush comes before the disconnect because disconnecting discards whatever the client has
        // not read yet.
        if (Send(pipe, message.data(), static_cast<DWORD>(message.size()))) FScript(pipe, number);
        ::FlushFileBuffers(pipe);
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
      });
    }
  }

  static inline std::atomic<int> Instances{0};
  const std::string FName;
  const TScript FScript;
  std::atomic<bool> FStopping{false};
  // Atomic because the listener increments it while the test thread reads it through
  // Connections().
  std::atomic<int> FCount{0};
  std::thread FListener;
  std::vector<std::thread> FConnections;  // touched by the listener alone until it is joined
};

// Reports a failure with ADD_FAILURE and returns null, because gtest's ASSERT macros work only in
// functions returning void. Callers therefore check for null before going on.
std::unique_ptr<TPipeConnection> Open(const TFakeDaemon& daemon) {
  const auto sid = Platform::Win32::UserSid();
  if (!sid) {
    ADD_FAILURE() << sid.Error().Describe();
    return nullptr;
  }
  auto connection = TPipeConnection::Open(daemon.Name(), *sid, "pipe-client-test");
  if (!connection) {
    ADD_FAILURE() << connection.Error().Describe();
    return nullptr;
  }
  return std::move(*connection);
}

// Every connection after the first answers each request with status 22.
void AnswerWith22(HANDLE pipe) {
  // Ends when the client closes its side, since ReadRequest then returns nothing.
  while (const auto request = ReadRequest(pipe))
    if (!Reply(pipe, request->Sequence, 22)) return;
}

// The scripts here do not look at the control code; they answer by sequence alone.
constexpr std::uint32_t DriverUpdate = 4;

// The status tells which connection answered: 11 comes from the first, 22 from any later one.
TEST(PipeClient, TheFirstRequestToADaemonThatReplacedTheOneGoneIsSentAgainAndAnswered) {
  HANDLE gone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  TFakeDaemon daemon([gone](HANDLE pipe, int connection) {
    if (connection > 1) return AnswerWith22(pipe);
    if (const auto request = ReadRequest(pipe)) Reply(pipe, request->Sequence, 11);
    ::SetEvent(gone);  // the first daemon goes away after one answer; the next one serves the name
  });
  auto connection = Open(daemon);
  ASSERT_NE(connection, nullptr);
  auto first = connection->Control(DriverUpdate, 0, 0);
  ASSERT_TRUE(first) << first.Error().Describe();
  EXPECT_EQ(first->Status, 11u);
  ASSERT_EQ(::WaitForSingleObject(gone, 5000), WAIT_OBJECT_0);
  // The event is set before the daemon's thread has disconnected the pipe, so the test polls, for
  // about two seconds at most, until the client itself sees the end.
  for (int wait = 0; wait < 200 && !connection->Closed(); ++wait) ::Sleep(10);
  auto next = connection->Control(DriverUpdate, 0, 0);
  ASSERT_TRUE(next) << "the first request after the daemon was replaced failed: " << next.Error().Describe();
  EXPECT_EQ(next->Status, 22u);
  EXPECT_EQ(daemon.Connections(), 2);
  // Closing the client ends the loop in AnswerWith22, which the daemon's destructor waits for.
  connection.reset();
  ::CloseHandle(gone);
}

TEST(PipeClient, AReplyOutOfTheRulesFailsItsRequestAndTheNextGoesOnAFreshConnection) {
  struct TCase {
    const char* Name;
    std::function<void(HANDLE, const Wire::TRequest&)> Answer;
  };
  const auto encoded = [](Wire::TReply reply) { return Wire::EncodeReply(reply); };
  const TCase cases[] = {
      {"another request's sequence",
       [&](HANDLE pipe, const Wire::TRequest& request) { Reply(pipe, request.Sequence + 1, 11); }},
      {"a hello instead of a reply",
       [&](HANDLE pipe, const Wire::TRequest&) {
         const auto message = encoded(Wire::TReply{Wire::TKind::Hello, 0, Wire::TResult::Ok, 11, 0, 0, 0});
         Send(pipe, message.data(), static_cast<DWORD>(message.size()));
       }},
      {"an error result",
       [&](HANDLE pipe, const Wire::TRequest& request) {
         const auto message = encoded(Wire::TReply{Wire::TKind::Reply, request.Sequence, Wire::TResult::BadSize, 11, 0, 0, 0});
         Send(pipe, message.data(), static_cast<DWORD>(message.size()));
       }},
      {"unknown flags",
       [&](HANDLE pipe, const Wire::TRequest& request) {
         const auto message = encoded(Wire::TReply{Wire::TKind::Reply, request.Sequence, Wire::TResult::Ok, 11, 0, 0, 4});
         Send(pipe, message.data(), static_cast<DWORD>(message.size()));
       }},
      {"a message longer than any reply",
       [&](HANDLE pipe, const Wire::TRequest& request) {
         // The front of the message is a valid reply with the right sequence, padded with zeros to
         // 64 bytes, so the length alone is what the client can object to.
         std::vector<unsigned char> longer(64, 0);
         const auto message = encoded(Wire::TReply{Wire::TKind::Reply, request.Sequence, Wire::TResult::Ok, 11, 0, 0, 0});
         std::copy(message.begin(), message.end(), longer.begin());
         Send(pipe, longer.data(), static_cast<DWORD>(longer.size()));
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDaemon daemon([&c](HANDLE pipe, int connection) {
      if (connection > 1) return AnswerWith22(pipe);
      // The first connection breaks the rules once, then would answer properly: it must not
      // be asked again.
      if (const auto request = ReadRequest(pipe)) c.Answer(pipe, *request);
      while (const auto request = ReadRequest(pipe)) Reply(pipe, request->Sequence, 11);
    });
    auto connection = Open(daemon);
    ASSERT_NE(connection, nullptr);
    const auto broken = connection->Control(DriverUpdate, 0, 0);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.Error().Kind, Platform::TErrorKind::Protocol) << broken.Error().Describe();
    // Status 11 here would mean that the old connection was used again, because its script goes on
    // answering properly after the broken message.
    const auto next = connection->Control(DriverUpdate, 0, 0);
    ASSERT_TRUE(next) << next.Error().Describe();
    EXPECT_EQ(next->Status, 22u) << "the next request went to the connection that broke the rules";
    EXPECT_EQ(daemon.Connections(), 2);
    connection.reset();
  }
}

TEST(PipeClient, AReplyTooLateFailsItsRequestAndIsNeverTakenForTheNextOnesReply) {
  HANDLE late = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  TFakeDaemon daemon([late](HANDLE pipe, int connection) {
    if (connection > 1) return AnswerWith22(pipe);
    const auto request = ReadRequest(pipe);
    if (!request) return;
    ::Sleep(TPipeConnection::TimeoutMilliseconds + 500);
    // The result is ignored: the client may have dropped the pipe by now, and the event must be
    // set either way so that the test can go on.
    Reply(pipe, request->Sequence, 11);  // after the client gave up on it
    ::SetEvent(late);
    while (const auto next = ReadRequest(pipe)) Reply(pipe, next->Sequence, 11);
  });
  auto connection = Open(daemon);
  ASSERT_NE(connection, nullptr);
  const auto timedOut = connection->Control(DriverUpdate, 0, 0);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.Error().Kind, Platform::TErrorKind::Timeout) << timedOut.Error().Describe();
  // Waiting here makes sure that the late reply has been attempted before the next request goes
  // out; otherwise the test could pass without the two ever competing.
  ASSERT_EQ(::WaitForSingleObject(late, 5000), WAIT_OBJECT_0);  // the late reply waits on the old pipe
  const auto next = connection->Control(DriverUpdate, 0, 0);
  ASSERT_TRUE(next) << next.Error().Describe();
  EXPECT_EQ(next->Status, 22u) << "the old request's late reply was taken for the new one's";
  EXPECT_EQ(daemon.Connections(), 2);
  connection.reset();
  ::CloseHandle(late);
}

}  // namespace
