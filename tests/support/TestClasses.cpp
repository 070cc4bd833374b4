// TestClasses.cpp - the test classes' tables, and their writers that log each call.
#include "TestClasses.h"

#include "vcl/ClassRegistry.h"
#include "vcl/form/FormText.h"

namespace Testing {

// Supplies small classes for testing published properties and event handlers. Static tables tie
// property names to readers and writers, and handler names to form methods; the writer methods
// defined here log the call and then store the value. A gadget owns a settings object and
// publishes it as a property, so tests can reach nested properties. TTestClassesRegistered keeps
// the form and gadget classes registered for its lifetime. Logging goes to the vector that
// WriterLog points to and is skipped while it is null.
std::vector<std::string>* WriterLog = nullptr;

namespace {
void Log(const std::string& entry) {
  if (WriterLog != nullptr) WriterLog->push_back(entry);
}
}  // namespace

void TTestSettings::SetLevel(std::int32_t index, double value) {
  // Logged before the range check: an index of 5 leaves an entry but changes neither level.
  Log("Settings.Level[" + std::to_string(index) + "] := " + Vcl::FormText::FormatDouble(value));
  if (index >= 0 && index < 2) FLevels[index] = value;
}

void TTestSettings::SetEnabled(bool value) {
  Log(std::string("Settings.Enabled := ") + (value ? "True" : "False"));
  FEnabled = value;
}

const Vcl::TPropInfo TTestSettings::PublishedProperties[] = {
    {"Level1", Vcl::DoubleType, Vcl::ReadMethod<&TTestSettings::GetLevel>("GetLevel"),
     Vcl::WriteMethod<&TTestSettings::SetLevel>("SetLevel"), 0, Vcl::NoDefault, true, 0},
    {"Level2", Vcl::DoubleType, Vcl::ReadMethod<&TTestSettings::GetLevel>("GetLevel"),
     Vcl::WriteMethod<&TTestSettings::SetLevel>("SetLevel"), 1, Vcl::NoDefault, true, 1},
    {"Enabled", Vcl::BooleanType, Vcl::ReadField<&TTestSettings::FEnabled>("FEnabled"),
     Vcl::WriteMethod<&TTestSettings::SetEnabled>("SetEnabled"), Vcl::NoIndex, 0, true, 2},
};
// The 3 matches the rows of the table above and has to change with them. The final null stands
// where the gadget and the form give a creator; the gadget's constructor makes its settings
// itself.
const Vcl::TClassInfo TTestSettings::ClassInfo = {
    "TTestSettings", &Vcl::TPersistent::ClassInfo, "TestClasses", 3, PublishedProperties, {}, &typeid(TTestSettings),
    nullptr,
};

void TTestGadget::SetArmed(bool value) {
  // The prefix is the name at the time of the call, so a gadget named Gadget1 logs "Gadget1.Armed
  // := True", and one still unnamed logs ".Armed := True".
  Log(GetName() + ".Armed := " + (value ? "True" : "False"));
  FArmed = value;
}

void TTestGadget::SetRatio(double value) {
  Log(GetName() + ".Ratio := " + Vcl::FormText::FormatDouble(value));
  FRatio = value;
}

// Count, Caption and OnFire are written straight into their fields and leave no log entry, unlike
// Armed and Ratio.
const Vcl::TPropInfo TTestGadget::PublishedProperties[] = {
    {"Armed", Vcl::BooleanType, Vcl::ReadField<&TTestGadget::FArmed>("FArmed"),
     Vcl::WriteMethod<&TTestGadget::SetArmed>("SetArmed"), Vcl::NoIndex, Vcl::NoDefault, true, 9},
    {"Count", Vcl::IntegerType, Vcl::ReadField<&TTestGadget::FCount>("FCount"),
     Vcl::WriteField<&TTestGadget::FCount>("FCount"), Vcl::NoIndex, 0, true, 10},
    {"Ratio", Vcl::DoubleType, Vcl::ReadMethod<&TTestGadget::GetRatio>("GetRatio"),
     Vcl::WriteMethod<&TTestGadget::SetRatio>("SetRatio"), Vcl::NoIndex, Vcl::NoDefault, true, 11},
    {"Caption", Vcl::StringType, Vcl::ReadField<&TTestGadget::FCaption>("FCaption"),
     Vcl::WriteField<&TTestGadget::FCaption>("FCaption"), Vcl::NoIndex, Vcl::NoDefault, true, 12},
    {"Settings", Vcl::ClassType("TTestSettings", &TTestSettings::ClassInfo),
     Vcl::ReadField<&TTestGadget::FSettings>("FSettings"), Vcl::ObjectField("FSettings"), Vcl::NoIndex,
     Vcl::NoDefault, true, 13},
    {"OnFire", Vcl::NotifyEventType, Vcl::ReadField<&TTestGadget::FOnFire>("FOnFire"),
     Vcl::WriteField<&TTestGadget::FOnFire>("FOnFire"), Vcl::NoIndex, Vcl::NoDefault, true, 14},
    {"Visible", Vcl::BooleanType, Vcl::ReadField<&TTestGadget::FVisible>("FVisible"),
     Vcl::WriteMethod<&TTestGadget::SetVisible>("SetVisible"), Vcl::NoIndex, 1, true, 15},
};
// 16 is the nine properties of the controls plus the seven above; a new row needs a higher count.
const Vcl::TClassInfo TTestGadget::ClassInfo = {
    "TTestGadget", &Vcl::TControl::ClassInfo, "TestClasses", 16, PublishedProperties, {}, &typeid(TTestGadget),
    Vcl::CreatorOf<TTestGadget>(),
};

void TTestForm::Fire(Vcl::TObject* sender) {
  ++FireCalls;
  LastSender = sender;
}
void TTestForm::Other(Vcl::TObject* sender) {
  ++OtherCalls;
  LastSender = sender;
}
// Has no counter, so LastSender is the only trace of a call.
void TTestForm::Hidden(Vcl::TObject* sender) { LastSender = sender; }

namespace {
// Hidden is left out on purpose of this table, which makes it a method that has no published name.
const Vcl::TMethodInfo TestFormHandlers[] = {
    Vcl::Handler<&TTestForm::Fire>("Fire"),
    Vcl::Handler<&TTestForm::Other>("Other"),
};
}  // namespace

const Vcl::TClassInfo TTestForm::ClassInfo = {
    "TTestForm", &Vcl::TForm::ClassInfo, "TestClasses", 10, {}, TestFormHandlers, &typeid(TTestForm),
    Vcl::CreatorOf<TTestForm>(),
};

TTestClassesRegistered::TTestClassesRegistered() {
  Vcl::RegisterClass(Vcl::TForm::ClassInfo);
  Vcl::RegisterClass(TTestForm::ClassInfo);
  Vcl::RegisterClass(TTestGadget::ClassInfo);
}

// Unregisters in the reverse order of the constructor, then discards what TakeRegistrationErrors
// returns.
TTestClassesRegistered::~TTestClassesRegistered() {
  Vcl::UnRegisterClass(TTestGadget::ClassInfo);
  Vcl::UnRegisterClass(TTestForm::ClassInfo);
  Vcl::UnRegisterClass(Vcl::TForm::ClassInfo);
  (void)Vcl::TakeRegistrationErrors();
}

}  // namespace Testing
