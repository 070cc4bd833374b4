// DriverChannel_test.cpp - unit Dravik's initialization.
// Command requests and finalization against a fake driver.
#include <gtest/gtest.h>

#include <cstring>

#include "BlockAccess.h"
#include "Dravik.h"
#include "DravikUnit.h"
#include "FakeDriver.h"

namespace {

using Testing::TFakeDriver;
using Testing::TLowBlock;

// Checks the unit's start-up, command requests and shutdown without a real driver. A test first
// loads the fake with the names that may open and the replies to give, then calls the library, and
// afterwards compares what the fake recorded with the globals RTD and hDravikVxd. Those globals
// outlive a test, so the fixture resets them before and after each one. Initializations nest, so a
// test pairs its initialization with a finalization; CommandRequests does this in its own set-up
// and tear-down, and starts its tests with a block already attached.
const std::string First = "\\\\.\\DRAVIK.VXD";
const std::string Second = "\\\\.\\DRAVIK";

class DriverChannel : public ::testing::Test {
protected:
  void SetUp() override { Testing::ResetDriverVariables(); }
  void TearDown() override { Testing::ResetDriverVariables(); }

  // A block with a valid signature, as the driver would give it.
  TRTDBlock* ValidBlock(TLowBlock& memory) {
    Rtd::Signature(memory.Block()).Store(DRAVIK_SIGNATURE);
    return memory.Block();
  }

  // Initializes with the fake opening `names` and answering the attach with `attach`.
  void InitializeWith(std::set<std::string> names, TFakeDriver::TReply attach) {
    Fake.OpenableNames = std::move(names);
    // The reply must be queued before InitializeUnit, because the attach request goes out inside
    // that call. If no name opens, no attach is sent and the reply stays in the queue.
    Fake.Replies.push_back(attach);
    Dravik::InitializeUnit();
  }

  // A member rather than a local of each test, so it still exists when a derived TearDown
  // finalizes the unit and closes the handle.
  TFakeDriver Fake;
};

TEST_F(DriverChannel, OpensByTheFirstNameWithTheTableArguments) {
  TLowBlock memory;
  InitializeWith({First, Second}, {0, TFakeDriver::AddressWord(ValidBlock(memory))});
  ASSERT_EQ(Fake.Opens.size(), 1u);
  const TFakeDriver::TOpen& open = Fake.Opens[0];
  EXPECT_EQ(open.Name, First);
  EXPECT_EQ(open.Access, 0x80000000u);
  EXPECT_EQ(open.ShareMode, 0u);
  EXPECT_EQ(open.Disposition, 0u);
  EXPECT_EQ(open.Flags, 0x04000000u);
  EXPECT_EQ(hDravikVxd, Fake.HandlesGiven[0]);
  ASSERT_EQ(Fake.Requests.size(), 1u);
  const TFakeDriver::TRequest& attach = Fake.Requests[0];
  EXPECT_EQ(attach.Handle, hDravikVxd);
  EXPECT_EQ(attach.Code, 1u);
  EXPECT_EQ(attach.InSize, 8u);
  EXPECT_EQ(attach.OutSize, 132u);
  // The request buffer for the reply has to be zeroed beforehand, otherwise code reading it after
  // an unanswered request would see leftovers.
  EXPECT_TRUE(attach.OutWasClear);
  EXPECT_TRUE(attach.HasReturnedCount);
  EXPECT_EQ(attach.In, (std::array<unsigned char, 8>{}));
  EXPECT_EQ(RTD, memory.Block());
  EXPECT_TRUE(Fake.Messages.empty());
  Dravik::FinalizeUnit();
  // hDravikVxd is read after the finalization, so this also requires the variable to keep the
  // value of the handle just closed.
  EXPECT_EQ(Fake.Closes, std::vector<Platform::THandle>{hDravikVxd});
}

// The outcomes of the open and the attach, as a table.
struct TLoadCase {
  const char* Name;
  std::set<std::string> Openable;
  int Signature;          // -1: the attach reply has address 0
  bool AttachAnswered;
  std::vector<std::string> ExpectedOpens;
  bool ExpectAttach;
  const char* ExpectedText;  // null: no message
  const char* ExpectedCaption;
  bool ExpectBlock;
};

TEST_F(DriverChannel, LoadOutcomes) {
  // The last row differs from the two before it: with signature 999 the same message is shown, but
  // RTD still points to the block. Address 0 and a failed attach leave RTD null.
  const TLoadCase cases[] = {
      {"both names open", {First, Second}, 9999, true, {First}, true, nullptr, nullptr, true},
      {"only the second name opens", {Second}, 9999, true, {First, Second}, true, nullptr, nullptr, true},
      {"neither name opens", {}, 9999, true, {First, Second}, false, "Could not open DRAVIK.VXD", "", false},
      {"attach gives address 0", {First}, -1, true, {First}, true, "Data signature is corrupt", "DRAVIK.VXD", false},
      {"attach fails", {First}, 9999, false, {First}, true, "Data signature is corrupt", "DRAVIK.VXD", false},
      {"signature 999", {First}, 999, true, {First}, true, "Data signature is corrupt", "DRAVIK.VXD", true},
  };
  for (const TLoadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDriver::TReply attach;
    TLowBlock memory;
    Testing::ResetDriverVariables();
    {
      // A fresh fake per case, in place of the fixture's.
      Fake.Opens.clear();
      Fake.Requests.clear();
      Fake.Messages.clear();
      Fake.Closes.clear();
      Fake.HandlesGiven.clear();
      // The row where neither name opens never uses its reply. Left in the queue, it could answer
      // the attach of the next row with the address of a block that has gone out of scope.
      Fake.Replies.clear();
    }
    if (c.Signature >= 0) Rtd::Signature(memory.Block()).Store(static_cast<std::uint16_t>(c.Signature));
    attach.Address = c.Signature >= 0 ? TFakeDriver::AddressWord(memory.Block()) : 0;
    // The address is filled in even when the attach is to fail, so a null RTD then shows that the
    // failure counts and not the reply's contents.
    attach.Answer = c.AttachAnswered;
    InitializeWith(c.Openable, attach);

    std::vector<std::string> opens;
    for (const auto& open : Fake.Opens) opens.push_back(open.Name);
    EXPECT_EQ(opens, c.ExpectedOpens);
    EXPECT_EQ(Fake.Requests.size(), c.ExpectAttach ? 1u : 0u);
    if (c.ExpectAttach) {
      EXPECT_EQ(Fake.Requests[0].Handle, Fake.HandlesGiven.back());
    }
    if (c.ExpectedText == nullptr) {
      EXPECT_TRUE(Fake.Messages.empty());
    } else {
      // Stops the test before Messages[0] is read from an empty list. The null texts of the silent
      // rows never get here, as they take the other branch.
      ASSERT_EQ(Fake.Messages.size(), 1u);
      EXPECT_EQ(Fake.Messages[0].Text, c.ExpectedText);
      EXPECT_EQ(Fake.Messages[0].Caption, c.ExpectedCaption);
      EXPECT_EQ(Fake.Messages[0].Owner, 0u);
      EXPECT_EQ(Fake.Messages[0].Type, 0u);
    }
    EXPECT_EQ(RTD, c.ExpectBlock ? memory.Block() : nullptr);
    // With no name to open, the variable must hold the invalid handle 0xFFFFFFFF and not the 0 of
    // a reset; otherwise it is the handle of the last open that succeeded.
    EXPECT_EQ(hDravikVxd, c.Openable.empty() ? 0xFFFFFFFFu : Fake.HandlesGiven.back());

    // Closes the nesting level opened for this row. Without it the next row's InitializeUnit could
    // count as a nested call and do nothing.
    Dravik::FinalizeUnit();
    // No request at unload; the handle closed only when it was valid.
    EXPECT_EQ(Fake.Requests.size(), c.ExpectAttach ? 1u : 0u);
    EXPECT_EQ(Fake.Closes.size(), c.Openable.empty() ? 0u : 1u);
  }
}

TEST_F(DriverChannel, NestedInitializationWorksOnceAndClosesAtTheMatchingFinalization) {
  TLowBlock memory;
  Fake.OpenableNames = {};  // so that a message would be shown on every real pass
  Dravik::InitializeUnit();
  // A second real pass would raise the counts to four opens and two messages; they stay at two and
  // one because the nested call returns without work.
  Dravik::InitializeUnit();
  EXPECT_EQ(Fake.Opens.size(), 2u);  // two names tried, once
  EXPECT_EQ(Fake.Messages.size(), 1u);
  Dravik::FinalizeUnit();
  Dravik::FinalizeUnit();
  EXPECT_TRUE(Fake.Closes.empty());

  Fake.Opens.clear();
  Fake.OpenableNames = {First};
  Fake.Replies.push_back({0, TFakeDriver::AddressWord(ValidBlock(memory))});
  // The earlier calls were balanced, so this one is a first initialization again and opens the
  // driver. Of the two finalizations below, only the second closes the handle.
  Dravik::InitializeUnit();
  Dravik::InitializeUnit();
  EXPECT_EQ(Fake.Opens.size(), 1u);
  EXPECT_EQ(Fake.Requests.size(), 1u);
  Dravik::FinalizeUnit();
  EXPECT_TRUE(Fake.Closes.empty());
  Dravik::FinalizeUnit();
  EXPECT_EQ(Fake.Closes.size(), 1u);
}

class CommandRequests : public DriverChannel {
protected:
  void SetUp() override {
    DriverChannel::SetUp();
    InitializeWith({First}, {0, TFakeDriver::AddressWord(ValidBlock(Memory))});
    // Drops the attach request, so that Requests[0] in a test is the first one the test itself
    // caused.
    Fake.Requests.clear();
  }
  void TearDown() override {
    // Finalizes before the base class resets the variables, while they still describe the open
    // driver.
    Dravik::FinalizeUnit();
    DriverChannel::TearDown();
  }
  TLowBlock Memory;
  // A second block at another address, for replies that move the block. The fixture never signs
  // it, yet RTD is expected to follow a command reply to it.
  TLowBlock Moved;
};

TEST_F(CommandRequests, InputsCodesAndStatusPassedThrough) {
  struct TCase {
    const char* Name;
    std::int32_t (*Call)();
    std::uint32_t Code;
    unsigned char Word0;
  };
  const TCase cases[] = {
      {"activate", [] { return DravikActivate(); }, 2, 0},
      {"enable true", [] { return DravikEnable(true); }, 3, 1},
      {"enable false", [] { return DravikEnable(false); }, 3, 0},
      {"update", [] { return DravikUpdate(); }, 4, 0},
  };
  // Rises with each row, giving 7, 8, 9 and 10, so a status left over from an earlier request
  // cannot pass.
  std::uint32_t status = 7;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Fake.Requests.clear();
    Fake.Replies.push_back({status, TFakeDriver::AddressWord(Moved.Block())});
    EXPECT_EQ(c.Call(), static_cast<std::int32_t>(status));
    ASSERT_EQ(Fake.Requests.size(), 1u);
    const TFakeDriver::TRequest& request = Fake.Requests[0];
    EXPECT_EQ(request.Code, c.Code);
    EXPECT_EQ(request.Handle, hDravikVxd);
    EXPECT_EQ(request.In, (std::array<unsigned char, 8>{c.Word0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(request.InSize, 8u);
    EXPECT_EQ(request.OutSize, 132u);
    EXPECT_TRUE(request.OutWasClear);
    EXPECT_EQ(RTD, Moved.Block());
    ++status;
  }
  // A status word with its top bit set comes back as the same 32 bits.
  Fake.Replies.push_back({0xFFFFFFF0u, TFakeDriver::AddressWord(Memory.Block())});
  // 0xFFFFFFF0 is 16 below 2^32, so read as a signed 32-bit number it is -16.
  EXPECT_EQ(DravikUpdate(), -16);
  EXPECT_EQ(RTD, Memory.Block());
}

TEST_F(CommandRequests, ActivateSetsTheFlagsOfAllFourCardsAfterTheReply) {
  bool flagsBeforeReply = false;
  // Looks at the flags while the request is being handled, to prove they are set only afterwards.
  // The hook refers to a local variable and stays installed after the test body, which works
  // because finalization sends no request.
  Fake.OnRequest = [&](const TFakeDriver::TRequest&) {
    for (int card = 0; card < 4; ++card) flagsBeforeReply |= Rtd::ActivateFlag(Moved.Block(), card).Load() != 0;
  };
  Fake.Replies.push_back({5, TFakeDriver::AddressWord(Moved.Block())});
  EXPECT_EQ(DravikActivate(), 5);
  EXPECT_FALSE(flagsBeforeReply);
  for (int card = 0; card < 4; ++card) {
    EXPECT_EQ(Rtd::ActivateFlag(Moved.Block(), card).Load(), 1u);
    EXPECT_EQ(Rtd::ActivateFlag(Memory.Block(), card).Load(), 0u) << "the old block is not written";
  }
}

TEST_F(CommandRequests, ReplyWithoutAddressLeavesNoBlockAndWritesNothing) {
  Fake.Replies.push_back({3, 0});
  EXPECT_EQ(DravikActivate(), 3);
  EXPECT_EQ(RTD, nullptr);
  for (int card = 0; card < 4; ++card) EXPECT_EQ(Rtd::ActivateFlag(Memory.Block(), card).Load(), 0u);
  // Everything works without a block and touches nothing.
  SetCallBack(0x12345678u);
  EXPECT_EQ(Rtd::CallBack(Memory.Block()).Load(), 0u);
  // A later reply with an address brings the block back.
  Fake.Replies.push_back({1, TFakeDriver::AddressWord(Memory.Block())});
  EXPECT_EQ(DravikUpdate(), 1);
  EXPECT_EQ(RTD, Memory.Block());
}

TEST_F(CommandRequests, FailedRequestReadsAsStatusZeroAndNoBlock) {
  // The final false marks the request as failed, so neither the 9 nor the valid address may reach
  // the caller.
  Fake.Replies.push_back({9, TFakeDriver::AddressWord(Memory.Block()), false});
  EXPECT_EQ(DravikEnable(true), 0);
  EXPECT_EQ(RTD, nullptr);
}

TEST_F(CommandRequests, SetCallBackStoresWithoutRequest) {
  SetCallBack(0xCAFEF00Du);
  EXPECT_TRUE(Fake.Requests.empty());
  // The 32-bit word lies at byte 16 with its low byte first: 0xCAFEF00D puts 0D at 16, F0 at 17,
  // FE at 18 and CA at 19.
  EXPECT_EQ(Memory.Bytes()[16], 0x0D);
  EXPECT_EQ(Memory.Bytes()[19], 0xCA);
}

TEST_F(DriverChannel, EveryOperationWithoutDriver) {
  InitializeWith({}, {});
  ASSERT_EQ(RTD, nullptr);
  EXPECT_EQ(DravikActivate(), 0);
  EXPECT_EQ(DravikEnable(true), 0);
  EXPECT_EQ(DravikUpdate(), 0);
  SetCallBack(1);
  EXPECT_EQ(RTD, nullptr);
  // The requests still go out, on the invalid handle: the functions test nothing first.
  ASSERT_EQ(Fake.Requests.size(), 3u);
  for (const auto& request : Fake.Requests) EXPECT_EQ(request.Handle, 0xFFFFFFFFu);
  Dravik::FinalizeUnit();
  EXPECT_TRUE(Fake.Closes.empty());
}

}  // namespace
