// FormStreams_test.cpp - storing and loading forms through the tables.
// What is stored, the order writers run in, and bad forms that change nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "PrivateRegistry.h"
#include "TestClasses.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"

namespace {

using Testing::TTestForm;
using Testing::TTestGadget;

// Gives each test a fresh, ownerless form named Form1, the test classes registered, and a log of
// the setters that run. Tests add gadgets with the form as owner, turn it into text with Store and
// read text into a form with Load. The log shows which writers ran and in what order, which the
// loaded values alone could not.
class FormStreams : public ::testing::Test {
protected:
  // The body runs after all members are constructed, so FLog already exists when WriterLog is
  // pointed at it.
  FormStreams() : FForm(nullptr) {
    FForm.SetName("Form1");
    Testing::WriterLog = &FLog;
  }
  // Runs before the members are destroyed, so nothing is logged into FLog while the form and its
  // gadgets go away.
  ~FormStreams() override { Testing::WriterLog = nullptr; }

  // Returns a value, so it cannot use a fatal assertion. A failed store is reported with its error
  // and gives an empty string, which then also fails the caller's comparison.
  std::string Store(Vcl::TComponent& root) {
    auto text = Vcl::WriteFormText(root);
    if (!text) {
      ADD_FAILURE() << text.Error().Describe();
      return {};
    }
    return std::move(text).Value();
  }

  // Takes binary forms as well as text, since ReadFormText tells them apart itself. A failed
  // assertion leaves only this helper; the calling test goes on, which is why callers assert the
  // component count before they use a gadget.
  void Load(TTestForm& form, const std::string& text) {
    const Platform::TStatus loaded = Vcl::ReadFormText(form, text, "form.txt");
    ASSERT_TRUE(loaded) << loaded.Error().Describe();
  }

  // The cast is not checked: the component at index, counted from 0, must exist and be a
  // TTestGadget.
  TTestGadget& Gadget(TTestForm& form, int index) { return *static_cast<TTestGadget*>(form.GetComponent(index)); }

  // The order of the members matters. The registration and the log are constructed before the form
  // and destroyed after it, so the form lives wholly within both.
  Testing::TTestClassesRegistered FRegistered;
  std::vector<std::string> FLog;
  TTestForm FForm;
};

// The stored form of a Form1 with one untouched gadget, shared with the file test at the end. The
// zero bounds are written because they have no default, for the form as well as the gadget; the
// form's empty Caption is left out.
const std::string NewGadgetForm =
    "object Form1: TTestForm\n"
    "  Left = 0\n"
    "  Top = 0\n"
    "  Width = 0\n"
    "  Height = 0\n"
    "  object Gadget1: TTestGadget\n"
    "    Left = 0\n"
    "    Top = 0\n"
    "    Width = 0\n"
    "    Height = 0\n"
    "    Armed = False\n"
    "    Ratio = 0.0\n"
    "    Settings.Level1 = 0.0\n"
    "    Settings.Level2 = 0.0\n"
    "  end\n"
    "end\n";

// The text is compared whole, so a property stored needlessly fails the test just as a missing one
// does.
TEST_F(FormStreams, ANewComponentStoresWhatHasNoDefaultAndNothingElse) {
  (new TTestGadget(&FForm))->SetName("Gadget1");
  // Count (default 0), an empty caption, Settings.Enabled (default False), an unbound event and
  // Visible (default True) are not stored; Armed and the doubles, with no default, are.
  EXPECT_EQ(Store(FForm), NewGadgetForm);
}

// The setters run in another order than the text shows: Tag is set after the bounds but stored
// before them, as its position is 1 and Left's is 2. The order comes from the tables, not from
// what was changed first.
TEST_F(FormStreams, ValuesOtherThanTheDefaultsAreStoredInPositionOrder) {
  auto* gadget = new TTestGadget(&FForm);
  gadget->SetName("Gadget1");
  gadget->SetBounds(8, 16, 24, 32);
  gadget->SetTag(-3);
  gadget->SetCursor(-21);
  // A quote inside a string is doubled in the text, giving 'it''s'.
  gadget->SetHint("it's");
  gadget->SetHelpContext(77);
  gadget->SetArmed(true);
  gadget->FCount = 2147483647;
  // Negative zero equals 0.0 in a comparison, so its sign survives only if the text spells it, as
  // -0.0.
  gadget->SetRatio(-0.0);
  // Control characters cannot stand between the quotes. The string is closed, the two characters
  // are written as #13#10, and it is opened again.
  gadget->FCaption = "two\r\nlines";
  // Index 1 is the property Level2. One third is written with 16 digits, enough to read back as
  // the same double. Level1 was not touched but is stored too, as 0.0, because it has no default.
  gadget->GetSettings()->SetLevel(1, 1.0 / 3.0);
  gadget->GetSettings()->SetEnabled(true);
  // An event is stored as the name of its handler, without quotes.
  gadget->FOnFire = Vcl::TNotifyEvent::Of<&TTestForm::Fire>(&FForm, "Fire");
  gadget->SetVisible(false);
  FForm.SetCaption("Main");
  EXPECT_EQ(Store(FForm),
            "object Form1: TTestForm\n"
            "  Left = 0\n"
            "  Top = 0\n"
            "  Width = 0\n"
            "  Height = 0\n"
            "  Caption = 'Main'\n"
            "  object Gadget1: TTestGadget\n"
            "    Tag = -3\n"
            "    Left = 8\n"
            "    Top = 16\n"
            "    Width = 24\n"
            "    Height = 32\n"
            "    Cursor = -21\n"
            "    Hint = 'it''s'\n"
            "    HelpContext = 77\n"
            "    Armed = True\n"
            "    Count = 2147483647\n"
            "    Ratio = -0.0\n"
            "    Caption = 'two'#13#10'lines'\n"
            "    Settings.Level1 = 0.0\n"
            "    Settings.Level2 = 0.3333333333333333\n"
            "    Settings.Enabled = True\n"
            "    OnFire = Fire\n"
            "    Visible = False\n"
            "  end\n"
            "end\n");
}

// Loading follows the order of the text, unlike storing, which follows the tables: here
// Settings.Level2 comes first and Armed, the gadget's first own entry, only third. Writers may
// depend on one another, so the log is compared as a sequence. The text also spells true and fire
// in lower case, which must be accepted.
TEST_F(FormStreams, LoadingConstructsNamesAndRunsTheWritersInTheOrderTheFormHolds) {
  Load(FForm,
       "object Main: TTestForm\n"
       "  Caption = 'Cards'\n"
       "  object Gadget1: TTestGadget\n"
       "    Settings.Level2 = 12.5\n"
       "    Ratio = 2.5\n"
       "    Armed = True\n"
       "    Settings.Enabled = true\n"
       "    Count = 5\n"
       "    OnFire = fire\n"
       "  end\n"
       "  object Gadget2: TTestGadget\n"
       "    Armed = True\n"
       "  end\n"
       "end\n");
  // Fields are stored directly (Count, OnFire): no writer runs for them.
  EXPECT_EQ(FLog, (std::vector<std::string>{"Settings.Level[1] := 12.5", "Gadget1.Ratio := 2.5", "Gadget1.Armed := True",
                                            "Settings.Enabled := True", "Gadget2.Armed := True"}));
  // The name in the object's line replaces the Form1 that the fixture gave.
  EXPECT_EQ(FForm.GetName(), "Main");
  EXPECT_EQ(FForm.GetCaption(), "Cards");
  ASSERT_EQ(FForm.GetComponentCount(), 2);
  TTestGadget& gadget = Gadget(FForm, 0);
  EXPECT_EQ(gadget.GetName(), "Gadget1");
  EXPECT_EQ(gadget.GetOwner(), &FForm);
  // A component directly in the form gets the form as its parent as well as its owner.
  EXPECT_EQ(gadget.GetParent(), &FForm);
  EXPECT_EQ(gadget.FCount, 5);
  EXPECT_EQ(gadget.GetSettings()->GetLevel(1), 12.5);
  // The event is bound to the form's handler, which loading does not call.
  ASSERT_TRUE(gadget.FOnFire.Assigned());
  // The text said fire; the bound event carries the name as the form's table spells it. Storing
  // the form again therefore writes Fire.
  EXPECT_EQ(gadget.FOnFire.HandlerName(), "Fire");
  EXPECT_EQ(FForm.FireCalls, 0);
  // Calling the event reaches the handler on this very form, with the gadget as sender.
  gadget.FOnFire(&gadget);
  EXPECT_EQ(FForm.FireCalls, 1);
  EXPECT_EQ(FForm.LastSender, &gadget);
  // What the form does not hold keeps what construction gave it.
  TTestGadget& second = Gadget(FForm, 1);
  EXPECT_EQ(second.GetSettings()->GetLevel(1), 0.0);
  EXPECT_TRUE(second.GetVisible());
  EXPECT_FALSE(second.FOnFire.Assigned());
}

// The whole form stands on one line, so line breaks do not matter to the reader. The value 4 has
// no decimal point and is still taken for a double, which the setter logs as 4.0.
TEST_F(FormStreams, NestedPropertiesGoToTheObjectTheComponentOwns) {
  Load(FForm, "object Form1: TTestForm object G: TTestGadget Settings.Level1 = 4 end end");
  TTestGadget& gadget = Gadget(FForm, 0);
  const Testing::TTestSettings* owned = gadget.GetSettings();
  EXPECT_EQ(owned->GetLevel(0), 4.0);
  EXPECT_EQ(FLog, std::vector<std::string>{"Settings.Level[0] := 4.0"});
}

// Checks both directions with values that are easily lost. The copy must hold equal values, and
// storing the copy must give the same text, character for character.
TEST_F(FormStreams, StoringThenLoadingGivesTheSameObjectsAndLoadingThenStoringTheSameText) {
  auto* gadget = new TTestGadget(&FForm);
  gadget->SetName("Gadget1");
  gadget->SetBounds(1, 2, 3, 4);
  gadget->SetArmed(true);
  // Below the smallest normal double, so it has fewer significant bits. The next value is the most
  // negative finite double.
  gadget->SetRatio(1e-310);
  gadget->GetSettings()->SetLevel(0, -1.7976931348623157e308);
  gadget->FOnFire = Vcl::TNotifyEvent::Of<&TTestForm::Other>(&FForm, "Other");
  // The length is given because the string starts with a zero byte, at which a plain literal would
  // end. The four bytes are zero, 0x7F, a quote and 0xFF, none of which can be copied unchanged
  // between quotes with certainty of being read back.
  gadget->FCaption = std::string("\0\x7f'\xff", 4);
  (new TTestGadget(&FForm))->SetName("Gadget2");
  const std::string stored = Store(FForm);

  TTestForm copy(nullptr);
  Load(copy, stored);
  ASSERT_EQ(copy.GetComponentCount(), 2);
  TTestGadget& loaded = Gadget(copy, 0);
  EXPECT_EQ(loaded.GetLeft(), 1);
  EXPECT_EQ(loaded.GetHeight(), 4);
  EXPECT_TRUE(loaded.GetArmed());
  EXPECT_EQ(loaded.GetRatio(), 1e-310);
  EXPECT_EQ(loaded.GetSettings()->GetLevel(0), -1.7976931348623157e308);
  EXPECT_EQ(loaded.FCaption, gadget->FCaption);
  EXPECT_EQ(loaded.FOnFire.Code(), gadget->FOnFire.Code());
  // The handler's code is the same for both forms, but its object must be the copy. Pointing at
  // FForm would let a click on one form run in the other.
  EXPECT_EQ(loaded.FOnFire.Data(), Vcl::TNotifyEvent::DataOf(&copy));
  EXPECT_EQ(Store(copy), stored);
}

// A stored event is only a name, looked up later in the form being loaded. Hidden would not be
// found there, since it is not published. Fire of another form would be found but bound to the
// wrong object. Both are refused when storing, while the mistake can still be named.
TEST_F(FormStreams, AHandlerThatIsNotOneOfTheFormsIsNotStored) {
  auto* gadget = new TTestGadget(&FForm);
  gadget->SetName("Gadget1");
  TTestForm other(nullptr);
  for (const Vcl::TNotifyEvent& event : {Vcl::TNotifyEvent::Of<&TTestForm::Hidden>(&FForm, "Hidden"),
                                         Vcl::TNotifyEvent::Of<&TTestForm::Fire>(&other, "Fire")}) {
    SCOPED_TRACE(event.HandlerName());
    gadget->FOnFire = event;
    const auto stored = Vcl::WriteFormText(FForm);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.Error().Message, "Gadget1.OnFire: the handler is not one of the form's (TTestForm) published handlers");
  }
}

// The writer refuses a name that the reader could not take back. The words inline and end belong
// to the form syntax, a space would split the name in two, and FORM1 equals the form's own name
// Form1 when case is ignored.
TEST_F(FormStreams, NamesThatAFormCannotHoldAreNotStored) {
  auto* gadget = new TTestGadget(&FForm);
  const struct {
    std::string Name;
    std::string Message;
  } cases[] = {
      {"inline", "component 0 of the form is named \"inline\", which a form cannot hold: a name is a letter or \"_\", "
                 "then letters, digits and \"_\""},
      {"two words", "component 0 of the form is named \"two words\", which a form cannot hold: a name is a letter or "
                    "\"_\", then letters, digits and \"_\""},
      {"end", "component 0 of the form is named \"end\", which a form cannot hold: a name is a letter or \"_\", then "
              "letters, digits and \"_\""},
      {"FORM1", "two objects of the form are named FORM1"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    // The same gadget is renamed for each case, so it stays component 0 in the messages.
    gadget->SetName(test.Name);
    const auto stored = Vcl::WriteFormText(FForm);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.Error().Message, test.Message);
  }
  gadget->SetName("G");
  (new TTestGadget(&FForm))->SetName("g");
  // The two gadgets clash with each other here, not with the form. The message spells the name as
  // the later one has it.
  EXPECT_EQ(Vcl::WriteFormText(FForm).Error().Message, "two objects of the form are named g");
}

TEST_F(FormStreams, ABadFormChangesNothingAndSaysWhereAndWhat) {
  (new TTestGadget(&FForm))->SetName("Existing");
  struct TCase {
    std::string Text;
    std::string Message;
  };
  // Each fault comes after a good component, so that a reader that applied as it went would
  // already have changed the form.
  // The form is named otherwise than the one it is loaded into: a bad form leaves the name.
  const std::string good = "object Renamed: TTestForm\n  Caption = 'x'\n  object Good: TTestGadget\n    Armed = True\n  end\n";
  const TCase cases[] = {
      {good + "  object Bad: TTestGadget\n    NoSuch = 1\n  end\nend\n",
       "form.txt:7:5: unknown property \"NoSuch\" of TTestGadget"},
      {good + "  object Bad: TTestGadget\n    Settings.NoSuch = 1\n  end\nend\n",
       "form.txt:7:14: unknown property \"NoSuch\" of TTestSettings"},
      {good + "  object Bad: TTestGadget\n    Armed.Level1 = 1\n  end\nend\n",
       "form.txt:7:11: property \"Armed\" of TTestGadget holds no properties"},
      {good + "  object Bad: TTestGadget\n    Settings = 1\n  end\nend\n",
       "form.txt:7:16: property \"Settings\" of TTestGadget is set through its own properties, as Settings.Level1"},
      {good + "  object Bad: TTestGadget\n    Name = 'Other'\n  end\nend\n",
       "form.txt:7:5: the name is given in the object's line, not as a property"},
      {good + "  object Bad: TTestGadget\n    Armed = 1\n  end\nend\n",
       "form.txt:7:13: expected True or False for \"Armed\", found \"1\""},
      {good + "  object Bad: TTestGadget\n    Count = 2147483648\n  end\nend\n",
       "form.txt:7:13: expected an integer from -2147483648 to 2147483647 for \"Count\", found \"2147483648\""},
      {good + "  object Bad: TTestGadget\n    Cursor = -32769\n  end\nend\n",
       "form.txt:7:14: expected an integer from -32768 to 32767 for \"Cursor\", found \"-32769\""},
      {good + "  object Bad: TTestGadget\n    Count = 99999999999999999999\n  end\nend\n",
       "form.txt:7:13: expected an integer from -2147483648 to 2147483647 for \"Count\", found \"99999999999999999999\""},
      {good + "  object Bad: TTestGadget\n    Count = 1.0\n  end\nend\n",
       "form.txt:7:13: expected an integer from -2147483648 to 2147483647 for \"Count\", found \"1.0\""},
      {good + "  object Bad: TTestGadget\n    Ratio = 'x'\n  end\nend\n",
       "form.txt:7:13: expected a number for \"Ratio\", found a string"},
      {good + "  object Bad: TTestGadget\n    Ratio = 1e999\n  end\nend\n",
       "form.txt:7:13: the number 1e999 is out of the range of a double (for \"Ratio\")"},
      {good + "  object Bad: TTestGadget\n    Caption = Fire\n  end\nend\n",
       "form.txt:7:15: expected a string for \"Caption\", found \"Fire\""},
      {good + "  object Bad: TTestGadget\n    OnFire = Hidden\n  end\nend\n",
       "form.txt:7:14: unknown handler \"Hidden\" of TTestForm"},
      {good + "  object Bad: TTestGadget\n    OnFire = 'Fire'\n  end\nend\n",
       "form.txt:7:14: expected a handler's name for \"OnFire\", found a string"},
      {good + "  object Bad: TNoSuch\n  end\nend\n", "form.txt:6:15: unknown class \"TNoSuch\""},
      {good + "  object Bad: TTestSettings\n  end\nend\n", "form.txt:6:15: unknown class \"TTestSettings\""},
      {good + "  object good: TTestGadget\n  end\nend\n", "form.txt:6:10: duplicate component name \"good\""},
      {good + "  object Existing: TTestGadget\n  end\nend\n", "form.txt:6:10: duplicate component name \"Existing\""},
      {good + "  object renamed: TTestGadget\n  end\nend\n", "form.txt:6:10: duplicate component name \"renamed\""},
      // Values of the syntax that no property of ours takes, refused at the property.
      {good + "  object Bad: TTestGadget\n    Armed = [akLeft]\n  end\nend\n",
       "form.txt:7:13: expected True or False for \"Armed\", found a set"},
      {good + "  object Bad: TTestGadget\n    Count = <>\n  end\nend\n",
       "form.txt:7:13: expected an integer from -2147483648 to 2147483647 for \"Count\", found a collection"},
      {good + "  object Bad: TTestGadget\n    Caption = {00}\n  end\nend\n",
       "form.txt:7:15: expected a string for \"Caption\", found binary data"},
      {good + "  object Bad: TTestGadget\n    Ratio = ('a')\n  end\nend\n",
       "form.txt:7:13: expected a number for \"Ratio\", found a list"},
      {good + "  object Bad: TTestGadget\n    OnFire = Form2.Fire\n  end\nend\n",
       "form.txt:7:14: unknown handler \"Form2.Fire\" of TTestForm"},
      // This host holds no ancestor forms and no frames.
      {good + "  inherited Bad: TTestGadget\n  end\nend\n",
       "form.txt:6:3: object Bad is inherited from an ancestor form, which this host does not hold; store the form "
       "whole, with \"object\" for every object"},
      {good + "  inline Frame1: TTestGadget [1]\n  end\nend\n",
       "form.txt:6:3: object Frame1 is an inline frame, which this host does not hold; store its components in the "
       "form itself"},
      {"inherited Form2: TTestForm\nend\n",
       "form.txt:1:1: object Form2 is inherited from an ancestor form, which this host does not hold; store the form "
       "whole, with \"object\" for every object"},
      {good + "  object Bad: TTestGadget\n    " + std::string(1000, 'x') + " = 1\n  end\nend\n",
       "form.txt:7:5: unknown property \"" + std::string(60, 'x') + "...\" of TTestGadget"},
      {good + "  object Bad: TTestGadget\n    object Inner: TTestGadget\n    end\n  end\nend\n",
       "form.txt:7:5: only the form holds components; object Inner is inside Bad"},
      {good + "  object Bad: TTestGadget\n    Count = \n", "form.txt:8:1: expected a value after \"=\", found the end of the file"},
      {"object Form1: TForm\nend\n", "form.txt:1:15: expected the form's class TTestForm, found \"TForm\""},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Text);
    // The same form is used for all cases, so the log is emptied each time, and a change left by
    // one case would show up in the next.
    FLog.clear();
    const Platform::TStatus loaded = Vcl::ReadFormText(FForm, test.Text, "form.txt");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.Error().Describe(), test.Message);
    // Not even the writer for Armed of the good component has run: the whole text is checked
    // before anything is applied.
    EXPECT_TRUE(FLog.empty());
    EXPECT_EQ(FForm.GetName(), "Form1");
    EXPECT_EQ(FForm.GetCaption(), "");
    // The one component is Existing. A good component that was constructed before the fault was
    // found would make it two.
    EXPECT_EQ(FForm.GetComponentCount(), 1);
  }
  // A binary form's fault says where by offset, and changes nothing either.
  const std::string binary = std::string("TPF0\x09TTestForm\x07Renamed\x00", 23) + "\x0BTTestGadget\x03" "Bad" +
                             "\x05" "Armed\x02\x01" + std::string(3, '\0');
  FLog.clear();
  const Platform::TStatus loaded = Vcl::ReadFormText(FForm, binary, "form.dfm");
  ASSERT_FALSE(loaded);
  // Offsets count bytes from 0. The signature, the form's class and name and the byte after them
  // take 23 bytes, the class TTestGadget with its length byte 12, the name Bad 4 and Armed 6. The
  // value therefore starts at 45, which is where the fault points.
  EXPECT_EQ(loaded.Error().Describe(), "form.dfm: offset 45: expected True or False for \"Armed\", found \"1\"");
  EXPECT_TRUE(FLog.empty());
  EXPECT_EQ(FForm.GetName(), "Form1");
  EXPECT_EQ(FForm.GetComponentCount(), 1);
}

// A binary form's numbers (double, extended, single, date) load as their text does, and a
// fault names them as the text spells them.
TEST_F(FormStreams, BinaryNumbersLoadAndAreNamedInFaultsAsTheirText) {
  // Builds the string from a list and not from a literal, so zero bytes are kept wherever they
  // stand.
  const auto bytes = [](std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); };
  // A form Renamed holding the gadget Bad with one property, then the ends of its properties,
  // of its objects and of the form's objects.
  const auto form = [](const std::string& property, const std::string& value) {
    // Length 23 is given so that the zero byte at the end of the literal is kept. The literal is
    // split before Bad because B, a and d are hexadecimal digits and would be read as part of the
    // escape \x03. The property's length goes into a single byte, which suits the short names used
    // here.
    return std::string("TPF0\x09TTestForm\x07Renamed\x00", 23) + "\x0BTTestGadget\x03" "Bad" +
           static_cast<char>(property.size()) + property + value + std::string(3, '\0');
  };
  const std::string double15 = bytes({21, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
  const std::string extended15 = bytes({5, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F});
  const std::string single25 = bytes({15, 0, 0, 0x20, 0x40});
  const std::string date = bytes({17, 0, 0, 0, 0, 0x08, 0x88, 0xE3, 0x40});
  struct TCase {
    std::string Form;
    std::string Message;
  };
  // The value's offset depends on the property's name: 39 bytes come before its length byte, so
  // Count and Armed, with five letters, give 39 + 1 + 5 = 45, and Caption, with seven, gives 47.
  // The single and the date keep their suffix letters s and d in the message.
  const TCase faults[] = {
      {form("Count", double15), "form.dfm: offset 45: expected an integer from -2147483648 to 2147483647 for \"Count\", found \"1.5\""},
      {form("Count", extended15), "form.dfm: offset 45: expected an integer from -2147483648 to 2147483647 for \"Count\", found \"1.5\""},
      {form("Armed", single25), "form.dfm: offset 45: expected True or False for \"Armed\", found \"2.5s\""},
      {form("Caption", date), "form.dfm: offset 47: expected a string for \"Caption\", found \"40000.25d\""},
  };
  for (const TCase& test : faults) {
    SCOPED_TRACE(test.Message);
    // A new form for each case, so that a count of 0 afterwards shows that this fault added
    // nothing.
    TTestForm loaded(nullptr);
    const Platform::TStatus status = Vcl::ReadFormText(loaded, test.Form, "form.dfm");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.Error().Describe(), test.Message);
    EXPECT_EQ(loaded.GetComponentCount(), 0);
  }
  struct TLoaded {
    std::string Value;
    double Ratio;
  };
  // Each value is loaded into Ratio, a double. The narrower 0.1f must arrive as the float's value
  // widened, which is not the double 0.1.
  const TLoaded loads[] = {
      {double15, 1.5},
      {extended15, 1.5},
      {single25, 2.5},
      {bytes({15, 0xCD, 0xCC, 0xCC, 0x3D}), static_cast<double>(0.1f)},
      {date, 40000.25},
      {bytes({21, 0, 0, 0, 0, 0, 0, 0, 0x80}), -0.0},
      // A NaN of any sign and payload is the one NaN, as its text "NaN" reads.
      {bytes({21, 1, 0, 0, 0, 0, 0, 0xF8, 0xFF}), std::numeric_limits<double>::quiet_NaN()},
  };
  for (const TLoaded& test : loads) {
    SCOPED_TRACE(test.Ratio);
    TTestForm loaded(nullptr);
    const Platform::TStatus status = Vcl::ReadFormText(loaded, form("Ratio", test.Value), "form.dfm");
    ASSERT_TRUE(status) << status.Error().Describe();
    // Compares the bits, because == would accept 0.0 for -0.0 and would reject a NaN even when it
    // equals the expected one bit for bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(Gadget(loaded, 0).GetRatio()), std::bit_cast<std::uint64_t>(test.Ratio));
  }
}

// An object's line may leave out the name and its colon. Two objects without a name are not
// duplicates of each other, so both load beside G2.
TEST_F(FormStreams, ObjectsWithoutANameOrWithAnIndexLoadAndStore) {
  Load(FForm, "object Form1: TTestForm\n  object TTestGadget\n    Count = 1\n  end\n"
              "  object G2: TTestGadget [1]\n  end\n  object TTestGadget\n  end\nend\n");
  ASSERT_EQ(FForm.GetComponentCount(), 3);
  EXPECT_EQ(Gadget(FForm, 0).GetName(), "");
  EXPECT_EQ(Gadget(FForm, 0).FCount, 1);
  EXPECT_EQ(Gadget(FForm, 1).GetName(), "G2");
  const std::string stored = Store(FForm);
  // Without a name the line is written as the class alone, with no colon, which is the form the
  // reader accepted above.
  EXPECT_NE(stored.find("  object TTestGadget\n    Left = 0\n"), std::string::npos);
  TTestForm again(nullptr);
  Load(again, stored);
  EXPECT_EQ(Store(again), stored);
}

// The three bytes at the start are a UTF-8 byte order mark, which is skipped. The plus sign joins
// string parts across lines, and #8364 is a character number.
TEST_F(FormStreams, ValuesInTheClassLibrarysOtherSpellingsLoad) {
  Load(FForm, "\xEF\xBB\xBFobject Form1: TTestForm\n  Caption = 'Price: ' +\n    #8364'5'\n"
              "  object G: TTestGadget\n    Count = $10\n    Ratio = 1e-400\n  end\nend\n");
  // Character 8364 becomes three bytes of UTF-8. The literal is split before the 5 because that
  // digit would otherwise be read as part of the escape \xAC.
  EXPECT_EQ(FForm.GetCaption(), "Price: \xE2\x82\xAC" "5");
  // The $ marks a hexadecimal number, so $10 is 16.
  EXPECT_EQ(Gadget(FForm, 0).FCount, 16);
  // A number too small for a double becomes 0.0, whereas one too large, such as 1e999, is refused
  // as a fault.
  EXPECT_EQ(Gadget(FForm, 0).GetRatio(), 0.0);
  // Loading again into the same form adds to its components: G stays at index 0 and H comes at
  // index 1. The suffix c after a number is accepted and leaves the value at 2.5.
  Load(FForm, "object Form1: TTestForm\n  object H: TTestGadget\n    Ratio = 2.5c\n    Count = -$8\n  end\nend\n");
  EXPECT_EQ(Gadget(FForm, 1).GetRatio(), 2.5);
  EXPECT_EQ(Gadget(FForm, 1).FCount, -8);
}

// An integer entry without a default stores every value, the marker of "no default" included.
TEST_F(FormStreams, AnIntegerWithoutADefaultStoresTheNoDefaultMarkersValue) {
  auto* gadget = new TTestGadget(&FForm);
  gadget->SetName("G");
  // Left now holds the same number that its entry uses to say "no default". A writer that merely
  // compared the value with Default would leave the line out, and the loaded gadget would keep the
  // 0 from its construction.
  gadget->SetBounds(Vcl::NoDefault, 0, 0, 0);
  const std::string stored = Store(FForm);
  EXPECT_NE(stored.find("    Left = -2147483648\n"), std::string::npos) << stored;
  TTestForm loaded(nullptr);
  Load(loaded, stored);
  EXPECT_EQ(Gadget(loaded, 0).GetLeft(), Vcl::NoDefault);
}

// The form goes from text to objects, to binary, to objects again. Both the text and the binary
// form of the second set must match those of the first, so neither format loses anything that the
// other keeps.
TEST_F(FormStreams, BinaryFormsLoadAsTheirTextAndStoreBackTheSame) {
  // The values reach past the small cases: -70000 does not fit 16 bits, and a caption of 300
  // characters is longer than a single length byte can say.
  Load(FForm,
       "object Main: TTestForm\n  Caption = 'Cards'#13#10'two'\n  object Gadget1: TTestGadget\n    Left = -70000\n"
       "    Settings.Level2 = 12.5\n    Ratio = -0.0\n    Armed = True\n    Count = 5\n    OnFire = fire\n  end\n"
       "  object Gadget2: TTestGadget\n    Caption = '" + std::string(300, 'c') + "'\n    Ratio = 1e-310\n  end\nend\n");
  const std::string text = Store(FForm);
  const auto binary = Vcl::WriteForm(FForm, Vcl::FormText::TFormat::Binary);
  // Must stop the test on failure, since the result is dereferenced from here on.
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->substr(0, 4), "TPF0");
  TTestForm loaded(nullptr);
  Load(loaded, *binary);
  EXPECT_EQ(Store(loaded), text);
  // Equal byte for byte, so the same objects give the same binary form each time.
  EXPECT_EQ(*Vcl::WriteForm(loaded, Vcl::FormText::TFormat::Binary), *binary);
}

// A class that is registered is found by its name, so this gets further than an unknown class
// would. It is then refused because only a component can be owned by the form.
TEST_F(FormStreams, AClassThatIsRegisteredButNotAComponentCannotBeLoaded) {
  Vcl::RegisterClass(Testing::TTestSettings::ClassInfo);
  const Platform::TStatus loaded =
      Vcl::ReadFormText(FForm, "object Form1: TTestForm\n  object S: TTestSettings\n  end\nend\n", "f");
  // Taken out again before the first assertion, so that a failure cannot leave the class
  // registered for later tests.
  Vcl::UnRegisterClass(Testing::TTestSettings::ClassInfo);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.Error().Describe(), "f:2:13: class TTestSettings is not a component");
  EXPECT_EQ(FForm.GetComponentCount(), 0);
}

// Covers both places where a class can be missing from the registry: the form itself, and a
// component inside a form whose own class is registered.
TEST_F(FormStreams, AFormOfAnUnregisteredClassIsNeitherStoredNorLoaded) {
  Vcl::TForm plain(nullptr);
  Vcl::UnRegisterClass(Vcl::TForm::ClassInfo);
  plain.SetName("Plain");
  EXPECT_FALSE(Vcl::WriteFormText(plain));
  EXPECT_FALSE(Vcl::ReadFormText(plain, "object Plain: TForm end", "f"));
  // A plain TComponent on the stack, owned by the fixture's form. It is destroyed when the test
  // body ends, before the form is.
  Vcl::TComponent unregistered(&FForm);
  unregistered.SetName("C");
  const auto stored = Vcl::WriteFormText(FForm);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.Error().Message, "the class of component C is not registered");
}

// Uses the test run's own directory when there is one, so that runs do not share the file, and the
// system's directory for temporary files otherwise.
std::string Folder() {
  const std::string& own = Testing::PrivateDirectory();
  return own.empty() ? std::filesystem::temp_directory_path().string() : own;
}

// Follows one path through a whole life: stored as text, loaded, refused for its size, missing,
// replaced by a bad form, then stored as binary.
TEST_F(FormStreams, FilesAreReadWithinTheLimitAndReplacedWhole) {
  (new TTestGadget(&FForm))->SetName("Gadget1");
  const std::string path = Folder() + "/streams-form.txt";
  ASSERT_TRUE(Vcl::WriteFormFile(FForm, path));
  // A file that cannot be read becomes an empty string, which fails the comparison instead of
  // ending the program.
  EXPECT_EQ(Testing::ReadWholeFile(path).value_or(""), NewGadgetForm);
  // No file with the added ending .tmp may stay behind beside the stored form.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  TTestForm loaded(nullptr);
  ASSERT_TRUE(Vcl::ReadFormFile(loaded, path));
  EXPECT_EQ(loaded.GetComponentCount(), 1);

  Vcl::FormText::TLimits small;
  // The stored gadget form is well over 100 bytes long, so the limit refuses it.
  small.MaxBytes = 100;
  TTestForm refused(nullptr);
  const Platform::TStatus tooLarge = Vcl::ReadFormFile(refused, path, small);
  ASSERT_FALSE(tooLarge);
  // The kind lets a caller tell a form that is too large from one that is faulty. The message has
  // no line or column, because the size concerns the file as a whole.
  EXPECT_EQ(tooLarge.Error().Kind, Platform::TErrorKind::Limit);
  EXPECT_EQ(tooLarge.Error().Describe(), path + ": the form is larger than 100 bytes");
  EXPECT_EQ(refused.GetComponentCount(), 0);

  const Platform::TStatus missing = Vcl::ReadFormFile(refused, path + ".missing");
  ASSERT_FALSE(missing);
  // The error names the path that was asked for, so that a message about a missing file can be
  // traced to it.
  EXPECT_EQ(missing.Error().File, path + ".missing");

  ASSERT_TRUE(Testing::WriteWholeFile(path, "object Form1: TTestForm\n  Bad = 1\nend\n"));
  const Platform::TStatus bad = Vcl::ReadFormFile(refused, path);
  ASSERT_FALSE(bad);
  // Faults found in a file begin with its path, in the place where ReadFormText puts the name
  // passed to it.
  EXPECT_EQ(bad.Error().Describe(), path + ":2:3: unknown property \"Bad\" of TTestForm");

  // A binary form file, told apart by its signature.
  ASSERT_TRUE(Vcl::WriteFormFile(FForm, path, Vcl::FormText::TFormat::Binary));
  EXPECT_EQ(Testing::ReadWholeFile(path).value_or("").substr(0, 4), "TPF0");
  TTestForm fromBinary(nullptr);
  ASSERT_TRUE(Vcl::ReadFormFile(fromBinary, path));
  // Stored as text, the form read from the binary file gives exactly what the text file held at
  // the start.
  EXPECT_EQ(Store(fromBinary), NewGadgetForm);
  std::filesystem::remove(path);
}

}  // namespace
