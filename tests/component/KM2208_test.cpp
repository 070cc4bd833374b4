// KM2208_test.cpp - the output channel sets and the card component against a fake driver and block.
// And the lamp pixel by pixel.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Dravik.h"
#include "FakeDriver.h"
#include "KM2208.h"
#include "PixelSurface.h"
#include "vcl/ModuleInstance.h"

namespace {

using namespace Platform::Win32;
using KM2208::TAnalogOut;
using KM2208::TDigitalOut;
using KM2208::TKM2208;
using Testing::Rows;
using Testing::TFakeDriver;
using Testing::TLowBlock;
using Testing::TPixelSurface;

// Request codes as the fake driver records them. The tests compare them, together with each
// request's first argument, with what TakeRequests returns: {3, 1} is the enable request on
// switching on, {3, 0} the one on switching off, and {2, 0} the activation.
constexpr std::uint32_t EnableCode = 3;
constexpr std::uint32_t ActivateCode = 2;

// A component that counts its repaint requests and records the bounds it is given after its
// construction.
class TProbe : public TKM2208 {
public:
  explicit TProbe(Vcl::TComponent* owner = nullptr) : TKM2208(owner) {}
  void Invalidate() override {
    ++Invalidates;
    TKM2208::Invalidate();
  }
  // The size is noted before the call is passed on, so the list keeps the order in which sizes
  // were asked for. Calls made by the base constructor do not arrive here, because virtual calls
  // do not reach a derived class that is not yet constructed.
  void SetBounds(int left, int top, int width, int height) override {
    Bounds.push_back({width, height});
    TKM2208::SetBounds(left, top, width, height);
  }
  int Invalidates = 0;
  std::vector<std::array<int, 2>> Bounds;  // width, height
};

// A form with a handler for OnActivate.
class THandlers : public Vcl::TObject {
public:
  // Reads the pulse count while the event is still running, which lets a test see whether the
  // counters were reset before the handler was called. The cast requires that the handler is only
  // attached to a TKM2208.
  void KM1Activate(Vcl::TObject* sender) {
    Senders.push_back(sender);
    PulsesWhenCalled = static_cast<TKM2208*>(sender)->GetCountPulses();
  }
  std::vector<Vcl::TObject*> Senders;
  // Starts at -1 so that a handler that never ran cannot be mistaken for one that saw a count of
  // 0.
  std::int32_t PulsesWhenCalled = -1;
};

// The block's bytes, to show that an operation changed nothing in it (or beyond it).
std::vector<unsigned char> Snapshot(const TLowBlock& block) {
  return {block.Bytes(), block.Bytes() + TLowBlock::Size};
}

// Each test starts with RTD null although Block already exists. A test that needs the block calls
// Attach first; the tests without a block rely on leaving that call out.
class CardComponent : public ::testing::Test {
protected:
  void SetUp() override {
    // The driver variables are globals, so values left by an earlier test would otherwise carry
    // over into this one.
    Testing::ResetDriverVariables();
    // Every reply hands the same block back, with status 1.
    Fake.DefaultReply = {1, TFakeDriver::AddressWord(Block.Block()), true};
  }
  // Runs before the fixture's members are destroyed, so RTD does not go on pointing into a Block
  // that is gone.
  void TearDown() override { Testing::ResetDriverVariables(); }

  // Sets the global pointer directly instead of going through the driver, so attaching leaves no
  // request behind for TakeRequests to find.
  void Attach() { RTD = Block.Block(); }
  TRTDBlock* B() const { return Block.Block(); }

  // The driver requests sent since the last call, as (code, argument) pairs.
  std::vector<std::array<std::uint32_t, 2>> TakeRequests() {
    // Empties the record as it reads it, so a test can also call this just to discard the requests
    // of its preparation. Each request must carry at least four input bytes, since the argument is
    // copied from the first four.
    std::vector<std::array<std::uint32_t, 2>> requests;
    for (const TFakeDriver::TRequest& request : Fake.Requests) {
      std::uint32_t argument = 0;
      std::memcpy(&argument, request.In.data(), 4);
      requests.push_back({request.Code, argument});
    }
    Fake.Requests.clear();
    return requests;
  }

  TFakeDriver Fake;
  TLowBlock Block;
};

using TRequests = std::vector<std::array<std::uint32_t, 2>>;

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// ---- TAnalogOut -----------------------------------------------------------------------------

TEST_F(CardComponent, AnalogOutputsAreLimitedWithNaNTakenToMinusTenAndCachedAndStoredAsLimited) {
  Attach();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct TCase {
    double Given, Limited;
  };
  // The pairs lie on, just inside and just beyond both limits. NaN needs a pair of its own because
  // every ordered comparison with it is false, so simple limit checks would let it through. -0.0
  // has to keep its sign.
  const TCase cases[] = {
      {12.5, 10.0}, {-10.0, -10.0}, {10.0, 10.0}, {-10.5, -10.0}, {10.000001, 10.0}, {-0.0, -0.0},
      {nan, -10.0}, {infinity, 10.0}, {-infinity, -10.0}, {3.3, 3.3}, {-9.999999, -9.999999},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE("given " + std::to_string(test.Given));
    TAnalogOut set;
    // The count that SetDAVoltage stores for the limited value, on a channel of its own.
    Rtd::DACounts(B(), 0, 15).Store(0x1234);
    // The expected count is taken from SetDAVoltage itself rather than written out here. That
    // works only while channels 4 and 15 of card 0 have the same range code.
    SetDAVoltage(0, 15, test.Limited);
    const std::uint16_t expected = Rtd::DACounts(B(), 0, 15).Load();
    Rtd::DACounts(B(), 0, 4).Store(0x1234);
    set.SetOutput(4, test.Given);
    EXPECT_EQ(Bits(set.GetOutPut(4)), Bits(test.Limited)) << "cached as limited, bit for bit";
    EXPECT_EQ(Rtd::DACounts(B(), 0, 4).Load(), expected) << "SetDAVoltage called with the limited value";
  }
}

TEST_F(CardComponent, AnalogOutputsGoByTheChannelsRangeCodeToTheSetsCard) {
  Attach();
  DACRanges[0][2] = 1;  // 0 to +10 V: 10 V is 65535
  TAnalogOut set;
  // 12.5 is limited to 10.0 first, and 10.0 is the top of this range, hence 65535. The range code
  // must be set before the write, as the count is worked out at that moment.
  set.SetOutput(2, 12.5);
  EXPECT_EQ(Rtd::DACounts(B(), 0, 2).Load(), 65535);
  DACRanges[0][3] = 7;  // a code without a span: SetDAVoltage stores nothing
  Rtd::DACounts(B(), 0, 3).Store(0x4321);
  set.SetOutput(3, 1.5);
  EXPECT_EQ(Rtd::DACounts(B(), 0, 3).Load(), 0x4321);
  EXPECT_EQ(set.GetOutPut(3), 1.5) << "the value is cached all the same";
}

TEST_F(CardComponent, ChannelIndicesOutsideZeroToFifteenChangeNothingAndReadAsZero) {
  Attach();
  TAnalogOut analog;
  TDigitalOut digital;
  // Channel 0 gets values other than zero so that an index folded back into the range would show.
  // Index 16 masked to four bits is 0, for example, and would turn the 1.0 into 5.0.
  analog.SetOutput(0, 1.0);
  digital.SetOutput(0, true);
  // Taken after the two valid writes, so their effect belongs to the state that must stay
  // unchanged.
  const std::vector<unsigned char> before = Snapshot(Block);
  for (std::int32_t index : {16, -1, 17, 1000000, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(index);
    analog.SetOutput(index, 5.0);
    digital.SetOutput(index, true);
    EXPECT_EQ(analog.GetOutPut(index), 0.0);
    EXPECT_FALSE(digital.GetOutPut(index));
  }
  EXPECT_EQ(Snapshot(Block), before);
  EXPECT_EQ(analog.GetOutPut(0), 1.0);
  EXPECT_TRUE(digital.GetOutPut(0));
  // Covers the other folded indices: 17 would land on channel 1 and -1 on channel 15.
  for (int channel = 1; channel < 16; ++channel) {
    EXPECT_EQ(analog.GetOutPut(channel), 0.0);
    EXPECT_FALSE(digital.GetOutPut(channel));
  }
}

TEST_F(CardComponent, WithoutABlockWritesAreLimitedAndCachedAndTheBlockIsNotTouched) {
  const std::vector<unsigned char> before = Snapshot(Block);
  TAnalogOut analog;
  TDigitalOut digital;
  analog.SetOutput(5, 3.3);
  // Limiting does not depend on the block: 50.0 is cached as 10.0 even though no count is stored.
  analog.SetOutput(6, 50.0);
  digital.SetOutput(9, true);
  EXPECT_EQ(analog.GetOutPut(5), 3.3);
  EXPECT_EQ(analog.GetOutPut(6), 10.0);
  EXPECT_TRUE(digital.GetOutPut(9));
  EXPECT_EQ(Snapshot(Block), before);
}

TEST_F(CardComponent, AReadGivesTheValueLastWrittenThroughTheSetWhateverTheCardHolds) {
  Attach();
  TAnalogOut analog;
  TDigitalOut digital;
  // A fresh set reads zero, whatever the card's outputs are.
  Rtd::DACounts(B(), 0, 1).Store(0x7FFF);
  Rtd::DigOutBits(B(), 0).Store(0xFFFFFFFFu);
  EXPECT_EQ(analog.GetOutPut(1), 0.0);
  EXPECT_FALSE(digital.GetOutPut(1));
  analog.SetOutput(1, -2.5);
  digital.SetOutput(1, false);
  // The card's words change without the sets being told. A getter that read the block would now
  // return something other than -2.5 and false.
  Rtd::DACounts(B(), 0, 1).Store(0x1111);
  Rtd::DigOutBits(B(), 0).Store(0xFFFFFFFFu);
  EXPECT_EQ(analog.GetOutPut(1), -2.5);
  EXPECT_FALSE(digital.GetOutPut(1));
}

// ---- TDigitalOut ----------------------------------------------------------------------------

TEST_F(CardComponent, ADigitalOutputChangesItsOwnBitAloneAndNeverBitsSixteenToThirtyOne) {
  Attach();
  TDigitalOut set;
  // Bit 2 is set in the block but was never set through the set, and the upper half is a pattern
  // to be kept. Each write must therefore start from the word in the block: 0xA5A50004 with bit 15
  // added is 0xA5A58004, and clearing bit 2 then gives 0xA5A58000. A word built from the cache
  // would lose the 0xA5A5.
  Rtd::DigOutBits(B(), 0).Store(0xA5A50004u);
  set.SetOutput(15, true);
  EXPECT_EQ(Rtd::DigOutBits(B(), 0).Load(), 0xA5A58004u);
  set.SetOutput(2, false);
  EXPECT_EQ(Rtd::DigOutBits(B(), 0).Load(), 0xA5A58000u);
  set.SetOutput(0, true);
  EXPECT_EQ(Rtd::DigOutBits(B(), 0).Load(), 0xA5A58001u);
  set.SetOutput(15, false);
  EXPECT_EQ(Rtd::DigOutBits(B(), 0).Load(), 0xA5A50001u);
  EXPECT_FALSE(set.GetOutPut(15));
  EXPECT_FALSE(set.GetOutPut(2));
  EXPECT_TRUE(set.GetOutPut(0));
  // The neighbouring fields of the unaligned word are left alone.
  EXPECT_EQ(Rtd::DACounts(B(), 0, 15).Load(), 0);
  EXPECT_EQ(Block.Bytes()[40 + 94], 0);
}

// ---- Selecting a card -----------------------------------------------------------------------

TEST_F(CardComponent, SelectCardMovesBothSetsToTheCardButSendsNothingAndTakesNoBaselines) {
  Attach();
  TProbe component;
  // The snapshot taken by ResetCount is 100. SelectCard leaves it alone, so with card 2 at 250 the
  // count below reads 250 - 100 = 150, and only the next ResetCount brings it to 0.
  Rtd::PulseCount(B(), 0).Store(100);
  component.ResetCount();
  component.SelectCard(2);
  EXPECT_EQ(component.GetSelectedCard(), 2);
  EXPECT_TRUE(TakeRequests().empty());
  EXPECT_EQ(component.Invalidates, 0);
  component.GetAnalogOut()->SetOutput(3, 10.0);
  component.GetDigitalOut()->SetOutput(4, true);
  // 10.0 gives 0x7FFF with the range code the channel starts with, and output 4 is bit 0x10. Card
  // 0 is checked next to show that neither write went there as well.
  EXPECT_EQ(Rtd::DACounts(B(), 2, 3).Load(), 0x7FFF);
  EXPECT_EQ(Rtd::DigOutBits(B(), 2).Load(), 0x10u);
  EXPECT_EQ(Rtd::DACounts(B(), 0, 3).Load(), 0);
  EXPECT_EQ(Rtd::DigOutBits(B(), 0).Load(), 0u);
  // Card 2's pulses less card 0's snapshot, until the next ResetCount.
  Rtd::PulseCount(B(), 2).Store(250);
  EXPECT_EQ(component.GetCountPulses(), 150);
  component.ResetCount();
  EXPECT_EQ(component.GetCountPulses(), 0);
}

TEST_F(CardComponent, SelectingThePresentCardChangesNothing) {
  Attach();
  TKM2208 component(nullptr);
  component.GetAnalogOut()->SetOutput(0, 1.0);
  component.SelectCard(0);
  EXPECT_EQ(component.GetSelectedCard(), 0);
  EXPECT_EQ(component.GetAnalogOut()->GetOutPut(0), 1.0);
  EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(CardComponent, ACardOutsideZeroToThreeNeverReachesOutsideTheFourCardRecords) {
  Attach();
  // Card 7 would lie inside the test's mapping, card 100000 far outside it: either would show.
  for (std::int32_t card : {4, 7, -1, 100000, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(card);
    // Filled anew for each card with values that differ from byte to byte, so that a stray write
    // changes the snapshot and a stray read is unlikely to give zero.
    for (int i = 0; i < static_cast<int>(TLowBlock::Size); ++i) Block.Bytes()[i] = static_cast<unsigned char>(i * 7);
    // Fscan must not be zero here, because GetCountTime returns 0.0 for that reason too and the
    // check on the card would go untested. It has to be stored after the fill and before the
    // snapshot.
    Rtd::Fscan(B()).Store(1000);
    const std::vector<unsigned char> before = Snapshot(Block);
    TKM2208 component(nullptr);
    component.SelectCard(card);
    component.GetAnalogOut()->SetOutput(3, 12.0);
    component.GetDigitalOut()->SetOutput(3, true);
    EXPECT_EQ(component.GetAnalogOut()->GetOutPut(3), 10.0) << "still limited and cached";
    EXPECT_TRUE(component.GetDigitalOut()->GetOutPut(3));
    component.ResetCount();
    EXPECT_EQ(component.GetBasePort(), 0);
    EXPECT_EQ(component.GetCountPulses(), 0);
    EXPECT_EQ(component.GetCountTime(), 0.0);
    EXPECT_FALSE(component.GetDigitalIn(0));
    EXPECT_EQ(component.GetAnalogIn(0), 0.0);
    EXPECT_EQ(Snapshot(Block), before);
  }
}

TEST_F(CardComponent, AnAnalogInputChannelOutsideZeroToFifteenReadsAsZero) {
  Attach();
  // Every valid channel of card 0, and the first channel of the other cards, holds a large count.
  // An index folded onto one of them, such as 16 onto 0, would give a voltage instead of 0.0.
  for (int channel = 0; channel < 16; ++channel) Rtd::ADCounts(B(), 0, channel).Store(32767);
  for (int card = 1; card < 4; ++card) Rtd::ADCounts(B(), card, 0).Store(32767);
  TKM2208 component(nullptr);
  for (std::int32_t channel : {16, 40, -1, 1000000, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(component.GetAnalogIn(channel), 0.0);
  }
}

TEST_F(CardComponent, GetAnalogInIsADVoltageOfTheSelectedCard) {
  Attach();
  Rtd::ADCounts(B(), 1, 3).Store(-16384);
  TKM2208 component(nullptr);
  component.SelectCard(1);
  EXPECT_EQ(Bits(component.GetAnalogIn(3)), Bits(ADVoltage(1, 3)));
  // The bound is strict: a scale of 10/32768 would give exactly -5.0 for -16384 and fail, whereas
  // 10/32767 gives about -5.00015.
  EXPECT_LT(component.GetAnalogIn(3), -5.0);
  RTD = nullptr;
  EXPECT_EQ(component.GetAnalogIn(3), 0.0);
}

// ---- Assigning a set ------------------------------------------------------------------------

TEST_F(CardComponent, AssigningASetCopiesItsValuesIntoTheOwnedSetThroughItsSetOutput) {
  Attach();
  TKM2208 component(nullptr);
  component.SelectCard(1);
  TAnalogOut* ownedAnalog = component.GetAnalogOut();
  TDigitalOut* ownedDigital = component.GetDigitalOut();
  // The source sets stand alone and belong to card 0, so filling them already writes to card 0.
  // That gives the count of -4.0 with which card 1 is compared below.
  TAnalogOut analog;
  TDigitalOut digital;
  analog.SetOutput(0, 2.5);
  analog.SetOutput(15, -4.0);
  digital.SetOutput(7, true);
  component.SetAnalogOut(&analog);
  component.SetDigitalOut(&digital);
  EXPECT_EQ(component.GetAnalogOut(), ownedAnalog) << "the owned set stays";
  EXPECT_EQ(component.GetDigitalOut(), ownedDigital);
  EXPECT_EQ(ownedAnalog->GetOutPut(0), 2.5);
  EXPECT_EQ(ownedAnalog->GetOutPut(15), -4.0);
  EXPECT_TRUE(ownedDigital->GetOutPut(7));
  // Written to the component's card (1), not to the source set's (0).
  EXPECT_EQ(Rtd::DACounts(B(), 1, 15).Load(), Rtd::DACounts(B(), 0, 15).Load());
  // Only output 7 is true in the source, so the copied word is bit 7 alone, 0x80.
  EXPECT_EQ(Rtd::DigOutBits(B(), 1).Load(), 0x80u);

  // Null and the component's own set are both accepted and leave the owned set and its values as
  // they are.
  component.SetAnalogOut(nullptr);
  component.SetDigitalOut(nullptr);
  component.SetAnalogOut(ownedAnalog);
  EXPECT_EQ(component.GetAnalogOut(), ownedAnalog);
  EXPECT_EQ(ownedAnalog->GetOutPut(0), 2.5);

  // The owned sets given back write nothing to the card: what the card holds now (changed by
  // somebody else since) stays, where a copy through SetOutput would write the cache again.
  Rtd::DACounts(B(), 1, 0).Store(1234);
  // The cache has output 7 on and the others off, so writing it again would turn this 0x5 into
  // 0x80 and the snapshot would differ.
  Rtd::DigOutBits(B(), 1).Store(0x5u);
  const std::vector<unsigned char> before = Snapshot(Block);
  TakeRequests();
  component.SetAnalogOut(ownedAnalog);
  component.SetDigitalOut(ownedDigital);
  EXPECT_EQ(Snapshot(Block), before);
  EXPECT_TRUE(TakeRequests().empty());
  EXPECT_EQ(ownedAnalog->GetOutPut(0), 2.5);
  EXPECT_TRUE(ownedDigital->GetOutPut(7));
}

// ---- Construction and destruction -----------------------------------------------------------

TEST_F(CardComponent, ANewComponentIsCardZeroInactive24By24AndTouchesNoBlock) {
  Attach();
  // Bytes other than zero make a constructor that clears outputs visible; writing zeros over zeros
  // would pass unnoticed.
  for (int i = 0; i < 64; ++i) Block.Bytes()[40 + i] = 0xEE;
  const std::vector<unsigned char> before = Snapshot(Block);
  Vcl::TComponent owner(nullptr);
  // Created with new and not deleted here, because a VCL owner frees the components it owns when
  // it is destroyed itself.
  auto* component = new TKM2208(&owner);
  EXPECT_EQ(component->GetOwner(), &owner);
  EXPECT_FALSE(component->GetActive());
  EXPECT_EQ(component->GetSelectedCard(), 0);
  EXPECT_EQ(component->GetWidth(), 24);
  EXPECT_EQ(component->GetHeight(), 24);
  EXPECT_TRUE(component->GetVisible());
  EXPECT_FALSE(component->GetOnActivate().Assigned());
  // Stops the test if a set is missing, since the loop below dereferences both.
  ASSERT_NE(component->GetAnalogOut(), nullptr);
  ASSERT_NE(component->GetDigitalOut(), nullptr);
  for (int channel = 0; channel < 16; ++channel) {
    EXPECT_EQ(component->GetAnalogOut()->GetOutPut(channel), 0.0);
    EXPECT_FALSE(component->GetDigitalOut()->GetOutPut(channel));
  }
  EXPECT_EQ(Snapshot(Block), before);
  EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(CardComponent, DestroyingAnActiveComponentSendsNothingToTheDriver) {
  Attach();
  auto* component = new TKM2208(nullptr);
  component->SetActive(true);
  ASSERT_TRUE(component->GetActive());
  // Drops the requests made by SetActive(true), so what is left can only come from the destructor.
  // Deleting is not the same as SetActive(false), which sends {EnableCode, 0}.
  TakeRequests();
  delete component;
  EXPECT_TRUE(TakeRequests().empty());
}

// ---- SetActive ------------------------------------------------------------------------------

TEST_F(CardComponent, SetActiveWithoutABlockDoesNothing) {
  TProbe component;
  THandlers form;
  component.SetOnActivate(Vcl::TNotifyEvent::Of<&THandlers::KM1Activate>(&form, "KM1Activate"));
  component.SetActive(true);
  // The component stays inactive, so the refused call leaves no half-switched state: no request,
  // no repaint and no event.
  EXPECT_FALSE(component.GetActive());
  EXPECT_TRUE(TakeRequests().empty());
  EXPECT_EQ(component.Invalidates, 0);
  EXPECT_TRUE(form.Senders.empty());
}

TEST_F(CardComponent, SetActiveTrueEnablesRepaintsActivatesBelowStateThreeResetsAndCallsTheHandler) {
  Attach();
  struct TCase {
    std::int32_t State;
    bool Activates;
  };
  // State is compared as a signed number. -1 and the lowest value lie below 3 and activate,
  // whereas read as unsigned they would be far above it.
  const TCase cases[] = {
      {0, true}, {2, true}, {-1, true}, {std::numeric_limits<std::int32_t>::min(), true},
      {3, false}, {4, false}, {std::numeric_limits<std::int32_t>::max(), false},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE("State " + std::to_string(test.State));
    Rtd::State(B()).Store(test.State);
    Rtd::ScanCount(B(), 0).Store(5000);
    // The count differs from zero so that the reset can be seen: the snapshot becomes 77, the
    // handler reads 77 - 77 = 0, and 80 later gives 3.
    Rtd::PulseCount(B(), 0).Store(77);
    TProbe component;
    THandlers form;
    component.SetOnActivate(Vcl::TNotifyEvent::Of<&THandlers::KM1Activate>(&form, "KM1Activate"));
    TakeRequests();
    component.SetActive(true);
    EXPECT_TRUE(component.GetActive());
    // The comparison covers the order too: the enable request must come before the activation.
    const TRequests expected = test.Activates ? TRequests{{EnableCode, 1}, {ActivateCode, 0}}
                                              : TRequests{{EnableCode, 1}};
    EXPECT_EQ(TakeRequests(), expected);
    EXPECT_EQ(component.Invalidates, 1);
    // An assertion, because the next line reads the first element.
    ASSERT_EQ(form.Senders.size(), 1u);
    EXPECT_EQ(form.Senders[0], &component);
    EXPECT_EQ(form.PulsesWhenCalled, 0) << "the handler runs after the counters were reset";
    Rtd::PulseCount(B(), 0).Store(80);
    EXPECT_EQ(component.GetCountPulses(), 3);

    // A second time: nothing at all.
    component.SetActive(true);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_EQ(component.Invalidates, 1);
    EXPECT_EQ(form.Senders.size(), 1u);
    // Still 3: had the repeated call taken new snapshots, the count would be 0.
    EXPECT_EQ(component.GetCountPulses(), 3);
  }
}

TEST_F(CardComponent, SetActiveTakesTheBlockAgainAfterTheEnableRequest) {
  Attach();
  TLowBlock running;
  // The two blocks disagree on purpose. State 0 in the old one would call for an activation and 3
  // in the new one does not, so the requests tell which block was read after the reply.
  Rtd::State(running.Block()).Store(3);
  Rtd::PulseCount(running.Block(), 0).Store(900);
  Rtd::State(B()).Store(0);
  // The enable request's reply moves the block to one whose State is 3.
  Fake.Replies.push_back({1, TFakeDriver::AddressWord(running.Block()), true});
  TKM2208 component(nullptr);
  component.SetActive(true);
  EXPECT_EQ(TakeRequests(), (TRequests{{EnableCode, 1}})) << "the new block's State is 3: no activation";
  EXPECT_EQ(RTD, running.Block());
  EXPECT_EQ(component.GetCountPulses(), 0) << "baselines from the new block";
  // Back on the old block, whose pulse count is 0, the result is 0 - 900 = -900, which shows that
  // the snapshot came from the other block. It also takes RTD off `running` before that local
  // block is destroyed.
  RTD = B();
  EXPECT_EQ(component.GetCountPulses(), -900);
}

TEST_F(CardComponent, WhenTheEnableReplyLeavesNoBlockThereIsNoActivationNorResetButTheHandlerRuns) {
  Attach();
  // A reply with address 0 leaves RTD null in the middle of SetActive. State and the counters must
  // not be read after that, yet the component still becomes active, repaints and raises its event.
  Fake.Replies.push_back({1, 0, true});
  TProbe component;
  THandlers form;
  component.SetOnActivate(Vcl::TNotifyEvent::Of<&THandlers::KM1Activate>(&form, "KM1Activate"));
  component.SetActive(true);
  EXPECT_TRUE(component.GetActive());
  EXPECT_EQ(RTD, nullptr);
  EXPECT_EQ(TakeRequests(), (TRequests{{EnableCode, 1}}));
  EXPECT_EQ(component.Invalidates, 1);
  EXPECT_EQ(form.Senders.size(), 1u);
}

TEST_F(CardComponent, SetActiveFalseDisablesAndRepaintsOnly) {
  Attach();
  Rtd::PulseCount(B(), 0).Store(10);
  TProbe component;
  THandlers form;
  component.SetOnActivate(Vcl::TNotifyEvent::Of<&THandlers::KM1Activate>(&form, "KM1Activate"));
  component.SetActive(true);
  TakeRequests();
  Rtd::PulseCount(B(), 0).Store(25);
  component.SetActive(false);
  EXPECT_FALSE(component.GetActive());
  EXPECT_EQ(TakeRequests(), (TRequests{{EnableCode, 0}}));
  // One repaint for switching on and one for switching off.
  EXPECT_EQ(component.Invalidates, 2);
  EXPECT_EQ(form.Senders.size(), 1u);
  // The snapshot of 10 from switching on is still in use: 25 - 10 = 15.
  EXPECT_EQ(component.GetCountPulses(), 15) << "the snapshots stay as they were";
  component.SetActive(false);
  EXPECT_TRUE(TakeRequests().empty());
}

// ---- Counters and inputs --------------------------------------------------------------------

TEST_F(CardComponent, CountersWrapModuloTwoToTheThirtyTwo) {
  Attach();
  // With 1000 scans per second, one count is 0.001 s in the expected times.
  Rtd::Fscan(B()).Store(1000);
  TKM2208 component(nullptr);
  struct TCase {
    const char* Name;
    std::uint32_t ScanBase, ScanNow, PulseBase, PulseNow;
    double Seconds;
    std::int32_t Pulses;
  };
  // Differences are taken in 32 unsigned bits and then read as signed. 0x80000032 - 0x7FFFFFCE is
  // 0x64, so 100 scans or 0.1 s, and 0x10 - 0xFFFFFFF0 is 0x20, so 32 pulses. From a difference of
  // 0x80000000 on, the result turns negative.
  const TCase cases[] = {
      {"past the largest signed value", 0x7FFFFFCEu, 0x80000032u, 0xFFFFFFF0u, 0x10u, 0.1, 32},
      {"fell below the snapshot", 1000, 500, 1000, 500, -0.5, -500},
      {"the largest difference", 0, 0x7FFFFFFFu, 0, 0x7FFFFFFFu, 2147483.647, 2147483647},
      {"half the circle: the lowest", 0, 0x80000000u, 0, 0x80000000u, -2147483.648,
       std::numeric_limits<std::int32_t>::min()},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    Rtd::ScanCount(B(), 0).Store(test.ScanBase);
    Rtd::PulseCount(B(), 0).Store(test.PulseBase);
    // Must stand between the two pairs of stores: it takes the first pair as snapshots, and the
    // second pair is then measured against them.
    component.ResetCount();
    Rtd::ScanCount(B(), 0).Store(test.ScanNow);
    Rtd::PulseCount(B(), 0).Store(test.PulseNow);
    EXPECT_DOUBLE_EQ(component.GetCountTime(), test.Seconds);
    EXPECT_EQ(component.GetCountPulses(), test.Pulses);
  }
}

TEST_F(CardComponent, GetCountTimeWithFscanZeroIsZeroWhateverTheCounters) {
  Attach();
  Rtd::Fscan(B()).Store(0);
  TKM2208 component(nullptr);
  Rtd::ScanCount(B(), 0).Store(123456);
  // An unguarded floating-point division of 123456 by zero would give infinity. The comparison by
  // bits also requires a positive zero.
  EXPECT_EQ(Bits(component.GetCountTime()), Bits(0.0));
}

TEST_F(CardComponent, WithoutABlockEveryReadIsZero) {
  TKM2208 component(nullptr);
  // ResetCount has to cope with a null RTD as well, and leaves snapshots from which the counts
  // still read as zero.
  component.ResetCount();
  EXPECT_EQ(component.GetBasePort(), 0);
  EXPECT_EQ(component.GetCountPulses(), 0);
  EXPECT_EQ(component.GetCountTime(), 0.0);
  EXPECT_FALSE(component.GetDigitalIn(0));
  EXPECT_EQ(component.GetAnalogIn(0), 0.0);
}

TEST_F(CardComponent, GetDigitalInGivesBitsZeroToSevenOfDigInBitsOnly) {
  Attach();
  // Bits 0 and 7 are set, and so are all of bits 8 to 31, so false for 8 and 31 comes from the
  // limit on the index. The limit must be checked before any shift: on x86 a shift by 32 acts as
  // one by 0 and would read bit 0 as true.
  Rtd::DigInBits(B(), 0).Store(0xFFFFFF81u);
  TKM2208 component(nullptr);
  struct TCase {
    std::int32_t Index;
    bool Expected;
  };
  const TCase cases[] = {{0, true}, {1, false}, {6, false}, {7, true}, {8, false}, {31, false}, {-1, false},
                         {32, false}, {std::numeric_limits<std::int32_t>::min(), false}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Index);
    EXPECT_EQ(component.GetDigitalIn(test.Index), test.Expected);
  }
}

TEST_F(CardComponent, GetBasePortIsThePortWidenedWithoutSign) {
  Attach();
  TKM2208 component(nullptr);
  // 0x8000 and 0xFFFF would become -32768 and -1 if the port were widened with its sign.
  for (std::uint16_t port : {std::uint16_t{768}, std::uint16_t{0x8000}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(port);
    Rtd::Port(B(), 0).Store(port);
    EXPECT_EQ(std::int64_t{component.GetBasePort()}, std::int64_t{port});
  }
}

// ---- Paint ----------------------------------------------------------------------------------

constexpr COLORREF Ground = RGB(0, 0, 255);  // the test surface, where nothing paints
const std::map<COLORREF, char> Legend = {
    {RGB(192, 192, 192), '.'}, {RGB(0, 0, 0), '#'},     {RGB(255, 255, 255), 'w'}, {RGB(128, 0, 0), 'r'},
    {RGB(255, 0, 0), 'R'},     {RGB(128, 128, 0), 'y'}, {RGB(255, 255, 0), 'Y'},   {Ground, '_'},
    {RGB(0, 255, 0), 'g'},
};

// The lamp bitmap `name` of this module, as the picture a 24 × 24 surface shows.
std::vector<std::string> LampPicture(const char* name) {
  // Draws the bitmap resource without the component, so that the paint tests compare with the lamp
  // as stored in the module and need no copy of its pixels.
  Vcl::TBitmap lamp;
  lamp.SetHandle(LoadBitmapA(Vcl::HInstance(), name));
  TPixelSurface surface(24, 24, Ground);
  Vcl::TCanvas canvas;
  canvas.SetHandle(surface.Dc());
  canvas.Draw(0, 0, &lamp);
  // Lets go of the surface's device context before the picture is read.
  canvas.SetHandle(nullptr);
  return surface.Picture(Legend);
}

TEST_F(CardComponent, TheModuleHoldsBothLampsAt24By24) {
  // The paint tests take their expected picture from the same resources, so a lamp that failed to
  // load could be absent from both sides of the comparison. The sizes checked here rule that out.
  for (const char* name : {"YELLOWBM", "REDBM"}) {
    SCOPED_TRACE(name);
    Vcl::TBitmap lamp;
    lamp.SetHandle(LoadBitmapA(Vcl::HInstance(), name));
    EXPECT_EQ(lamp.GetWidth(), 24);
    EXPECT_EQ(lamp.GetHeight(), 24);
  }
}

TEST_F(CardComponent, PaintShowsTheYellowLampWhileRunFlagIsSetAndTheRedOneOtherwise) {
  struct TCase {
    const char* Name;
    bool Block;
    std::uint16_t RunFlag;
    const char* Lamp;
    char Centre;
  };
  // The case without a block still stores RunFlag 1 in the memory, so the red lamp there can only
  // come from RTD being null. 0x8000 shows that the whole word counts, not just its low bits.
  const TCase cases[] = {
      {"no block", false, 1, "REDBM", 'R'},
      {"RunFlag 0", true, 0, "REDBM", 'R'},
      {"RunFlag 1", true, 1, "YELLOWBM", 'Y'},
      {"RunFlag 0x8000", true, 0x8000, "YELLOWBM", 'Y'},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    RTD = test.Block ? B() : nullptr;
    Rtd::RunFlag(B()).Store(test.RunFlag);
    TKM2208 component(nullptr);
    TPixelSurface surface(24, 24, Ground);
    component.PaintTo(surface.Dc(), 0, 0);
    const std::vector<std::string> picture = surface.Picture(Legend);
    EXPECT_EQ(picture, LampPicture(test.Lamp)) << Rows(picture);
    // The colours of the description, read off the painted surface.
    EXPECT_EQ(picture[0][0], '.');
    // The centre pixel tells the lamps apart, in case both names gave the same picture.
    EXPECT_EQ(picture[10][10], test.Centre);
    EXPECT_EQ(picture[11][19], '#');
  }
}

TEST_F(CardComponent, PaintOnAWiderControlShowsTheFrameThereAndSetsTheWidthBackTo24) {
  Attach();
  TProbe component;
  component.SetColor(Vcl::clLime);  // the erasing shows where neither frame nor lamp covers
  component.SetWidth(40);
  // Drops the entry made by SetWidth, leaving only the sizes that Paint sets.
  component.Bounds.clear();
  // Two pixels larger than the control each way, so that anything painted beyond its edges would
  // replace the ground colour.
  TPixelSurface surface(42, 26, Ground);
  component.PaintTo(surface.Dc(), 0, 0);
  const std::vector<std::string> picture = surface.Picture(Legend);
  const char erased = 'g';
  // Rectangle(0, 0, 39, 23): its outline covers x 0 to 38 and y 0 to 22.
  const std::vector<std::string> lamp = LampPicture("REDBM");
  for (int y = 0; y < 26; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    std::string expected;
    for (int x = 0; x < 42; ++x) {
      char pixel = '_';
      // The tests follow the order of painting, each layer covering the one before: erased ground,
      // frame, lamp. In row 5, x 41 stays '_', x 39 is 'g', x 38 is '#', x 30 is 'w', and x 5
      // comes from the lamp.
      if (x < 40 && y < 24) pixel = erased;
      if (x <= 38 && y <= 22) pixel = (x == 0 || x == 38 || y == 0 || y == 22) ? '#' : 'w';
      if (x < 24 && y < 24) pixel = lamp[std::size_t(y)][std::size_t(x)];
      expected += pixel;
    }
    EXPECT_EQ(picture[std::size_t(y)], expected);
  }
  EXPECT_EQ(component.GetWidth(), 24);
  EXPECT_EQ(component.GetHeight(), 24);
  // The height is already 24, so there is one call and not two.
  EXPECT_EQ(component.Bounds, (std::vector<std::array<int, 2>>{{24, 24}})) << "the height is left alone";
}

TEST_F(CardComponent, PaintSetsTheWidthBackFirstThenTheHeight) {
  TProbe component;
  component.SetBounds(0, 0, 30, 40);
  component.Bounds.clear();
  TPixelSurface surface(30, 40, Ground);
  component.PaintTo(surface.Dc(), 0, 0);
  // The first entry still carries the old height of 40, which proves that the width is set on its
  // own before the height.
  EXPECT_EQ(component.Bounds, (std::vector<std::array<int, 2>>{{24, 40}, {24, 24}}));
  // The frame followed the size the control had: bottom edge at y 38.
  const std::vector<std::string> picture = surface.Picture(Legend);
  // For a control of 30 by 40 the frame is Rectangle(0, 0, 29, 39). GDI leaves out the right and
  // bottom edges, so the outline ends at x 28 and y 38, and the bottom row is 29 pixels long. Both
  // checks lie below the lamp, which ends at y 23.
  EXPECT_EQ(picture[38].substr(0, 29), std::string(29, '#'));
  EXPECT_EQ(picture[30][28], '#');
}

}  // namespace
