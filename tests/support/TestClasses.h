// TestClasses.h - small classes with published properties of every kind, a form with handlers.
// For the stand-in's streaming tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcl/Controls.h"
#include "vcl/Forms.h"
#include "vcl/TypInfo.h"

namespace Testing {

// Every writer call of the classes below, in order ("Armed := True", "Settings.Level[1] := 2.5"),
// while a test has set it.
extern std::vector<std::string>* WriterLog;

// An object that a gadget owns: two indexed levels and a flag.
class TTestSettings : public Vcl::TPersistent {
public:
  double GetLevel(std::int32_t index) const { return index >= 0 && index < 2 ? FLevels[index] : 0.0; }
  void SetLevel(std::int32_t index, double value);
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool value);

  static const Vcl::TClassInfo ClassInfo;

private:
  static const Vcl::TPropInfo PublishedProperties[];
  double FLevels[2] = {};
  bool FEnabled = false;
};

// A control that publishes one property of each kind after the controls' nine: Armed (Boolean,
// field reader, method writer, no default), Count (integer, field and field, default 0), Ratio
// (double, methods), Caption (string, fields), Settings (an owned object), OnFire (event) and
// Visible (default True), at positions 9 to 15.
class TTestGadget : public Vcl::TControl {
public:
  explicit TTestGadget(Vcl::TComponent* owner) : TControl(owner), FSettings(std::make_unique<TTestSettings>()) {}

  bool GetArmed() const { return FArmed; }
  void SetArmed(bool value);
  double GetRatio() const { return FRatio; }
  void SetRatio(double value);
  std::int32_t FCount = 0;
  std::string FCaption;
  Vcl::TNotifyEvent FOnFire;
  TTestSettings* GetSettings() const { return FSettings.get(); }

  static const Vcl::TClassInfo ClassInfo;

private:
  static const Vcl::TPropInfo PublishedProperties[];
  bool FArmed = false;
  double FRatio = 0.0;
  std::unique_ptr<TTestSettings> FSettings;
};

// A form with two published handlers, Fire and Other, that count their calls.
class TTestForm : public Vcl::TForm {
public:
  using TForm::TForm;
  void Fire(Vcl::TObject* sender);
  void Other(Vcl::TObject* sender);
  // A handler that is not published.
  void Hidden(Vcl::TObject* sender);

  int FireCalls = 0;
  int OtherCalls = 0;
  Vcl::TObject* LastSender = nullptr;

  static const Vcl::TClassInfo ClassInfo;
};

// Registers TTestForm and TTestGadget (and TForm) for the life of the object.
class TTestClassesRegistered {
public:
  TTestClassesRegistered();
  ~TTestClassesRegistered();
  TTestClassesRegistered(const TTestClassesRegistered&) = delete;
  TTestClassesRegistered& operator=(const TTestClassesRegistered&) = delete;
};

}  // namespace Testing
