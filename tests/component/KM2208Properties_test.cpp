// KM2208Properties_test.cpp - the published-property tables of TKM2208 and its channel sets.
// Entry by entry, and storing and loading forms of cards with the fake driver.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Dravik.h"
#include "FakeDriver.h"
#include "KM2208.h"
#include "Register.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/Forms.h"
#include "vcl/TypInfo.h"

namespace {

using KM2208::TAnalogOut;
using KM2208::TDigitalOut;
using KM2208::TKM2208;
using Testing::TFakeDriver;
using Testing::TLowBlock;
using Vcl::TAccessKind;
using Vcl::TTypeKind;

// Control codes as the fake driver records them. A successful activation sends the enable request
// first and the activation request second, so the numbers do not appear in rising order.
constexpr std::uint32_t EnableCode = 3;
constexpr std::uint32_t ActivateCode = 2;

// ---- The tables ------------------------------------------------------------------------------

TEST(KM2208Properties, TKM2208PublishesTheControlsNineThenItsOwnSix) {
  const Vcl::TClassInfo& info = TKM2208::ClassInfo;
  EXPECT_STREQ(info.ClassName, "TKM2208");
  EXPECT_EQ(info.Parent, &Vcl::TCustomControl::ClassInfo);
  EXPECT_STREQ(info.UnitName, "KM2208");
  // PropCount includes the inherited properties, 9 + 6 = 15, while info.Properties holds only the
  // six that the class adds itself.
  EXPECT_EQ(info.PropCount, 15);
  EXPECT_TRUE(Vcl::CheckClassInfo(info));

  // The flattened list puts the ancestors' properties first, so the nine inherited names must fill
  // places 0 to 8 in exactly this order.
  const std::vector<const Vcl::TPropInfo*> all = Vcl::AllProperties(info);
  const char* inherited[] = {"Name", "Tag", "Left", "Top", "Width", "Height", "Cursor", "Hint", "HelpContext"};
  ASSERT_EQ(all.size(), 15u);
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(all[static_cast<std::size_t>(i)]->Name, inherited[i]);

  // One expected row of the table. Index, Stored and Position are left out because the loop checks
  // them by a common rule.
  struct TEntry {
    const char* Name;
    TTypeKind Kind;
    const char* TypeName;
    TAccessKind ReaderKind;
    const char* Reader;
    TAccessKind WriterKind;
    const char* Writer;
    std::int32_t Default;
  };
  // Rows stand in publishing order, which is also the order of storing. Only Visible has a
  // default, 1 for true, so a visible card stores no Visible line; the NoDefault values are
  // written even when they are zero or False.
  const TEntry own[] = {
      {"Active", TTypeKind::Boolean, "Boolean", TAccessKind::Field, "FActive", TAccessKind::Method, "SetActive",
       Vcl::NoDefault},
      {"SelectedCard", TTypeKind::Integer, "Integer", TAccessKind::Field, "FSelectedCard", TAccessKind::Method,
       "SelectCard", Vcl::NoDefault},
      {"AnalogOut", TTypeKind::Class, "TAnalogOut", TAccessKind::Field, "FAnalogOut", TAccessKind::Field, "FAnalogOut",
       Vcl::NoDefault},
      {"DigitalOut", TTypeKind::Class, "TDigitalOut", TAccessKind::Field, "FDigitalOut", TAccessKind::Field,
       "FDigitalOut", Vcl::NoDefault},
      {"OnActivate", TTypeKind::Method, "TNotifyEvent", TAccessKind::Field, "FOnActivate", TAccessKind::Field,
       "FOnActivate", Vcl::NoDefault},
      {"Visible", TTypeKind::Boolean, "Boolean", TAccessKind::Field, "FVisible", TAccessKind::Method, "SetVisible", 1},
  };
  ASSERT_EQ(info.Properties.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const Vcl::TPropInfo& entry = info.Properties[i];
    SCOPED_TRACE(own[i].Name);
    EXPECT_STREQ(entry.Name, own[i].Name);
    EXPECT_EQ(entry.Type.Kind, own[i].Kind);
    EXPECT_STREQ(entry.Type.Name, own[i].TypeName);
    EXPECT_EQ(entry.Reader.Kind, own[i].ReaderKind);
    EXPECT_STREQ(entry.Reader.Name, own[i].Reader);
    EXPECT_EQ(entry.Writer.Kind, own[i].WriterKind);
    EXPECT_STREQ(entry.Writer.Name, own[i].Writer);
    EXPECT_EQ(entry.Index, Vcl::NoIndex);
    EXPECT_EQ(entry.Default, own[i].Default);
    EXPECT_TRUE(entry.Stored);
    // Positions continue after the nine inherited ones: Active is 9, SelectedCard 10, OnActivate
    // 13 and Visible 14. Storing follows them, which is why Active comes before OnActivate in a
    // stored form.
    EXPECT_EQ(entry.Position, static_cast<std::int32_t>(9 + i));
  }
  // The name in the type entry is only text; this link to the set's own table is what leads from
  // AnalogOut to Output01 and its siblings.
  EXPECT_EQ(info.Properties[2].Type.ClassType, &TAnalogOut::ClassInfo);
  EXPECT_EQ(info.Properties[3].Type.ClassType, &TDigitalOut::ClassInfo);
  // Loading never replaces an owned set: the class entries' writers are named, never called.
  EXPECT_EQ(info.Properties[2].Writer.Code, nullptr);
  EXPECT_EQ(info.Properties[3].Writer.Code, nullptr);
}

// Both sets have the same shape and differ only in the value type, so one loop checks them against
// one naming and numbering rule.
TEST(KM2208Properties, TheChannelSetsPublishOutput01ToOutput16WithIndexKMinusOne) {
  const struct {
    const Vcl::TClassInfo* Info;
    const char* ClassName;
    TTypeKind Kind;
  } sets[] = {{&TAnalogOut::ClassInfo, "TAnalogOut", TTypeKind::Float},
              {&TDigitalOut::ClassInfo, "TDigitalOut", TTypeKind::Boolean}};
  for (const auto& set : sets) {
    SCOPED_TRACE(set.ClassName);
    EXPECT_STREQ(set.Info->ClassName, set.ClassName);
    EXPECT_EQ(set.Info->Parent, &Vcl::TPersistent::ClassInfo);
    EXPECT_STREQ(set.Info->UnitName, "KM2208");
    EXPECT_EQ(set.Info->PropCount, 16);
    EXPECT_EQ(set.Info->Create, nullptr) << "not a component";
    EXPECT_TRUE(Vcl::CheckClassInfo(*set.Info));
    ASSERT_EQ(set.Info->Properties.size(), 16u);
    for (int k = 1; k <= 16; ++k) {
      const Vcl::TPropInfo& entry = set.Info->Properties[static_cast<std::size_t>(k - 1)];
      // Pads to two digits: k = 9 gives Output09 and k = 10 gives Output10.
      const std::string name = std::string("Output") + (k < 10 ? "0" : "") + std::to_string(k);
      SCOPED_TRACE(name);
      EXPECT_EQ(entry.Name, name);
      EXPECT_EQ(entry.Type.Kind, set.Kind);
      EXPECT_EQ(entry.Reader.Kind, TAccessKind::Method);
      EXPECT_STREQ(entry.Reader.Name, "GetOutPut");
      EXPECT_EQ(entry.Writer.Kind, TAccessKind::Method);
      EXPECT_STREQ(entry.Writer.Name, "SetOutput");
      // All sixteen entries name the same reader and writer, so the index alone tells the channels
      // apart. It counts from 0 while the names count from 1: Output16 carries index 15.
      EXPECT_EQ(entry.Index, k - 1);
      EXPECT_EQ(entry.Default, Vcl::NoDefault);
      EXPECT_TRUE(entry.Stored);
      // Positions start at 0 here, unlike those of TKM2208, because the sixteen outputs are all
      // the properties that the set has.
      EXPECT_EQ(entry.Position, k - 1);
    }
  }
}

// ---- Forms of cards --------------------------------------------------------------------------

// The form of these tests, with the handler that its stored forms bind.
class TCardForm : public Vcl::TForm {
public:
  using TForm::TForm;
  // Counts its calls and keeps the last sender, so a test can tell a handler that was merely bound
  // from one that loading has called.
  void KM22081Activate(Vcl::TObject* sender) {
    ++Calls;
    Sender = sender;
  }
  int Calls = 0;
  Vcl::TObject* Sender = nullptr;
  static const Vcl::TClassInfo ClassInfo;
};
// Connects the name written in a form's text to the method. A name missing from this table fails
// the load, as the Missing case in the last test shows.
const Vcl::TMethodInfo CardFormHandlers[] = {Vcl::Handler<&TCardForm::KM22081Activate>("KM22081Activate")};
const Vcl::TClassInfo TCardForm::ClassInfo = {"TCardForm", &Vcl::TForm::ClassInfo, "Tests", 10, {}, CardFormHandlers,
                                              &typeid(TCardForm), nullptr};

// The stored form of a new component, at once.
const char* const NewComponentForm =
    "object Form1: TCardForm\n"
    "  Left = 0\n  Top = 0\n  Width = 0\n  Height = 0\n"
    "  object KM22081: TKM2208\n"
    "    Left = 0\n    Top = 0\n    Width = 24\n    Height = 24\n"
    "    Active = False\n"
    "    SelectedCard = 0\n"
    "    AnalogOut.Output01 = 0.0\n    AnalogOut.Output02 = 0.0\n    AnalogOut.Output03 = 0.0\n"
    "    AnalogOut.Output04 = 0.0\n    AnalogOut.Output05 = 0.0\n    AnalogOut.Output06 = 0.0\n"
    "    AnalogOut.Output07 = 0.0\n    AnalogOut.Output08 = 0.0\n    AnalogOut.Output09 = 0.0\n"
    "    AnalogOut.Output10 = 0.0\n    AnalogOut.Output11 = 0.0\n    AnalogOut.Output12 = 0.0\n"
    "    AnalogOut.Output13 = 0.0\n    AnalogOut.Output14 = 0.0\n    AnalogOut.Output15 = 0.0\n"
    "    AnalogOut.Output16 = 0.0\n"
    "    DigitalOut.Output01 = False\n    DigitalOut.Output02 = False\n    DigitalOut.Output03 = False\n"
    "    DigitalOut.Output04 = False\n    DigitalOut.Output05 = False\n    DigitalOut.Output06 = False\n"
    "    DigitalOut.Output07 = False\n    DigitalOut.Output08 = False\n    DigitalOut.Output09 = False\n"
    "    DigitalOut.Output10 = False\n    DigitalOut.Output11 = False\n    DigitalOut.Output12 = False\n"
    "    DigitalOut.Output13 = False\n    DigitalOut.Output14 = False\n    DigitalOut.Output15 = False\n"
    "    DigitalOut.Output16 = False\n"
    "  end\n"
    "end\n";

// The form of the typical road: active, card 2, some outputs, a bound handler.
const char* const TypicalForm =
    "object Form1: TCardForm\n"
    "  object KM22081: TKM2208\n"
    "    Left = 8\n    Top = 8\n    Width = 24\n    Height = 24\n"
    "    Active = True\n"
    "    SelectedCard = 2\n"
    "    AnalogOut.Output01 = 1.5\n"
    "    AnalogOut.Output03 = 12.5\n"
    "    DigitalOut.Output02 = True\n"
    "    DigitalOut.Output16 = True\n"
    "    OnActivate = KM22081Activate\n"
    "  end\n"
    "end\n";

// Gives each test a fake driver, a block in low memory and the registered classes. A test starts
// without a driver's block and calls Attach when it wants one; registry and driver variables live
// outside the fixture, so both are restored afterwards.
class CardForms : public ::testing::Test {
protected:
  void SetUp() override {
    Testing::ResetDriverVariables();
    // A request that the test has not prepared for gets status 1 and the address of this fixture's
    // block, so activation keeps working on the same memory that the test inspects.
    Fake.DefaultReply = {1, TFakeDriver::AddressWord(Block.Block()), true};
    Vcl::RegisterClass(Vcl::TForm::ClassInfo);
    Vcl::RegisterClass(TCardForm::ClassInfo);
    Register();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no form is loaded against
    // an incomplete registry.
    ASSERT_TRUE(Vcl::TakeRegistrationErrors().empty());
  }
  void TearDown() override {
    for (const Vcl::TClassInfo* info : {&TKM2208::ClassInfo, &TCardForm::ClassInfo, &Vcl::TForm::ClassInfo})
      Vcl::UnRegisterClass(*info);
    // TearDown runs before the members are destroyed. RTD may still point into Block at this
    // moment, so the driver variables are reset while that memory exists.
    Testing::ResetDriverVariables();
  }

  // Sets the library's global pointer directly instead of opening the driver, so attaching itself
  // leaves nothing in Fake.Requests.
  void Attach() { RTD = Block.Block(); }
  TRTDBlock* B() const { return Block.Block(); }

  // Hands out the recorded requests as pairs of code and first argument and empties the record. A
  // second call therefore sees only what came in between, and a call whose result is ignored just
  // discards earlier traffic.
  std::vector<std::array<std::uint32_t, 2>> TakeRequests() {
    std::vector<std::array<std::uint32_t, 2>> requests;
    for (const TFakeDriver::TRequest& request : Fake.Requests) {
      std::uint32_t argument = 0;
      // The argument is the first 32-bit word of the input buffer; memcpy reads it without relying
      // on the buffer's alignment.
      std::memcpy(&argument, request.In.data(), 4);
      requests.push_back({request.Code, argument});
    }
    Fake.Requests.clear();
    return requests;
  }

  void Load(TCardForm& form, const std::string& text) {
    const Platform::TStatus loaded = Vcl::ReadFormText(form, text, "form.txt");
    // ASSERT leaves only this helper, not the calling test, which goes on with whatever the form
    // holds.
    ASSERT_TRUE(loaded) << loaded.Error().Describe();
  }
  std::string Store(TCardForm& form) {
    auto text = Vcl::WriteFormText(form);
    // ASSERT needs a function returning void, so a failed write is recorded with ADD_FAILURE and
    // the caller gets an empty string.
    if (!text) ADD_FAILURE() << text.Error().Describe();
    return text ? *text : std::string();
  }
  // The cast is unchecked: the index must name an existing component that is a TKM2208. Components
  // count in order of creation, from 0.
  static TKM2208& Card(TCardForm& form, int index = 0) { return *static_cast<TKM2208*>(form.GetComponent(index)); }

  TFakeDriver Fake;
  TLowBlock Block;
};

using TRequests = std::vector<std::array<std::uint32_t, 2>>;

TEST_F(CardForms, ANewComponentStoredAtOnceIsInactiveOnCardZeroWithEveryOutputAndNoVisible) {
  TCardForm form(nullptr);
  form.SetName("Form1");
  // The form passed to the constructor owns the card, so the test must not delete it.
  auto* card = new TKM2208(&form);
  card->SetName("KM22081");
  EXPECT_EQ(Store(form), NewComponentForm);
}

TEST_F(CardForms, AnInvisibleComponentStoresVisibleFalseAndLoadsInvisible) {
  TCardForm form(nullptr);
  form.SetName("Form1");
  (new TKM2208(&form))->SetName("Shown");
  auto* hidden = new TKM2208(&form);
  hidden->SetName("Hidden");
  hidden->SetVisible(false);
  const std::string stored = Store(form);
  const std::size_t second = stored.find("object Hidden");
  ASSERT_NE(second, std::string::npos);
  // The first Visible in the whole text must be the one behind Hidden's header. Shown is stored
  // earlier, so a line of its own would be found first and the positions would differ.
  EXPECT_EQ(stored.find("    Visible"), stored.find("    Visible = False\n", second));
  // Starts one character past the first match, so it can only find a second occurrence.
  EXPECT_EQ(stored.find("Visible", stored.find("Visible") + 1), std::string::npos) << "only the hidden one";

  TCardForm loaded(nullptr);
  Load(loaded, stored);
  EXPECT_TRUE(Card(loaded, 0).GetVisible());
  EXPECT_FALSE(Card(loaded, 1).GetVisible());
}

TEST_F(CardForms, WithTheDriverTheTypicalFormActivatesFromCardZeroAndWritesCardTwoWithoutCallingTheHandler) {
  Attach();
  // With state 0 the activation really sends its requests, which the test compares further down.
  Rtd::State(B()).Store(0);
  // Cards 0 and 2 get different counts so that the result shows which card the baseline came from:
  // 700 - 40 = 660 for card 0, but 700 - 700 = 0 had it been taken on card 2.
  Rtd::ScanCount(B(), 0).Store(1000);
  Rtd::PulseCount(B(), 0).Store(40);
  Rtd::ScanCount(B(), 2).Store(5000);
  Rtd::PulseCount(B(), 2).Store(700);
  // Bit 0 and bit 16 are set beforehand to show that writing single outputs keeps the other bits
  // of the word.
  Rtd::DigOutBits(B(), 2).Store(0x00010001u);
  Rtd::DigOutBits(B(), 0).Store(0);
  // Card 0's record is the 256 bytes from offset 40. The copy is taken after the counts above are
  // stored, since those would otherwise show up as changes.
  const std::vector<unsigned char> cardZero(Block.Bytes() + 40, Block.Bytes() + 40 + 256);
  // The counts that the two analog outputs come to on card 2 by their range codes.
  Rtd::DACounts(B(), 3, 0).Store(0);
  // Channels 0 and 2 of card 2 get different range codes, so an output converted with the wrong
  // channel's range gives a different count.
  DACRanges[2][0] = 0;
  DACRanges[2][2] = 1;
  SetDAVoltage(3, 0, 1.5);
  const std::uint16_t countOf1Point5 = Rtd::DACounts(B(), 3, 0).Load();
  // Card 3 serves as scratch space for the expected counts. Its range is now that of card 2's
  // channel 2, and the voltage is 10.0 because the form's 12.5 is limited to that.
  DACRanges[3][0] = 1;
  SetDAVoltage(3, 0, 10.0);
  const std::uint16_t countOf10 = Rtd::DACounts(B(), 3, 0).Load();
  // Discards anything recorded during the preparation, so the comparison below holds only the
  // requests of the load.
  TakeRequests();

  TCardForm form(nullptr);
  Load(form, TypicalForm);
  TKM2208& card = Card(form);
  // Active is assigned before SelectedCard, so both requests belong to the activation and moving
  // to card 2 adds none.
  EXPECT_EQ(TakeRequests(), (TRequests{{EnableCode, 1}, {ActivateCode, 0}}));
  EXPECT_TRUE(card.GetActive());
  EXPECT_EQ(card.GetSelectedCard(), 2);
  // The baselines are card 0's, taken before SelectedCard moved the component to card 2.
  EXPECT_EQ(card.GetCountPulses(), 700 - 40);
  // Every stored output went into card 2's record, and card 0's record was not touched, but
  // for ActivateFlag, which the activation request sets on every card.
  EXPECT_EQ(Rtd::DACounts(B(), 2, 0).Load(), countOf1Point5);
  EXPECT_EQ(Rtd::DACounts(B(), 2, 2).Load(), countOf10);
  // Output02 sets bit 1 and Output16 sets bit 15: 0x00010001 | 0x0002 | 0x8000 = 0x00018003, with
  // bits 0 and 16 kept.
  EXPECT_EQ(Rtd::DigOutBits(B(), 2).Load(), 0x00018003u);
  std::vector<unsigned char> cardZeroNow(Block.Bytes() + 40, Block.Bytes() + 40 + 256);
  // These two bytes hold ActivateFlag, which may change; copying the old values over them takes
  // them out of the comparison.
  cardZeroNow[100] = cardZero[100];
  cardZeroNow[101] = cardZero[101];
  EXPECT_EQ(cardZeroNow, cardZero);
  // Bound, and not called by loading.
  EXPECT_TRUE(card.GetOnActivate().Assigned());
  EXPECT_EQ(form.Calls, 0);
  // Calling the event by hand proves that it leads to this form's own method and passes the sender
  // on.
  card.GetOnActivate()(&card);
  EXPECT_EQ(form.Calls, 1);
  EXPECT_EQ(form.Sender, &card);
}

// Properties are assigned in the order the form holds them: a hand-written form that binds the
// handler before Active has it called by the activation while loading.
TEST_F(CardForms, AHandBoundHandlerBeforeActiveIsCalledWhileLoading) {
  Attach();
  Rtd::State(B()).Store(0);
  TCardForm form(nullptr);
  Load(form, "object Form1: TCardForm\n  object KM22081: TKM2208\n    OnActivate = KM22081Activate\n"
             "    Active = True\n  end\nend\n");
  EXPECT_EQ(form.Calls, 1);
  EXPECT_EQ(form.Sender, &Card(form));
  // The same form in binary.
  TCardForm again(nullptr);
  // The writer puts Active, position 9, ahead of OnActivate, position 13, whatever order the text
  // had, so in this load nothing is bound yet when the activation happens.
  Load(again, *Vcl::WriteForm(form, Vcl::FormText::TFormat::Binary));
  EXPECT_EQ(again.Calls, 0) << "stored in position order: Active before OnActivate";
}

// Attach is not called, so there is no block to write to. Outputs, card number and handler must
// survive in the component alone, while Active = True does not take hold.
TEST_F(CardForms, WithoutTheDriverTheTypicalFormLoadsInactiveWithItsOutputsCachedAndStoresSo) {
  TCardForm form(nullptr);
  Load(form, TypicalForm);
  TKM2208& card = Card(form);
  EXPECT_TRUE(TakeRequests().empty());
  EXPECT_FALSE(card.GetActive());
  EXPECT_EQ(card.GetSelectedCard(), 2);
  EXPECT_EQ(card.GetAnalogOut()->GetOutPut(0), 1.5);
  // The form says 12.5; the cache already holds the limited value, so 10.0 is also what gets
  // stored below.
  EXPECT_EQ(card.GetAnalogOut()->GetOutPut(2), 10.0);
  EXPECT_TRUE(card.GetDigitalOut()->GetOutPut(1));
  EXPECT_TRUE(card.GetDigitalOut()->GetOutPut(15));
  EXPECT_FALSE(card.GetDigitalOut()->GetOutPut(0));

  const std::string stored = Store(form);
  for (const char* line : {"    Active = False\n", "    SelectedCard = 2\n", "    AnalogOut.Output01 = 1.5\n",
                           "    AnalogOut.Output03 = 10.0\n", "    DigitalOut.Output02 = True\n",
                           "    DigitalOut.Output16 = True\n", "    DigitalOut.Output01 = False\n",
                           "    OnActivate = KM22081Activate\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(stored.find(line), std::string::npos);
  }
}

TEST_F(CardForms, AnOutputOfTwelveAndAHalfLoadsAsTenAndStoresAsTen) {
  for (bool driver : {false, true}) {
    SCOPED_TRACE(driver ? "with the driver" : "without");
    // Set anew in each round, so the limit is shown to apply in the cached value whether or not
    // there is a block.
    RTD = driver ? B() : nullptr;
    TCardForm form(nullptr);
    Load(form, "object Form1: TCardForm object KM22081: TKM2208 AnalogOut.Output03 = 12.5 end end");
    EXPECT_EQ(Card(form).GetAnalogOut()->GetOutPut(2), 10.0);
    EXPECT_NE(Store(form).find("    AnalogOut.Output03 = 10.0\n"), std::string::npos);
  }
}

TEST_F(CardForms, APartialFormChangesOnlyTheOutputsItHolds) {
  Attach();
  // Each channel starts with its own count, 100 to 115, so a write to the wrong channel is
  // noticed.
  for (int channel = 0; channel < 16; ++channel) Rtd::DACounts(B(), 0, channel).Store(static_cast<std::uint16_t>(100 + channel));
  Rtd::DigOutBits(B(), 0).Store(0xFFFF00F0u);
  TCardForm form(nullptr);
  Load(form,
       "object Form1: TCardForm\n  object KM22081: TKM2208\n"
       "    AnalogOut.Output05 = 0.0\n    DigitalOut.Output01 = True\n    DigitalOut.Output08 = False\n"
       "  end\nend\n");
  TKM2208& card = Card(form);
  for (int channel = 0; channel < 16; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    // Channel 4 is Output05, the one analog output in the form; its count is checked after the
    // loop.
    if (channel != 4) {
      EXPECT_EQ(Rtd::DACounts(B(), 0, channel).Load(), 100 + channel) << "the card's output stays";
    }
    // The set does not read the card: its cache stays 0.0 although the counts are 100 and up.
    // Likewise digital channels 4 to 6 read False while their bits on the card are set.
    EXPECT_EQ(card.GetAnalogOut()->GetOutPut(channel), 0.0) << "the cache is the new set's";
    if (channel != 0) {
      EXPECT_FALSE(card.GetDigitalOut()->GetOutPut(channel));
    }
  }
  EXPECT_NE(Rtd::DACounts(B(), 0, 4).Load(), 104) << "Output05 was written";
  EXPECT_TRUE(card.GetDigitalOut()->GetOutPut(0));
  // Output01 sets bit 0 and Output08 clears bit 7, so the low byte goes from 0xF0 to 0xF1 and then
  // to 0x71. The upper half stays 0xFFFF.
  EXPECT_EQ(Rtd::DigOutBits(B(), 0).Load(), 0xFFFF0071u);
}

TEST_F(CardForms, ACardOutsideTheFourTouchesNoRecordButKeepsItsOutputs) {
  Attach();
  // The whole block is compared, not just the four records, so a write computed from card number 7
  // would show anywhere within it.
  const std::vector<unsigned char> before(Block.Bytes(), Block.Bytes() + TLowBlock::Size);
  TCardForm form(nullptr);
  Load(form, "object Form1: TCardForm object KM22081: TKM2208 SelectedCard = 7 AnalogOut.Output01 = 2.5 "
             "DigitalOut.Output01 = True end end");
  EXPECT_EQ(std::vector<unsigned char>(Block.Bytes(), Block.Bytes() + TLowBlock::Size), before);
  EXPECT_EQ(Card(form).GetSelectedCard(), 7);
  EXPECT_EQ(Card(form).GetAnalogOut()->GetOutPut(0), 2.5);
}

TEST_F(CardForms, AnOutputChangedInTheDesignersPropertyEditorActsOnTheCardAtOnce) {
  Attach();
  Rtd::DigOutBits(B(), 1).Store(0x00000001u);
  TCardForm form(nullptr);
  auto* card = new TKM2208(&form);
  card->SelectCard(1);
  // The property editor writes through the tables, as loading does.
  const Vcl::TPropInfo& digitalOut = *Vcl::FindPropInfo(TKM2208::ClassInfo, "DigitalOut");
  // Reading the class property yields a pointer to the card's own set, not a copy, so writing
  // through it reaches the selected card.
  Vcl::TPropValue set = digitalOut.Reader.Code(*card, digitalOut.Index);
  const Vcl::TPropInfo& output16 = *Vcl::FindPropInfo(TDigitalOut::ClassInfo, "Output16");
  // The index from the entry, 15, picks the channel, so bit 15 joins bit 0 and the word becomes
  // 0x8001. std::get throws if the value holds anything but a TPersistent pointer.
  output16.Writer.Code(*std::get<Vcl::TPersistent*>(set), output16.Index, Vcl::TPropValue(true));
  EXPECT_EQ(Rtd::DigOutBits(B(), 1).Load(), 0x00008001u);
  EXPECT_TRUE(card->GetDigitalOut()->GetOutPut(15));
}

TEST_F(CardForms, StoringThenLoadingGivesTheSameComponentsAndLoadingThenStoringTheSameText) {
  TCardForm form(nullptr);
  Load(form, TypicalForm);
  // Two values that text loses easily: the sign of a zero, and a fraction that needs enough digits
  // to come back as the same double.
  Card(form).GetAnalogOut()->SetOutput(15, -0.0);
  Card(form).GetAnalogOut()->SetOutput(7, 1.0 / 3.0);
  const std::string stored = Store(form);
  TCardForm again(nullptr);
  Load(again, stored);
  for (int channel = 0; channel < 16; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    // Compares bit patterns because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(Card(again).GetAnalogOut()->GetOutPut(channel)),
              std::bit_cast<std::uint64_t>(Card(form).GetAnalogOut()->GetOutPut(channel)));
    EXPECT_EQ(Card(again).GetDigitalOut()->GetOutPut(channel), Card(form).GetDigitalOut()->GetOutPut(channel));
  }
  EXPECT_EQ(Card(again).GetLeft(), 8);
  EXPECT_EQ(Store(again), stored);
}

TEST_F(CardForms, ABadFormChangesNothingOnAnyCard) {
  Attach();
  // State 0 is what lets the typical form activate, so a load that began applying properties
  // before finding the mistake would leave requests behind.
  Rtd::State(B()).Store(0);
  const std::vector<unsigned char> before(Block.Bytes(), Block.Bytes() + TLowBlock::Size);
  TakeRequests();
  const struct {
    std::string Text;
    std::string Message;
  } cases[] = {
      {std::string(TypicalForm).replace(std::string(TypicalForm).find("end\nend"), 0, "    NoSuch = 1\n  "),
       "form.txt:14:7: unknown property \"NoSuch\" of TKM2208"},
      {std::string(TypicalForm).replace(std::string(TypicalForm).find("KM22081Activate"), 15, "Missing"),
       "form.txt:13:18: unknown handler \"Missing\" of TCardForm"},
      {std::string(TypicalForm).replace(std::string(TypicalForm).find("1.5"), 3, "'x'"),
       "form.txt:9:26: expected a number for \"Output01\", found a string"},
      {std::string(TypicalForm).replace(std::string(TypicalForm).find("  end"), 0,
                                        "    DigitalOut.Output17 = True\n"),
       "form.txt:14:16: unknown property \"Output17\" of TDigitalOut"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Message);
    TCardForm form(nullptr);
    const Platform::TStatus loaded = Vcl::ReadFormText(form, test.Text, "form.txt");
    // Must be fatal, since the next line reads the error, which only a failed load has.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.Error().Describe(), test.Message);
    // The card that precedes the mistake in the text must not remain in the form either.
    EXPECT_EQ(form.GetComponentCount(), 0);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_EQ(std::vector<unsigned char>(Block.Bytes(), Block.Bytes() + TLowBlock::Size), before);
  }
}

}  // namespace
