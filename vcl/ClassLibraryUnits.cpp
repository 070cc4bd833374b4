// ClassLibraryUnits.cpp - the class library's graphics, form, menu, control and dialog units.
// And the Forms unit's work.
#include "vcl/ClassLibraryUnits.h"

#include "vcl/ClassRegistry.h"
#include "vcl/Forms.h"

namespace Vcl {

namespace {

// Constant-initialized: loading a module runs none of this.
TUnitCounter FormsCounter;

// Two modules that both list Forms take the count from 0 to 1 and then to 2, and TForm is
// registered at the first step. Without the guard the second call would be recorded as a class
// registered already.
void InitializeForms() {
  if (FormsCounter.Initialize()) RegisterClass(TForm::ClassInfo);
}

// With the count at 2, the first call leaves 1 and TForm stays registered; the second reaches 0
// and takes it back, so one module can end while another still uses forms.
void FinalizeForms() {
  if (FormsCounter.Finalize()) UnRegisterClass(TForm::ClassInfo);
}

constexpr TUnitEntry Graphics[] = {
    {"WinApi", nullptr, nullptr},
    {"Graphics", nullptr, nullptr},
    {"Bitmaps", nullptr, nullptr},
};
constexpr TUnitEntry Forms[] = {
    {"ClassRegistry", nullptr, nullptr},
    {"FormText", nullptr, nullptr},
    {"FormStreams", nullptr, nullptr},
    {"Forms", &InitializeForms, &FinalizeForms},
};
constexpr TUnitEntry Menus[] = {
    {"Menus", nullptr, nullptr},
    {"ActnList", nullptr, nullptr},
};
constexpr TUnitEntry Controls[] = {
    {"Controls", nullptr, nullptr}, {"CustomCtrls", nullptr, nullptr}, {"StdCtrls", nullptr, nullptr},
    {"ExtCtrls", nullptr, nullptr}, {"ImgList", nullptr, nullptr},
};
constexpr TUnitEntry Dialogs[] = {
    {"Dialogs", nullptr, nullptr},
    {"CommDlg", nullptr, nullptr},
    {"MsgBoxes", nullptr, nullptr},
    {"Printers", nullptr, nullptr},
};

}  // namespace

// Each span views a constant array with static storage, so callers may keep it without copying
// while the library is loaded.
std::span<const TUnitEntry> GraphicsUnits() { return Graphics; }
std::span<const TUnitEntry> FormUnits() { return Forms; }
std::span<const TUnitEntry> MenuUnits() { return Menus; }
std::span<const TUnitEntry> ControlUnits() { return Controls; }
std::span<const TUnitEntry> DialogUnits() { return Dialogs; }

std::int32_t FormsUnitCount() { return FormsCounter.Count(); }

}  // namespace Vcl
