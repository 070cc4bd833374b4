// FormWindowPosix.cpp - the form's window on the POSIX stand-in: a windowed control's surface, as any other.
#include "vcl/Forms.h"

namespace Vcl {

void TForm::CreateParams(TCreateParams& params) { TCustomControl::CreateParams(params); }

}  // namespace Vcl
