// TypInfo_test.cpp - the published-property tables.
// The class library's own entry by entry, the look-ups, the readers and writers, and the table check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestClasses.h"
#include "vcl/Controls.h"
#include "vcl/Forms.h"
#include "vcl/TypInfo.h"

namespace {

using Vcl::TAccessKind;
using Vcl::TClassInfo;
using Vcl::TPropInfo;
using Vcl::TTypeKind;

// One entry as a test states it.
struct TExpectedEntry {
  const char* Name;
  TTypeKind Kind;
  const char* TypeName;
  TAccessKind ReaderKind;
  const char* Reader;
  TAccessKind WriterKind;
  const char* Writer;
  // NoIndex stands for an accessor that takes no index. An entry whose accessors serve several
  // properties holds the number that tells them apart.
  std::int32_t Index;
  // NoDefault marks an entry without a default. A 0 here is a real default, as Tag and Cursor
  // have.
  std::int32_t Default;
  // Counted over the inherited entries too, so the first entry of a class continues where its
  // parent's count ends: TControl's Left is 2 because TComponent holds 0 and 1.
  std::int32_t Position;
};

// Compares the entries a class adds itself, one by one and in table order; inherited entries are
// not in Properties and must not be listed. The size is asserted first, so the loop cannot index
// past either list. That assertion leaves only this helper, and the calling test goes on.
void ExpectEntries(const TClassInfo& info, const std::vector<TExpectedEntry>& expected) {
  ASSERT_EQ(info.Properties.size(), expected.size()) << info.ClassName;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TPropInfo& entry = info.Properties[i];
    const TExpectedEntry& want = expected[i];
    SCOPED_TRACE(std::string(info.ClassName) + "." + want.Name);
    // The names are compared as text, since the table's literals and the test's need not share an
    // address.
    EXPECT_STREQ(entry.Name, want.Name);
    EXPECT_EQ(entry.Type.Kind, want.Kind);
    EXPECT_STREQ(entry.Type.Name, want.TypeName);
    EXPECT_EQ(entry.Reader.Kind, want.ReaderKind);
    EXPECT_STREQ(entry.Reader.Name, want.Reader);
    EXPECT_EQ(entry.Writer.Kind, want.WriterKind);
    EXPECT_STREQ(entry.Writer.Name, want.Writer);
    EXPECT_EQ(entry.Index, want.Index);
    EXPECT_EQ(entry.Default, want.Default);
    // Stored has no column in TExpectedEntry: each entry compared here must have it true.
    EXPECT_TRUE(entry.Stored);
    EXPECT_EQ(entry.Position, want.Position);
  }
}

constexpr auto Field = TAccessKind::Field;
constexpr auto Method = TAccessKind::Method;

// Walks the chain from TPersistent down to TForm. PropCount includes what is inherited, while
// Properties holds only a class's own entries: 0 for TPersistent, 2 for TComponent, 2 + 7 = 9 for
// TControl and 9 + 1 = 10 for TForm. A new entry in an ancestor shifts the counts and positions of
// all classes below it.
TEST(TypInfo, TheClassLibraryPublishesNineForEveryControl) {
  EXPECT_STREQ(Vcl::TPersistent::ClassInfo.ClassName, "TPersistent");
  EXPECT_EQ(Vcl::TPersistent::ClassInfo.Parent, nullptr);
  EXPECT_EQ(Vcl::TPersistent::ClassInfo.PropCount, 0);

  EXPECT_EQ(Vcl::TComponent::ClassInfo.Parent, &Vcl::TPersistent::ClassInfo);
  EXPECT_STREQ(Vcl::TComponent::ClassInfo.UnitName, "Classes");
  EXPECT_EQ(Vcl::TComponent::ClassInfo.PropCount, 2);
  ExpectEntries(Vcl::TComponent::ClassInfo,
                {{"Name", TTypeKind::String, "string", Field, "FName", Method, "SetName", Vcl::NoIndex, Vcl::NoDefault, 0},
                 {"Tag", TTypeKind::Integer, "Integer", Field, "FTag", Method, "SetTag", Vcl::NoIndex, 0, 1}});

  EXPECT_EQ(Vcl::TControl::ClassInfo.Parent, &Vcl::TComponent::ClassInfo);
  EXPECT_STREQ(Vcl::TControl::ClassInfo.UnitName, "Controls");
  EXPECT_EQ(Vcl::TControl::ClassInfo.PropCount, 9);
  ExpectEntries(
      Vcl::TControl::ClassInfo,
      {{"Left", TTypeKind::Integer, "Integer", Field, "FLeft", Method, "SetLeft", Vcl::NoIndex, Vcl::NoDefault, 2},
       {"Top", TTypeKind::Integer, "Integer", Field, "FTop", Method, "SetTop", Vcl::NoIndex, Vcl::NoDefault, 3},
       {"Width", TTypeKind::Integer, "Integer", Field, "FWidth", Method, "SetWidth", Vcl::NoIndex, Vcl::NoDefault, 4},
       {"Height", TTypeKind::Integer, "Integer", Field, "FHeight", Method, "SetHeight", Vcl::NoIndex, Vcl::NoDefault, 5},
       {"Cursor", TTypeKind::Integer, "TCursor", Field, "FCursor", Method, "SetCursor", Vcl::NoIndex, 0, 6},
       {"Hint", TTypeKind::String, "string", Field, "FHint", Method, "SetHint", Vcl::NoIndex, Vcl::NoDefault, 7},
       {"HelpContext", TTypeKind::Integer, "THelpContext", Field, "FHelpContext", Method, "SetHelpContext",
        Vcl::NoIndex, 0, 8}});
  // The range is not part of TExpectedEntry, so it is checked apart. Cursor has the kind Integer
  // like Left, but its type limits it to 16 signed bits, and loading a form refuses a value
  // outside that.
  EXPECT_EQ(Vcl::FindPropInfo(Vcl::TControl::ClassInfo, "Cursor")->Type.MinValue, -32768);
  EXPECT_EQ(Vcl::FindPropInfo(Vcl::TControl::ClassInfo, "Cursor")->Type.MaxValue, 32767);

  // Both classes publish nothing of their own, yet their count must still carry the nine inherited
  // entries, or TForm's Caption could not be at position 9.
  for (const TClassInfo* info : {&Vcl::TWinControl::ClassInfo, &Vcl::TCustomControl::ClassInfo}) {
    SCOPED_TRACE(info->ClassName);
    EXPECT_EQ(info->PropCount, 9);
    EXPECT_TRUE(info->Properties.empty());
    EXPECT_STREQ(info->UnitName, "Controls");
  }
  EXPECT_EQ(Vcl::TCustomControl::ClassInfo.Parent, &Vcl::TWinControl::ClassInfo);
  EXPECT_EQ(Vcl::TWinControl::ClassInfo.Parent, &Vcl::TControl::ClassInfo);

  EXPECT_EQ(Vcl::TForm::ClassInfo.PropCount, 10);
  ExpectEntries(Vcl::TForm::ClassInfo, {{"Caption", TTypeKind::String, "string", Field, "FCaption", Method,
                                         "SetCaption", Vcl::NoIndex, Vcl::NoDefault, 9}});
}

TEST(TypInfo, EveryTableOfTheClassLibraryAndOfTheTestsPassesTheCheck) {
  for (const TClassInfo* info :
       {&Vcl::TPersistent::ClassInfo, &Vcl::TComponent::ClassInfo, &Vcl::TControl::ClassInfo,
        &Vcl::TWinControl::ClassInfo, &Vcl::TCustomControl::ClassInfo, &Vcl::TForm::ClassInfo,
        &Testing::TTestSettings::ClassInfo, &Testing::TTestGadget::ClassInfo, &Testing::TTestForm::ClassInfo}) {
    SCOPED_TRACE(info->ClassName);
    const Platform::TStatus checked = Vcl::CheckClassInfo(*info);
    // Error() is asked for only when the check failed, since a successful status has no error to
    // show.
    EXPECT_TRUE(checked) << (checked ? "" : checked.Error().Message);
  }
}

// The gadget has 16 entries: the nine that a control has, at positions 0 to 8, then its own seven
// from Armed at 9 to Visible at 15. An entry's index in the list must equal its Position.
TEST(TypInfo, AllPropertiesListsTheInheritedOnesFirstInPositionOrder) {
  const std::vector<const TPropInfo*> entries = Vcl::AllProperties(Testing::TTestGadget::ClassInfo);
  // Must stop the test on a mismatch, because the loop below uses the list's size to index names,
  // which holds exactly 16.
  ASSERT_EQ(entries.size(), 16u);
  const char* names[] = {"Name",        "Tag",   "Left",  "Top",   "Width",    "Height", "Cursor",  "Hint",
                         "HelpContext", "Armed", "Count", "Ratio", "Caption", "Settings", "OnFire", "Visible"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(entries[i]->Name, names[i]);
    EXPECT_EQ(entries[i]->Position, static_cast<std::int32_t>(i));
  }
}

TEST(TypInfo, LookUpsIgnoreCaseAndReachTheAncestors) {
  const TClassInfo& gadget = Testing::TTestGadget::ClassInfo;
  // Compares addresses: the look-up returns the entry inside the class's own table, not a copy of
  // it.
  EXPECT_EQ(Vcl::FindPropInfo(gadget, "armed"), &gadget.Properties[0]);
  EXPECT_STREQ(Vcl::FindPropInfo(gadget, "HELPCONTEXT")->Name, "HelpContext");
  EXPECT_EQ(Vcl::FindPropInfo(gadget, "NoSuch"), nullptr);
  // The start of a name is not a match; the whole name has to agree.
  EXPECT_EQ(Vcl::FindPropInfo(gadget, "Arme"), nullptr);
  EXPECT_TRUE(Vcl::InheritsFrom(gadget, Vcl::TComponent::ClassInfo));
  // The relation runs one way, from a class to its ancestors.
  EXPECT_FALSE(Vcl::InheritsFrom(Vcl::TComponent::ClassInfo, gadget));

  const TClassInfo& form = Testing::TTestForm::ClassInfo;
  ASSERT_NE(Vcl::FindMethod(form, "fire"), nullptr);
  EXPECT_STREQ(Vcl::FindMethod(form, "fire")->Name, "Fire");
  // TTestForm has a member function Hidden, as the binding below shows, but its table does not
  // publish it, so neither its name nor its code is found.
  EXPECT_EQ(Vcl::FindMethod(form, "Hidden"), nullptr);
  // The code of a published handler is the code that TNotifyEvent::Of binds, so that a
  // handler assigned by a program is found again by its name.
  Testing::TTestForm owner(nullptr);
  const Vcl::TNotifyEvent bound = Vcl::TNotifyEvent::Of<&Testing::TTestForm::Other>(&owner, "Other");
  ASSERT_NE(Vcl::FindMethodByCode(form, bound.Code()), nullptr);
  EXPECT_STREQ(Vcl::FindMethodByCode(form, bound.Code())->Name, "Other");
  const Vcl::TNotifyEvent hidden = Vcl::TNotifyEvent::Of<&Testing::TTestForm::Hidden>(&owner, "Hidden");
  EXPECT_EQ(Vcl::FindMethodByCode(form, hidden.Code()), nullptr);
  // An event without a handler has no code to search for, so a null code must give no method
  // instead of matching some entry.
  EXPECT_EQ(Vcl::FindMethodByCode(form, nullptr), nullptr);
}

TEST(TypInfo, FieldsAreReachedDirectlyAndMethodsWithTheEntrysIndex) {
  std::vector<std::string> log;
  // The test classes' setters append a line to the vector that WriterLog points to. It is local to
  // this test, so the pointer is cleared again at the end.
  Testing::WriterLog = &log;
  Testing::TTestGadget gadget(nullptr);
  gadget.SetName("G");
  const TClassInfo& info = Testing::TTestGadget::ClassInfo;

  // Count: a field both ways, so no setter runs.
  const TPropInfo& count = *Vcl::FindPropInfo(info, "Count");
  // An accessor gets the object, the entry's index and the value. Integers travel as std::int64_t
  // whatever the property's own width, so the value has to be built and read back with exactly
  // that type; std::get throws for another one.
  count.Writer.Code(gadget, count.Index, Vcl::TPropValue(std::int64_t{-7}));
  EXPECT_EQ(gadget.FCount, -7);
  EXPECT_EQ(std::get<std::int64_t>(count.Reader.Code(gadget, count.Index)), -7);

  // Armed: the field read directly, the setter for writing.
  const TPropInfo& armed = *Vcl::FindPropInfo(info, "Armed");
  armed.Writer.Code(gadget, armed.Index, Vcl::TPropValue(true));
  EXPECT_TRUE(std::get<bool>(armed.Reader.Code(gadget, armed.Index)));

  // The owned object's levels: one accessor pair, told apart by the index.
  const TPropInfo& settings = *Vcl::FindPropInfo(info, "Settings");
  // The gadget owns its settings object, so the entry offers no way to replace it. Its properties
  // are reached by reading the pointer and using the table of the object's class.
  EXPECT_EQ(settings.Writer.Code, nullptr);
  auto* owned = static_cast<Testing::TTestSettings*>(std::get<Vcl::TPersistent*>(settings.Reader.Code(gadget, 0)));
  ASSERT_EQ(owned, gadget.GetSettings());
  const TPropInfo& level2 = *Vcl::FindPropInfo(Testing::TTestSettings::ClassInfo, "Level2");
  // Level2 carries index 1, so the shared setter changes GetLevel(1) and leaves GetLevel(0) at
  // 0.0. The value 2.5 is exact in binary, which allows the plain comparison.
  level2.Writer.Code(*owned, level2.Index, Vcl::TPropValue(2.5));
  EXPECT_EQ(owned->GetLevel(1), 2.5);
  EXPECT_EQ(owned->GetLevel(0), 0.0);
  EXPECT_EQ(std::get<double>(level2.Reader.Code(*owned, level2.Index)), 2.5);

  // The inherited Visible, published by the gadget: its field and the control's setter.
  const TPropInfo& visible = *Vcl::FindPropInfo(info, "Visible");
  visible.Writer.Code(gadget, visible.Index, Vcl::TPropValue(false));
  EXPECT_FALSE(gadget.GetVisible());

  // Four values were written but only two lines are expected: Count went straight to its field,
  // and the setter of Visible does not log.
  EXPECT_EQ(log, (std::vector<std::string>{"G.Armed := True", "Settings.Level[1] := 2.5"}));
  Testing::WriterLog = nullptr;
}

// Tables that disagree with themselves, each with what the check must name.
TEST(TypInfo, TheCheckNamesWhatATableGetsWrong) {
  // A correct entry for a class directly below TComponent, whose own two entries take positions 0
  // and 1. Each table below changes it in one respect, so the message can only come from that
  // change.
  static const Vcl::TPropInfo level{"Level", Vcl::IntegerType,
                                    Vcl::ReadMethod<&Vcl::TComponent::GetTag>("GetTag"),
                                    Vcl::WriteMethod<&Vcl::TComponent::SetTag>("SetTag"), Vcl::NoIndex, Vcl::NoDefault,
                                    true, 2};
  // Takes the entry by value, so level itself stays correct for the next table.
  auto with = [](Vcl::TPropInfo entry, auto change) {
    change(entry);
    return entry;
  };
  // Serves two cases. With a count of 4 the count is reported, although the position is wrong too;
  // with the right count of 3 the position is reported. The count is therefore checked first.
  static const Vcl::TPropInfo wrongPosition[] = {with(level, [](auto& e) { e.Position = 3; })};
  // Tag is already published by TComponent, so the clash is with an inherited entry, not within
  // the table.
  static const Vcl::TPropInfo twice[] = {with(level, [](auto& e) { e.Name = "Tag"; })};
  static const Vcl::TPropInfo doubleDefault[] = {with(level, [](auto& e) {
    e.Type = Vcl::DoubleType;
    e.Default = 0;
  })};
  // A Boolean's default is 0 or 1, so 2 is the first value above the range.
  static const Vcl::TPropInfo defaultOutside[] = {with(level, [](auto& e) {
    e.Type = Vcl::BooleanType;
    e.Default = 2;
  })};
  // The integer writer is replaced along with the type, since a class entry that keeps a writer
  // with code is the case of the next table.
  static const Vcl::TPropInfo noClassTable[] = {with(level, [](auto& e) {
    e.Type = Vcl::ClassType("TNothing", nullptr);
    e.Writer = Vcl::ObjectField("FNothing");
  })};
  static const Vcl::TPropInfo writtenObject[] = {with(level, [](auto& e) {
    e.Type = Vcl::ClassType("TTestSettings", &Testing::TTestSettings::ClassInfo);
  })};
  // The kind still says Method while the code is null, so the two contradict each other.
  static const Vcl::TPropInfo writerWithoutCode[] = {with(level, [](auto& e) { e.Writer.Code = nullptr; })};

  struct TCase {
    const char* Name;
    std::int32_t Count;
    // Only refers to the entries; the tables above are static and outlive it.
    std::span<const Vcl::TPropInfo> Entries;
    std::string Message;
  };
  const TCase cases[] = {
      {"count", 4, wrongPosition, "TBad: PropCount 4 is not 2 inherited and 1 own"},
      {"position", 3, wrongPosition, "TBad.Level: position 3, expected 2"},
      {"two of one name", 3, twice, "TBad: two entries are named Tag"},
      {"a double's default", 3, doubleDefault, "TBad.Level: only Boolean and integer entries have a default"},
      {"a default outside the type", 3, defaultOutside, "TBad.Level: the default lies outside the type"},
      {"no table for a class", 3, noClassTable, "TBad.Level: no table for the class"},
      {"a class entry with writer code", 3, writtenObject,
       "TBad.Level: a class-typed entry is loaded through its object, not written"},
      {"a writer without code", 3, writerWithoutCode, "TBad.Level: the writer's kind and code disagree"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // Two inherited entries and one own make 3 the right count, so only the first case, with 4,
    // disagrees there.
    const TClassInfo bad{"TBad", &Vcl::TComponent::ClassInfo, "Bad", test.Count, test.Entries, {}, &typeid(int), nullptr};
    const Platform::TStatus checked = Vcl::CheckClassInfo(bad);
    ASSERT_FALSE(checked);
    // The whole message is compared, so the check must name the class, the entry and the numbers,
    // not merely fail.
    EXPECT_EQ(checked.Error().Message, test.Message);
  }
}

}  // namespace
