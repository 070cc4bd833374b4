// Forms.h - the class library's form.
// TForm, the root of a stored form, with its table of published handlers.
#pragma once

#include <string>

#include "vcl/Controls.h"

namespace Vcl {

// A form: a windowed control with a caption that owns the components placed on it. A stored
// form (FormStreams.h) has one as its root. A form class of an application derives from TForm
// and lists its event handlers in its ClassInfo's Methods, by which a stored form names them:
//
//   class TMainForm : public Vcl::TForm {
//   public:
//     using TForm::TForm;
//     void CardActivate(Vcl::TObject* sender);
//     static const Vcl::TClassInfo ClassInfo;
//   };
//   const Vcl::TMethodInfo MainFormHandlers[] = {Vcl::Handler<&TMainForm::CardActivate>("CardActivate")};
//   const Vcl::TClassInfo TMainForm::ClassInfo = {"TMainForm", &Vcl::TForm::ClassInfo, "Main", 10, {},
//                                                 MainFormHandlers, &typeid(TMainForm), nullptr};
//
// and registers the class (RegisterClass in ClassRegistry.h) before it stores or loads one.
class TForm : public TCustomControl {
public:
  explicit TForm(TComponent* owner) : TCustomControl(owner) {}

  const std::string& GetCaption() const { return FCaption; }
  void SetCaption(const std::string& value) { FCaption = value; }

  // Publishes Caption after the controls' nine.
  static const TClassInfo ClassInfo;

protected:
  // Windows: a top-level overlapped window of the class "TForm", with a caption bar, a frame
  // and the system menu, that clips its children; the POSIX stand-in's window otherwise
  // (win32/FormWindowWin32.cpp, posix/FormWindowPosix.cpp).
  void CreateParams(TCreateParams& params) override;

  std::string FCaption;

private:
  static const TPropInfo PublishedProperties[];
};

}  // namespace Vcl
