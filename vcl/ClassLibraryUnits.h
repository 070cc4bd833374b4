// ClassLibraryUnits.h - the class library's units after the basic ones.
// In the order of a module's unit table, and the per-unit counter.
#pragma once

#include <cstdint>
#include <span>

#include "vcl/Units.h"

// A module that holds the class library's units lists them in its unit table after the basic
// units (Units.h) and the units of its own that they serve: the graphics units, the form units,
// the menu units, the control units and the dialog units, each group in the order given here.
//
//   graphics  WinApi (the window system's calls: Win32, or the POSIX stand-in), Graphics
//             (colours, pens, brushes, the canvas), Bitmaps (TBitmap and bitmap resources)
//   forms     ClassRegistry (the class registry and the palette), FormText (the text form
//             format), FormStreams (storing and loading through the property tables), Forms
//             (TForm)
//   menus     Menus, ActnList
//   controls  Controls (TControl, TWinControl), CustomCtrls (TCustomControl), StdCtrls,
//             ExtCtrls, ImgList
//   dialogs   Dialogs, CommDlg, MsgBoxes, Printers
//
// Of these only Forms has work at start and end: its initialization registers TForm, the class
// of a stored form's root, and its finalization takes it back. The others hold nothing in the
// stand-in that needs starting or ending (or nothing at all yet); they keep their places so that
// every module's table is the class library's. The units live in the class library itself (its
// run-time package, for the designer and its packages), so that the per-unit counters are one
// for the whole process: a unit's work takes effect once however many modules' tables name it.
namespace Vcl {

std::span<const TUnitEntry> GraphicsUnits();
std::span<const TUnitEntry> FormUnits();
std::span<const TUnitEntry> MenuUnits();
std::span<const TUnitEntry> ControlUnits();
std::span<const TUnitEntry> DialogUnits();

// A unit's counter: only the first of nested initializations does the unit's work, and only
// the finalization that matches it undoes it. A finalization without an initialization does
// nothing.
class TUnitCounter {
public:
  // Whether this initialization is the first.
  bool Initialize() { return FCount++ == 0; }
  // Whether this finalization matches the first initialization.
  bool Finalize() {
    if (FCount == 0) return false;
    return --FCount == 0;
  }
  std::int32_t Count() const { return FCount; }

private:
  std::int32_t FCount = 0;
};

// How many initializations of the Forms unit are open, for tests of the counters.
std::int32_t FormsUnitCount();

}  // namespace Vcl
