// FormWindowWin32.cpp - the form's window on Windows: a top-level window of a class of its own.
#include "vcl/Forms.h"

namespace Vcl {

void TForm::CreateParams(TCreateParams& params) {
  TCustomControl::CreateParams(params);
  if (params.WndParent == nullptr) {
    params.Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (FVisible ? WS_VISIBLE : 0);
    params.WindowClassStyle = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  }
  params.WinClassName = "TForm";
}

}  // namespace Vcl
