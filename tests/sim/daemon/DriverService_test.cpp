// DriverService_test.cpp - the daemon's messages and request handling without sockets.
// Decoding, replies, errors, moves.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>

#include "BlockAccess.h"
#include "DriverService.h"
#include "MemoryBlockPosix.h"

namespace {

namespace Wire = Platform::Wire;
using Sim::TDriverService;

// A block host over plain pages; each move goes to the next page.
class TPageHost : public Sim::TBlockHost {
public:
  // The address is good only until the next successful Move, after which Block() returns another
  // page. A pointer kept from before still points at readable memory, but at the old copy.
  TRTDBlock* Block() override { return reinterpret_cast<TRTDBlock*>(FPages[FCurrent]); }
  std::uint32_t Generation() const override { return FGeneration; }
  std::uint32_t Size() const override { return 4096; }
  // A refused move returns before anything changes, so page and generation stay as they were. In a
  // successful one the copy runs while FCurrent still names the old page, so a callback that calls
  // Block() reads the source; advancing FCurrent first would make it copy the new page onto
  // itself.
  Platform::TStatus Move(const std::function<void(TRTDBlock* to)>& copy) override {
    if (FailMoves) return Platform::TError(Platform::TErrorKind::Resource, "no fresh memory");
    // The pages are used in a ring, 0, 1, 2, then 0 again. A page that comes round again is not
    // cleared, so from the third move on the copy lands on old contents.
    const int next = (FCurrent + 1) % 3;
    copy(reinterpret_cast<TRTDBlock*>(FPages[next]));
    FCurrent = next;
    ++FGeneration;
    return {};
  }
  bool FailMoves = false;

private:
  // Each element is exactly 4096 bytes long, so aligning the array puts every page on a 4096-byte
  // boundary, and Size() matches one page.
  alignas(4096) unsigned char FPages[3][4096] = {};
  int FCurrent = 0;
  // Starts at 1 so that a request holding generation 0, the default in Request(), differs from it
  // and counts as having no block yet.
  std::uint32_t FGeneration = 1;
};

// The second input word is always sent as 0. A caller that already has the block must pass its
// generation in held.
Wire::TMessage Request(std::uint32_t sequence, std::uint32_t code, std::uint32_t in0 = 0, std::uint32_t held = 0) {
  return Wire::EncodeRequest(Wire::TRequest{sequence, code, in0, 0, held});
}

// A reply that does not decode marks the test as failed but does not stop it: the caller goes on
// with a default reply, since ASSERT cannot be used in a function that returns a value.
Wire::TReply Decode(const Wire::TMessage& bytes) {
  const auto reply = Wire::DecodeReply(bytes.data(), bytes.size());
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(Wire::TReply{});
}

TEST(DriverWire, RequestLayoutIsLittleEndianAtFixedOffsets) {
  // The bytes within each of the two large words all differ, so a swapped order shows: 0x11223344
  // must be stored as 44 33 22 11.
  const Wire::TMessage m = Wire::EncodeRequest(Wire::TRequest{0x11223344u, 3, 1, 0xA0B0C0D0u, 7});
  const unsigned char expected[32] = {
      'D',  'R',  'V',  'K',  1,    0,    1,    0,     // magic, version 1, kind request
      0x44, 0x33, 0x22, 0x11, 3,    0,    0,    0,     // sequence, code 3
      1,    0,    0,    0,    0xD0, 0xC0, 0xB0, 0xA0,  // input words
      7,    0,    0,    0,    0,    0,    0,    0,     // held generation, reserved
  };
  EXPECT_EQ(std::memcmp(m.data(), expected, 32), 0);
  Wire::TRequest back;
  ASSERT_EQ(Wire::DecodeRequest(m.data(), m.size(), back), Wire::TResult::Ok);
  EXPECT_EQ(back.Sequence, 0x11223344u);
  EXPECT_EQ(back.In1, 0xA0B0C0D0u);
  EXPECT_EQ(back.HeldGeneration, 7u);
}

TEST(DriverWire, ReplyDecodingRefusesWhatIsNotAMessageFromADaemon) {
  // The valid message that each case spoils in one place. The offsets in the cases are those of
  // the version (4), the kind (6) and the result (12).
  const Wire::TMessage good = Wire::EncodeReply(Wire::TReply{Wire::TKind::Reply, 9, Wire::TResult::Ok, 1, 2, 4096, 1});
  struct TCase {
    const char* Name;
    std::size_t At;  // byte to change; 99: cut the message short
    unsigned char Value;
  } const cases[] = {
      {"short", 99, 0}, {"bad magic", 0, 'X'}, {"version 2", 4, 2}, {"kind request", 6, 1},
      {"kind 5", 6, 5}, {"result beyond the known ones", 12, 10},
  };
  // The unspoiled message has to decode first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Wire::DecodeReply(good.data(), good.size()).has_value());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Wire::TMessage bad = good;
    std::size_t size = bad.size();
    if (c.At == 99)
      size = 31;
    else
      bad[c.At] = c.Value;
    EXPECT_FALSE(Wire::DecodeReply(bad.data(), size).has_value());
  }
}

TEST(DriverService, AttachSendsTheBlockOnceAndThenOnlyItsGeneration) {
  TPageHost host;
  TDriverService service(host, Sim::TSimConfig{}, 1000);
  // No generation is given, so held is 0 while the host is at 1. That difference is what calls for
  // the block to be sent.
  const Wire::TMessage first = Request(1, 1);
  const Sim::TServiced attach = service.Handle(first.data(), first.size(), 2000);
  EXPECT_TRUE(attach.AttachBlock);
  const Wire::TReply reply = Decode(attach.Reply);
  EXPECT_EQ(reply.Kind, Wire::TKind::Reply);
  EXPECT_EQ(reply.Sequence, 1u);
  EXPECT_EQ(reply.Result, Wire::TResult::Ok);
  EXPECT_EQ(reply.Status, 1u);
  EXPECT_EQ(reply.Generation, 1u);
  EXPECT_EQ(reply.BlockSize, 4096u);
  EXPECT_EQ(reply.Flags, Wire::FlagBlockAttached);
  EXPECT_EQ(Rtd::Signature(host.Block()).Load(), 9999);

  // This request holds the generation from the first reply, so the block is not sent again and the
  // attach flag stays clear.
  const Wire::TMessage second = Request(2, 3, 1, reply.Generation);
  const Sim::TServiced enable = service.Handle(second.data(), second.size(), 3000);
  EXPECT_FALSE(enable.AttachBlock);
  EXPECT_EQ(Decode(enable.Reply).Flags, 0u);
  EXPECT_EQ(Rtd::State(host.Block()).Load(), 1);
}

TEST(DriverService, BadRequestsGetAnErrorReplyAndChangeNothing) {
  // The sequence is 0x55, in byte 8 of the message, so it can still be echoed when the last byte
  // is missing.
  const Wire::TMessage good = Request(0x55, 3, 1);
  struct TCase {
    const char* Name;
    std::vector<unsigned char> Bytes;
    Wire::TResult Result;
    std::uint32_t Sequence;  // echoed when it could be read
  };
  std::vector<TCase> cases = {
      {"empty", {}, Wire::TResult::BadSize, 0},
      {"one byte", {1}, Wire::TResult::BadSize, 0},
      {"31 bytes", std::vector<unsigned char>(good.begin(), good.end() - 1), Wire::TResult::BadSize, 0x55},
      {"33 bytes", {}, Wire::TResult::BadSize, 0x55},
      {"zeros", std::vector<unsigned char>(32, 0), Wire::TResult::BadMagic, 0},
  };
  // Fills in the "33 bytes" case by its index, so a case inserted before it in the list would move
  // the target.
  cases[3].Bytes.assign(good.begin(), good.end());
  cases[3].Bytes.push_back(0);
  // Copies the good request and alters one byte, so each case has a single flaw. At offset 13 this
  // is the second byte of the code: 3 becomes 0x103, which is refused only if the whole word is
  // compared and not just its low byte.
  const auto changed = [&](std::size_t at, unsigned char value) {
    std::vector<unsigned char> bytes(good.begin(), good.end());
    bytes[at] = value;
    return bytes;
  };
  cases.push_back({"version 2", changed(4, 2), Wire::TResult::BadVersion, 0x55});
  cases.push_back({"a reply sent as request", changed(6, 2), Wire::TResult::BadKind, 0x55});
  cases.push_back({"code 0", changed(12, 0), Wire::TResult::UnknownCode, 0x55});
  cases.push_back({"code 5", changed(12, 5), Wire::TResult::UnknownCode, 0x55});
  cases.push_back({"code 0x100 + 3", changed(13, 1), Wire::TResult::UnknownCode, 0x55});
  cases.push_back({"reserved word set", changed(31, 1), Wire::TResult::BadReserved, 0x55});

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPageHost host;
    TDriverService service(host, Sim::TSimConfig{}, 0);
    unsigned char before[sizeof(TRTDBlock)];
    // Taken after the service is constructed, so the comparison at the end covers only what Handle
    // writes.
    std::memcpy(before, host.Block(), sizeof before);
    const Sim::TServiced done = service.Handle(c.Bytes.data(), c.Bytes.size(), 0);
    EXPECT_EQ(done.Result, c.Result);
    EXPECT_FALSE(done.AttachBlock);
    const Wire::TReply reply = Decode(done.Reply);
    EXPECT_EQ(reply.Kind, Wire::TKind::Reply);
    EXPECT_EQ(reply.Result, c.Result);
    EXPECT_EQ(reply.Sequence, c.Sequence);
    EXPECT_EQ(reply.Status, 0u);
    EXPECT_EQ(reply.Generation, 0u);
    EXPECT_EQ(reply.Flags, 0u);
    EXPECT_EQ(std::memcmp(before, host.Block(), sizeof before), 0);
  }
}

TEST(DriverService, MovingBlockGoesToFreshMemoryOnEachCommandRequest) {
  TPageHost host;
  Sim::TSimConfig config;
  config.MoveBlock = true;
  TDriverService service(host, config, 0);
  const Wire::TMessage attach = Request(1, 1);
  service.Handle(attach.data(), attach.size(), 0);
  TRTDBlock* first = host.Block();
  EXPECT_EQ(host.Generation(), 1u);  // the attach does not move it
  // A marker in the outputs. It is stored once, in the first page, and can only be found later if
  // each move copies it on.
  Rtd::DACounts(first, 1, 2).Store(777);

  struct TStep {
    std::uint32_t Code;
    bool Fail;
    std::uint32_t Generation;
  } const steps[] = {{3, false, 2}, {2, false, 3}, {4, true, 3}, {4, false, 4}};
  std::uint32_t held = 1;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Code);
    host.FailMoves = step.Fail;
    const TRTDBlock* before = host.Block();
    const Wire::TMessage m = Request(10 + step.Code, step.Code, 1, held);
    const Sim::TServiced done = service.Handle(m.data(), m.size(), 1000);
    const Wire::TReply reply = Decode(done.Reply);
    EXPECT_EQ(reply.Generation, step.Generation);
    EXPECT_EQ(done.Moved, !step.Fail);
    // The block goes along exactly when the client's generation is out of date. In the failed step
    // both are 3, so nothing is attached.
    EXPECT_EQ(done.AttachBlock, reply.Generation != held);
    EXPECT_EQ(host.Block() != before, !step.Fail);
    EXPECT_EQ(Rtd::DACounts(host.Block(), 1, 2).Load(), 777);  // the outputs move with the block
    EXPECT_EQ(Rtd::Signature(host.Block()).Load(), 9999);
    held = reply.Generation;
  }
  // Code 3 alone leaves 1 here, as the attach test shows; 3 after codes 3 and 2 means the state
  // was carried across the moves too.
  EXPECT_EQ(Rtd::State(host.Block()).Load(), 3);
}

TEST(MemoryFileBlock, IsSealedAndMovesToANewFile) {
  auto created = Sim::TMemoryFileBlock::Create();
  ASSERT_TRUE(created) << created.Error().Describe();
  auto& block = created.Value();
  const int firstFd = block->Fd();
  // Without these seals a holder of the descriptor could shrink the file, and touching a mapped
  // page beyond its new end raises SIGBUS. The mask lets other seals be present.
  EXPECT_EQ(fcntl(firstFd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  Rtd::Signature(block->Block()).Store(1234);
  // The callback reads the source through Block(), so Move must keep the old block current until
  // the copy is done.
  ASSERT_TRUE(block->Move([&](TRTDBlock* to) { Rtd::Signature(to).Store(Rtd::Signature(block->Block()).Load()); }));
  EXPECT_EQ(block->Generation(), 2u);
  EXPECT_EQ(Rtd::Signature(block->Block()).Load(), 1234);
  // Seals belong to one file and do not pass to another, so the new file has to be sealed afresh.
  EXPECT_EQ(fcntl(block->Fd(), F_GET_SEALS) & F_SEAL_SHRINK, F_SEAL_SHRINK);
}

}  // namespace
