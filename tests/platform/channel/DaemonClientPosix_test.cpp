// DaemonClientPosix_test.cpp - the POSIX stand-in's device operations against a fake daemon.
// The daemon is scripted: every bad reply fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "BlockAccess.h"
#include "DaemonHarness.h"
#include "platform/channel/SocketMessagesPosix.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DriverWire.h"
#include "platform/channel/DevicesPosix.h"

namespace {

namespace Wire = Platform::Wire;
using Testing::TTempDir;

// In the tests below, opening this name is expected to reach the socket DRAVIK.VXD in the device
// directory, and opening Second the socket DRAVIK: the part after the device prefix is the
// socket's file name.
const char* const First = "\\\\.\\DRAVIK.VXD";
const char* const Second = "\\\\.\\DRAVIK";

using Platform::Posix::TUniqueFd;

// A memory file holding a block with the given signature; sealed unless told otherwise.
TUniqueFd BlockFile(std::uint16_t signature, bool sealed = true, off_t size = 4096) {
  // MFD_ALLOW_SEALING has to be given here. A memory file made without it refuses later seals, and
  // the files meant to be sealed would then look like the unsealed one of the bad cases.
  TUniqueFd file(memfd_create("test-block", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // A new memory file is empty. It gets its size before it is mapped, since touching a page past
  // the end raises SIGBUS, and before F_SEAL_GROW, which would forbid the growth.
  if (ftruncate(file.Get(), size) != 0) return TUniqueFd();
  void* map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
  // The signature tells a test which file the client has mapped: 9999 for a first block, 2222 or
  // 3333 for one that takes its place.
  Rtd::Signature(static_cast<TRTDBlock*>(map)).Store(signature);
  munmap(map, static_cast<std::size_t>(size));
  // Only the size is sealed, so the pages under a mapping cannot vanish; the content stays
  // writable through shared mappings.
  if (sealed) fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
  return file;
}

// Sends the bytes as they are, so that a test can send what EncodeReply does not make, such as 31
// or 33 bytes. With -1 for passFd no file goes along.
bool SendRaw(int fd, const void* bytes, std::size_t size, int passFd = -1) {
  return Platform::Posix::SendWithDescriptor(fd, bytes, size, passFd);
}

bool SendReply(int fd, const Wire::TReply& reply, int passFd = -1) {
  const Wire::TMessage m = Wire::EncodeReply(reply);
  return SendRaw(fd, m.data(), m.size(), passFd);
}

// The well-formed reply that the tests start from. It repeats the request's sequence, and its 4096
// is the default size of BlockFile. `attached` sets only the flag; the file is passed separately
// to SendReply, so a test can make the two disagree.
Wire::TReply Ok(const Wire::TRequest& request, std::uint32_t status, std::uint32_t generation, bool attached) {
  return Wire::TReply{Wire::TKind::Reply, request.Sequence, Wire::TResult::Ok, status, generation, 4096,
                      attached ? Wire::FlagBlockAttached : 0u};
}

// One connection's worth of a daemon, on a thread: greets with `hello` and answers each
// request with `answer` (false: close the connection).
using TAnswer = std::function<bool(int fd, const Wire::TRequest& request)>;

// Serves its clients one after the other: a second one is accepted only when the first connection
// has ended. The answer runs on the daemon's thread, so whatever it changes and the test reads
// must be atomic, and must be declared before the daemon to outlive the thread.
class TFakeDaemon {
public:
  TFakeDaemon(const std::string& directory, const char* name, TAnswer answer, Wire::TMessage hello = HelloMessage())
      : FAnswer(std::move(answer)), FHello(hello) {
    FPath = directory + "/" + name;
    // Listening starts in the constructor and not on the thread, so a test can open the device as
    // soon as the daemon is constructed.
    auto listening = Platform::Posix::ListenSeqPacket(FPath, 8);
    if (listening)
      FListen = std::move(listening.Value());
    else
      ADD_FAILURE() << listening.Error().Describe();
    FThread = std::thread([this] { Serve(); });
  }
  ~TFakeDaemon() {
    // The thread is stopped and joined before its listening socket is closed. It looks at the flag
    // between polls of 20 ms, so the join is short unless an answer is still running. Unlinking
    // the path leaves the name free for the next daemon, which the tests that loop over cases put
    // at the same place.
    FStop = true;
    FThread.join();
    FListen.Reset();
    unlink(FPath.c_str());
  }
  static Wire::TMessage HelloMessage() {
    return Wire::EncodeReply(Wire::TReply{Wire::TKind::Hello, 0, Wire::TResult::Ok, 1, 0, 0, 0});
  }
  int Connections() const { return FConnections; }

private:
  void Serve() {
    while (!FStop) {
      pollfd entry{FListen.Get(), POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      const TUniqueFd client(accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // Counted before the greeting is sent, so a client that has read its greeting is already in
      // Connections().
      ++FConnections;
      SendRaw(client.Get(), FHello.data(), FHello.size());
      // The loop ends when the answer returns false, when the client hangs up, when a request
      // cannot be decoded, or at the stop. Leaving it destroys `client`, which closes the
      // connection on the other side as well.
      for (bool open = true; open && !FStop;) {
        pollfd waiting{client.Get(), POLLIN, 0};
        if (poll(&waiting, 1, 20) <= 0) continue;
        unsigned char bytes[64];
        // On a SOCK_SEQPACKET socket one recv takes one whole message, so no pieces have to be
        // joined. 0 means that the client has closed.
        const ssize_t size = recv(client.Get(), bytes, sizeof bytes, 0);
        if (size <= 0) break;
        Wire::TRequest request;
        if (Wire::DecodeRequest(bytes, static_cast<std::size_t>(size), request) != Wire::TResult::Ok) break;
        open = FAnswer(client.Get(), request);
      }
    }
  }

  std::string FPath;
  TAnswer FAnswer;
  Wire::TMessage FHello;
  TUniqueFd FListen;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::thread FThread;
};

// A listening socket that greets one client, for a daemon in a child process.
class TFakeListener {
public:
  explicit TFakeListener(const std::string& path) : FPath(path) {
    // A failure is kept for Listening() to tell and not raised as a test failure: in a forked
    // child gtest would record it only in the child's own copy of the results.
    if (auto listening = Platform::Posix::ListenSeqPacket(path, 8)) FListen = std::move(listening.Value());
  }
  ~TFakeListener() {
    if (FListen) unlink(FPath.c_str());
  }
  bool Listening() const { return FListen.IsValid(); }
  // Accepts one client within the timeout and greets it; true when one came.
  bool GreetOne(std::chrono::milliseconds timeout) {
    pollfd entry{FListen.Get(), POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as no client.
    if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
    const TUniqueFd client(accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return false;
    const Wire::TMessage hello = TFakeDaemon::HelloMessage();
    SendRaw(client.Get(), hello.data(), hello.size());
    pollfd waiting{client.Get(), POLLIN, 0};
    // The result does not matter: poll also wakes on a hang-up, and after a second without one the
    // connection is closed anyway.
    poll(&waiting, 1, 1000);  // until the client has looked at it and gone
    return true;
  }

private:
  std::string FPath;
  TUniqueFd FListen;
};

// Gives each test a device directory of its own, named to the library through DRAVIK_DEVICE_DIR.
// The environment belongs to the whole process, so a test that sets DRAVIK_SIMULATE clears it
// again right after the open it is meant for.
class DaemonClient : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("DRAVIK_DEVICE_DIR", Dir.Path().c_str(), 1);
    // A value left over from the calling shell would allow the in-process driver in tests that are
    // about the daemon alone.
    unsetenv("DRAVIK_SIMULATE");
  }
  void TearDown() override { unsetenv("DRAVIK_DEVICE_DIR"); }

  const Platform::TDeviceOps& Ops() { return Platform::SystemDeviceOps(); }
  // The newest open is the last in the list; with none recorded yet, a default record is returned
  // instead of reading past an empty list.
  static Platform::Posix::TDeviceOpen LastOpen() {
    const auto opens = Platform::Posix::RecentDeviceOpens();
    return opens.empty() ? Platform::Posix::TDeviceOpen{} : opens.back();
  }
  std::string Socket(const char* name = "DRAVIK.VXD") const { return Dir.Path() + "/" + name; }

  struct TOutcome {
    bool Answered;
    std::uint32_t Status, Address;
  };
  // Makes one request and splits the 132-byte output: bytes 0 to 3 are the status, 4 to 7 the
  // block's address, and the rest must be zero. The buffer starts cleared, so a request that fails
  // without writing reads as status 0 and address 0.
  TOutcome Control(Platform::THandle handle, std::uint32_t code, std::uint32_t argument = 0) {
    unsigned char in[8] = {static_cast<unsigned char>(argument)};
    unsigned char out[132] = {};
    std::uint32_t returned = 0;
    const bool answered = Ops().DeviceIoControl(handle, code, in, 8, out, 132, &returned);
    std::uint32_t status, address;
    std::memcpy(&status, out, 4);
    std::memcpy(&address, out + 4, 4);
    for (int i = 8; i < 132; ++i) EXPECT_EQ(out[i], 0) << "reply byte " << i;
    return {answered, status, address};
  }

  TTempDir Dir;
};

TEST_F(DaemonClient, AGoodReplyMapsTheBlockBelow4GiB) {
  TFakeDaemon daemon(Dir.Path(), "DRAVIK.VXD", [](int fd, const Wire::TRequest& r) {
    // The first request holds generation 0, which differs from 1, so the reply is flagged and
    // carries the file. The second holds 1 and gets neither. The daemon may close its own
    // descriptor after sending, since the message carries a reference of its own.
    const TUniqueFd block = BlockFile(9999);
    return SendReply(fd, Ok(r, 7, 1, r.HeldGeneration != 1), r.HeldGeneration != 1 ? block.Get() : -1);
  });
  const Platform::THandle handle = Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u);
  ASSERT_NE(handle, Platform::InvalidHandle);
  const Platform::Posix::TDeviceOpen opened = LastOpen();
  EXPECT_EQ(opened.Route, Platform::Posix::TDeviceRoute::Daemon);
  EXPECT_EQ(opened.Path, Socket());
  EXPECT_EQ(opened.Handle, handle);
  EXPECT_FALSE(opened.Error.has_value());
  const TOutcome first = Control(handle, 1);
  EXPECT_TRUE(first.Answered);
  EXPECT_EQ(first.Status, 7u);
  ASSERT_NE(first.Address, 0u);
  // The address comes back in a 32-bit field, so it can be turned into a pointer only because the
  // block is mapped below 4 GiB.
  auto* block = reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(first.Address));
  EXPECT_EQ(Rtd::Signature(block).Load(), 9999);
  // The second reply names the generation already held and carries no file.
  const TOutcome second = Control(handle, 4);
  EXPECT_TRUE(second.Answered);
  EXPECT_EQ(second.Address, first.Address);
  EXPECT_TRUE(Ops().CloseHandle(handle));
}

// The scripted replies carry status 1, so a bad one that was taken after all would show as a
// status other than the expected 0.
TEST_F(DaemonClient, BadRepliesReadAsFailedRequests) {
  struct TCase {
    const char* Name;
    TAnswer Answer;
  };
  // `block` is a temporary of the caller that lives until this call has returned, so the file is
  // still open while it is sent.
  const auto withBlock = [](int fd, const Wire::TReply& reply, const TUniqueFd& block) {
    return SendReply(fd, reply, block.Get());
  };
  const TCase cases[] = {
      {"31 bytes",
       [](int fd, const Wire::TRequest& r) {
         const Wire::TMessage m = Wire::EncodeReply(Ok(r, 1, 0, false));
         // One byte short of a whole message of 32.
         return SendRaw(fd, m.data(), 31);
       }},
      {"33 bytes",
       [](int fd, const Wire::TRequest& r) {
         unsigned char bytes[33] = {};
         const Wire::TMessage m = Wire::EncodeReply(Ok(r, 1, 0, false));
         // The first 32 bytes are a good reply and only the length is wrong, so a client that read
         // just 32 bytes without looking at the length would accept it.
         std::memcpy(bytes, m.data(), 32);
         return SendRaw(fd, bytes, 33);
       }},
      {"bad magic",
       [](int fd, const Wire::TRequest& r) {
         Wire::TMessage m = Wire::EncodeReply(Ok(r, 1, 0, false));
         m[0] = 'X';
         return SendRaw(fd, m.data(), m.size());
       }},
      {"version 2",
       [](int fd, const Wire::TRequest& r) {
         Wire::TMessage m = Wire::EncodeReply(Ok(r, 1, 0, false));
         // Byte 4 holds the version; the rest of the message stays valid.
         m[4] = 2;
         return SendRaw(fd, m.data(), m.size());
       }},
      {"a hello instead of a reply",
       [](int fd, const Wire::TRequest&) { return SendRaw(fd, TFakeDaemon::HelloMessage().data(), 32); }},
      {"another request's sequence",
       [](int fd, const Wire::TRequest& r) {
         Wire::TReply reply = Ok(r, 1, 0, false);
         // A sequence ahead of the request's. One that lies behind it is a different case:
         // ALateReplyToAnEarlierRequestIsSkipped expects the client to pass over it and read on.
         reply.Sequence += 5;
         return SendReply(fd, reply);
       }},
      {"an error result",
       [](int fd, const Wire::TRequest& r) {
         Wire::TReply reply = Ok(r, 1, 0, false);
         reply.Result = Wire::TResult::UnknownCode;
         return SendReply(fd, reply);
       }},
      {"unknown flags",
       [](int fd, const Wire::TRequest& r) {
         Wire::TReply reply = Ok(r, 1, 0, false);
         reply.Flags = 2;
         return SendReply(fd, reply);
       }},
      {"block flagged but no file", [](int fd, const Wire::TRequest& r) { return SendReply(fd, Ok(r, 1, 1, true)); }},
      {"a file that is not flagged",
       [&](int fd, const Wire::TRequest& r) { return withBlock(fd, Ok(r, 1, 1, false), BlockFile(9999)); }},
      {"a generation never given",
       [](int fd, const Wire::TRequest& r) { return SendReply(fd, Ok(r, 1, 1, false)); }},
      {"an unsealed file",
       [&](int fd, const Wire::TRequest& r) { return withBlock(fd, Ok(r, 1, 1, true), BlockFile(9999, false)); }},
      {"a block size below one block",
       [&](int fd, const Wire::TRequest& r) {
         Wire::TReply reply = Ok(r, 1, 1, true);
         reply.BlockSize = 1000;
         return withBlock(fd, reply, BlockFile(9999));
       }},
      {"a block size beyond the file",
       [&](int fd, const Wire::TRequest& r) {
         Wire::TReply reply = Ok(r, 1, 1, true);
         // Twice the 4096 bytes that the file has. If this were mapped as claimed, reading the
         // second half would raise SIGBUS.
         reply.BlockSize = 8192;
         return withBlock(fd, reply, BlockFile(9999));
       }},
      {"a pipe instead of a memory file",
       [](int fd, const Wire::TRequest& r) {
         // Flag, generation and size are all in order here, so only the kind of the descriptor can
         // give the reply away. Both ends are closed again on return.
         int pipeFds[2];
         if (pipe(pipeFds) != 0) return false;
         const TUniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
         return SendReply(fd, Ok(r, 1, 1, true), readEnd.Get());
       }},
      {"the daemon closes", [](int, const Wire::TRequest&) { return false; }},
      {"the daemon says nothing", [](int, const Wire::TRequest&) { return true; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDaemon daemon(Dir.Path(), "DRAVIK.VXD", c.Answer);
    const Platform::THandle handle = Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u);
    // The greeting is good in all these cases, so the open must succeed and only the request may
    // fail.
    ASSERT_NE(handle, Platform::InvalidHandle);
    // For the daemon that says nothing the connection stays open, so this call returns only if the
    // client stops waiting by itself.
    const TOutcome outcome = Control(handle, 1);
    EXPECT_FALSE(outcome.Answered);
    EXPECT_EQ(outcome.Status, 0u);
    EXPECT_EQ(outcome.Address, 0u);
    Ops().CloseHandle(handle);
  }
}

TEST_F(DaemonClient, ALateReplyToAnEarlierRequestIsSkipped) {
  TFakeDaemon daemon(Dir.Path(), "DRAVIK.VXD", [](int fd, const Wire::TRequest& r) {
    // The first request hands over generation 1, so that the second holds a block and its true
    // reply needs no file.
    if (r.HeldGeneration == 0) {
      const TUniqueFd block = BlockFile(9999);
      return SendReply(fd, Ok(r, 1, 1, true), block.Get());
    }
    Wire::TReply stale = Ok(r, 99, 1, false);
    // The stale reply goes out first, with the sequence before the request's and status 99. The
    // true one follows with status 5, so the status shows which of them was taken.
    stale.Sequence = r.Sequence - 1;
    return SendReply(fd, stale) && SendReply(fd, Ok(r, 5, 1, false));
  });
  const Platform::THandle handle = Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u);
  ASSERT_TRUE(Control(handle, 1).Answered);
  const TOutcome outcome = Control(handle, 4);
  EXPECT_TRUE(outcome.Answered);
  EXPECT_EQ(outcome.Status, 5u);
  EXPECT_NE(outcome.Address, 0u);
  Ops().CloseHandle(handle);
}

TEST_F(DaemonClient, AMovedBlockIsMappedAtANewAddress) {
  // Declared before the daemon, whose destructor joins the thread that still uses it.
  std::atomic<int> request{0};
  TFakeDaemon daemon(Dir.Path(), "DRAVIK", [&](int fd, const Wire::TRequest& r) {
    const int n = ++request;
    // Generation 1, then 2 (moved, signature 2222), then 2 again without a file.
    const std::uint32_t generation = n == 1 ? 1 : 2;
    // The client holds generations 0, 1 and 2 in turn, against 1, 2 and 2 here, so a file goes
    // along with the first two replies and not with the third.
    const bool attach = r.HeldGeneration != generation;
    const TUniqueFd block = attach ? BlockFile(n == 1 ? 9999 : 2222) : TUniqueFd();
    return SendReply(fd, Ok(r, 1, generation, attach), block.Get());
  });
  const Platform::THandle handle = Ops().CreateFile(Second, 0x80000000u, 0, 0, 0x04000000u);
  ASSERT_NE(handle, Platform::InvalidHandle);
  const TOutcome first = Control(handle, 1);
  const TOutcome moved = Control(handle, 4);
  const TOutcome again = Control(handle, 4);
  ASSERT_NE(first.Address, 0u);
  ASSERT_NE(moved.Address, 0u);
  EXPECT_NE(moved.Address, first.Address);
  EXPECT_EQ(again.Address, moved.Address);
  EXPECT_EQ(Rtd::Signature(reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(moved.Address))).Load(), 2222);
  Ops().CloseHandle(handle);
}

// The daemon goes away under an open handle: the request then under way fails, and the next one
// connects afresh to the daemon serving the name (checking the directory again) and maps its block.
TEST_F(DaemonClient, AHandleWhoseDaemonWentAwayConnectsAgainOnTheNextRequest) {
  std::atomic<int> requests{0};
  TFakeDaemon daemon(Dir.Path(), "DRAVIK.VXD", [&](int fd, const Wire::TRequest& r) {
    if (++requests == 2) return false;  // closes in the middle of the second request
    // `requests` runs on across connections. Request 1 gets the 9999 block, request 2 is cut off,
    // and request 3, on the new connection, gets the 3333 block only if the client says again that
    // it holds generation 0. Request 4 holds 1 and gets no file.
    const TUniqueFd block = r.HeldGeneration == 0 ? BlockFile(requests == 1 ? 9999 : 3333) : TUniqueFd();
    return SendReply(fd, Ok(r, 1, 1, block.IsValid()), block.Get());
  });
  const Platform::THandle handle = Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u);
  ASSERT_NE(handle, Platform::InvalidHandle);
  const TOutcome first = Control(handle, 1);
  ASSERT_TRUE(first.Answered);
  const TOutcome lost = Control(handle, 4);
  EXPECT_FALSE(lost.Answered);
  EXPECT_EQ(lost.Address, 0u);

  // With the directory open to others, the request must fail before connecting: the count below is
  // still 1, although the daemon is listening all the time. Once the mode is back at 0700, the
  // same handle connects.
  chmod(Dir.Path().c_str(), 0755);
  EXPECT_FALSE(Control(handle, 4).Answered) << "a directory open to others is not trusted again";
  chmod(Dir.Path().c_str(), 0700);
  EXPECT_EQ(daemon.Connections(), 1);

  const TOutcome again = Control(handle, 4);
  EXPECT_TRUE(again.Answered);
  EXPECT_EQ(daemon.Connections(), 2);
  ASSERT_NE(again.Address, 0u);
  EXPECT_NE(again.Address, first.Address);
  EXPECT_EQ(Rtd::Signature(reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(again.Address))).Load(), 3333);
  EXPECT_TRUE(Control(handle, 4).Answered) << "and the new connection stays";
  EXPECT_EQ(daemon.Connections(), 2);
  Ops().CloseHandle(handle);
}

TEST_F(DaemonClient, OpeningAsksTheDaemonForItsGreeting) {
  struct TCase {
    const char* Name;
    Wire::TMessage Hello;
    bool Opens;
    Platform::TErrorKind Kind;  // of the record's error when it does not open
    const char* Says = "";      // in the record's error
  };
  Wire::TMessage badVersion = TFakeDaemon::HelloMessage();
  // Byte 4 is the version, so this greeting differs from the good one in nothing else.
  badVersion[4] = 9;
  const TCase cases[] = {
      {"hello", TFakeDaemon::HelloMessage(), true, {}},
      {"refused", Wire::EncodeReply(Wire::TReply{Wire::TKind::Refused, 0, Wire::TResult::Refused, 0, 0, 0, 0}), false,
       Platform::TErrorKind::Refused, "refused us (refused)"},
      {"full", Wire::EncodeReply(Wire::TReply{Wire::TKind::Refused, 0, Wire::TResult::Full, 1000, 0, 0, 0}), false,
       Platform::TErrorKind::Busy, "serves as many clients as it can (1000)"},
      {"a reply instead of hello", Wire::EncodeReply(Wire::TReply{}), false, Platform::TErrorKind::Protocol},
      {"a hello of another version", badVersion, false, Platform::TErrorKind::Protocol},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The answer is never needed, since no request is sent: the greeting alone decides whether the
    // open succeeds.
    TFakeDaemon daemon(Dir.Path(), "DRAVIK.VXD", [](int, const Wire::TRequest&) { return false; }, c.Hello);
    // Even with the in-process driver allowed: a daemon that is there but will not serve us
    // is not the same as no daemon.
    setenv("DRAVIK_SIMULATE", "1", 1);
    const Platform::THandle handle = Ops().CreateFile(First, 0x80000000u, 0, 0, 0);
    unsetenv("DRAVIK_SIMULATE");
    EXPECT_EQ(handle != Platform::InvalidHandle, c.Opens);
    if (handle != Platform::InvalidHandle) Ops().CloseHandle(handle);
    const Platform::Posix::TDeviceOpen opened = LastOpen();
    // The record names the socket whether the open succeeded or not.
    EXPECT_EQ(opened.Path, Socket());
    if (!c.Opens) {
      EXPECT_EQ(opened.Route, Platform::Posix::TDeviceRoute::DaemonRefused);
      ASSERT_TRUE(opened.Error.has_value());
      EXPECT_EQ(opened.Error->Kind, c.Kind);
      EXPECT_NE(opened.Error->Message.find(Socket()), std::string::npos) << opened.Error->Message;
      EXPECT_NE(opened.Error->Message.find(c.Says), std::string::npos) << opened.Error->Message;
    }
  }
}

TEST_F(DaemonClient, ADirectoryThatIsNotPrivateIsNotAsked) {
  TFakeDaemon daemon(Dir.Path(), "DRAVIK.VXD", [](int, const Wire::TRequest&) { return false; });
  // Changed only after the daemon is listening, so a connection would be possible. The count of 0
  // below then shows that the directory is checked before any attempt to connect.
  chmod(Dir.Path().c_str(), 0755);
  EXPECT_EQ(Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u), Platform::InvalidHandle);
  // Nor does the in-process driver stand in for it: the directory is there, and it is not ours
  // to trust; the cards a user sees must not change silently with its mode.
  setenv("DRAVIK_SIMULATE", "1", 1);
  EXPECT_EQ(Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u), Platform::InvalidHandle);
  unsetenv("DRAVIK_SIMULATE");
  chmod(Dir.Path().c_str(), 0700);
  EXPECT_EQ(daemon.Connections(), 0);
  // Said so, naming the directory and what is wrong with it.
  const Platform::Posix::TDeviceOpen refused = LastOpen();
  EXPECT_EQ(refused.Route, Platform::Posix::TDeviceRoute::DirectoryRefused);
  EXPECT_EQ(refused.Path, Dir.Path());
  ASSERT_TRUE(refused.Error.has_value());
  EXPECT_EQ(refused.Error->Kind, Platform::TErrorKind::Refused);
  EXPECT_NE(refused.Error->Message.find(Dir.Path() + " is refused: its mode is 0755, not 0700"), std::string::npos)
      << refused.Error->Message;
}

// A daemon of another user in our own directory: the library sees its credentials and refuses
// it, before any request and without falling back to the in-process driver.
TEST_F(DaemonClient, ADaemonOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  const uid_t other = nobody->pw_uid;
  const gid_t otherGroup = nobody->pw_gid;
  // The child writes one byte here once it listens; without that the parent could try the open
  // before the socket exists.
  int readyFds[2];
  ASSERT_EQ(pipe(readyFds), 0);
  TUniqueFd readyIn(readyFds[0]), readyOut(readyFds[1]);
  const std::string path = Dir.Path() + "/DRAVIK.VXD";
  // The daemon's side, as "nobody": its effective user is what the library sees of it; its
  // file-system user stays root, so that it can listen in our private directory.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    readyIn.Reset();
    // The group goes first, since after seteuid the process may no longer change it. The exit
    // codes name the step that failed: 10 the change of user, 11 listening, 12 the ready byte, 13
    // no client in time.
    if (setegid(otherGroup) != 0 || seteuid(other) != 0) _exit(10);
    // Has to follow seteuid, which sets the file-system user as well. It is still permitted
    // because the real and saved users remain root.
    setfsuid(0);
    // Listens only after the change of user, because the kernel shows a connecting client the
    // credentials that were in effect when the socket began to listen.
    TFakeListener listener(path);
    if (!listener.Listening()) _exit(11);
    const char go = 1;
    if (write(readyOut.Get(), &go, 1) != 1) _exit(12);
    // Greets every client, the way a daemon that does not check would; 0 when one came.
    const int accepted = listener.GreetOne(std::chrono::seconds(10));
    // _exit, since the child is a copy of the test program and must not run its exit handlers or
    // flush its buffered output a second time.
    _exit(accepted ? 0 : 13);
  }
  // With the parent's copy of the writing end closed, a child that dies early makes the read below
  // return 0 instead of blocking for ever.
  readyOut.Reset();
  char go = 0;
  ASSERT_EQ(read(readyIn.Get(), &go, 1), 1);
  setenv("DRAVIK_SIMULATE", "1", 1);
  const Platform::THandle handle = Ops().CreateFile(First, 0x80000000u, 0, 0, 0x04000000u);
  unsetenv("DRAVIK_SIMULATE");
  EXPECT_EQ(handle, Platform::InvalidHandle);
  if (handle != Platform::InvalidHandle) Ops().CloseHandle(handle);
  const Platform::Posix::TDeviceOpen refused = LastOpen();
  EXPECT_EQ(refused.Route, Platform::Posix::TDeviceRoute::DaemonRefused);
  ASSERT_TRUE(refused.Error.has_value());
  EXPECT_NE(refused.Error->Message.find("runs as uid " + std::to_string(other)), std::string::npos)
      << refused.Error->Message;
  // 20 seconds outlast the child's own limits, 10 for a client to come and 1 for it to leave.
  const Testing::TChildResult child = Testing::WaitChild(pid, std::chrono::seconds(20));
  // Exit code 0 means that the connection was really made, so the open failed because of who the
  // daemon is and not because none was found.
  EXPECT_TRUE(child.Exited && child.ExitCode == 0) << "the other user's daemon was reached: exit " << child.ExitCode;
}

}  // namespace
