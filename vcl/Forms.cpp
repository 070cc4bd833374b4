// Forms.cpp - the form: its published-property table and its window.
#include "vcl/Forms.h"

#include "vcl/TypInfo.h"

namespace Vcl {

// Ties the form's caption into the property tables: Caption is read straight from FCaption but
// written through SetCaption, and TForm's entry links to TCustomControl's.
const TPropInfo TForm::PublishedProperties[] = {
    {"Caption", StringType, ReadField<&TForm::FCaption>("FCaption"), WriteMethod<&TForm::SetCaption>("SetCaption"),
     NoIndex, NoDefault, true, 9},
};
const TClassInfo TForm::ClassInfo = {
    "TForm", &TCustomControl::ClassInfo, "Forms", 10, PublishedProperties, {}, &typeid(TForm), CreatorOf<TForm>(),
};

// The form's window: on Windows a top-level window of a class of its own; on the POSIX
// stand-in a windowed control's surface, as any other.
void TForm::CreateParams(TCreateParams& params) {
  TCustomControl::CreateParams(params);
#ifdef _WIN32
  if (params.WndParent == nullptr) {
    params.Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (FVisible ? WS_VISIBLE : 0);
    params.WindowClassStyle = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  }
  params.WinClassName = "TForm";
#endif
}

}  // namespace Vcl
