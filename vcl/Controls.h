// Controls.h - the class library's controls.
// TControl, the windowed TWinControl and the self-painting TCustomControl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/Graphics.h"
#include "platform/window/WinApi.h"

namespace Vcl {

// A mouse cursor, by the class library's numbers; crDefault is the window class's own.
using TCursor = std::int16_t;
inline constexpr TCursor crDefault = 0;

using THelpContext = std::int32_t;

class TWinControl;

// A control: a component with a place and a size on its parent, a visibility, a cursor, a
// hint and a help context. Left, Top, Width and Height each have a setter, and all four go
// through SetBounds.
class TControl : public TComponent {
public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* GetParent() const { return FParent; }
  virtual void SetParent(TWinControl* value);

  int GetLeft() const { return FLeft; }
  int GetTop() const { return FTop; }
  int GetWidth() const { return FWidth; }
  int GetHeight() const { return FHeight; }
  void SetLeft(int value) { SetBounds(value, FTop, FWidth, FHeight); }
  void SetTop(int value) { SetBounds(FLeft, value, FWidth, FHeight); }
  void SetWidth(int value) { SetBounds(FLeft, FTop, value, FHeight); }
  void SetHeight(int value) { SetBounds(FLeft, FTop, FWidth, value); }
  virtual void SetBounds(int left, int top, int width, int height);
  // (0, 0) to (Width, Height).
  TRect GetClientRect() const { return Rect(0, 0, FWidth, FHeight); }

  bool GetVisible() const { return FVisible; }
  void SetVisible(bool value);

  TColor GetColor() const { return FColor; }
  void SetColor(TColor value);

  TCursor GetCursor() const { return FCursor; }
  void SetCursor(TCursor value) { FCursor = value; }
  const std::string& GetHint() const { return FHint; }
  void SetHint(const std::string& value) { FHint = value; }
  THelpContext GetHelpContext() const { return FHelpContext; }
  void SetHelpContext(THelpContext value) { FHelpContext = value; }

  // Publishes Left, Top, Width, Height, Cursor, Hint and HelpContext after TComponent's Name
  // and Tag: the nine that every control offers. Visible is not published here; a class that
  // wants it publishes it itself.
  static const TClassInfo ClassInfo;

  // Asks for the control to be painted again, at the next update.
  virtual void Invalidate();
  // Paints what was asked for, now.
  virtual void Update();
  // Invalidate, then Update.
  void Repaint();

protected:
  // Called when Visible or Color changed.
  virtual void VisibleChanged() {}
  virtual void ColorChanged() { Invalidate(); }

  // Published fields are protected, so that a class's property table can name them.
  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  bool FVisible = true;
  TColor FColor = clWindow;
  TCursor FCursor = crDefault;
  std::string FHint;
  THelpContext FHelpContext = 0;

private:
  friend class TWinControl;
  static const TPropInfo PublishedProperties[];
  TWinControl* FParent = nullptr;
};

// What CreateParams gives the window that a windowed control creates.
struct TCreateParams {
  Platform::Win32::DWORD Style = 0;
  Platform::Win32::DWORD ExStyle = 0;
  int X = 0, Y = 0, Width = 0, Height = 0;
  Platform::Win32::HWND WndParent = nullptr;
  Platform::Win32::UINT WindowClassStyle = 0;
  std::string WinClassName;
};

// A control that is a window of its own: a real window of a registered window class on
// Windows, a window of the POSIX stand-in (a pixel surface of the control's size) elsewhere.
// The window is created when it is first needed (GetHandle), as a child of the parent's
// window, of ParentWindow, or else as a top-level window of its own, and destroyed with the
// control. Its paint cycle erases with the control's colour and then paints (PaintWindow).
class TWinControl : public TControl {
public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  // The window, created now when there is none.
  Platform::Win32::HWND GetHandle();
  bool HandleAllocated() const { return FHandle != nullptr; }
  // Destroys the window; the next GetHandle creates another.
  void DestroyHandle();

  // A window that is not a control of the class library, to be the parent of this one's.
  Platform::Win32::HWND GetParentWindow() const { return FParentWindow; }
  void SetParentWindow(Platform::Win32::HWND value);

  int GetControlCount() const { return static_cast<int>(FControls.size()); }
  TControl* GetControl(int index) const;

  void SetParent(TWinControl* value) override;
  void SetBounds(int left, int top, int width, int height) override;
  void Invalidate() override;
  void Update() override;

  // Paints the control, erased and all, into `dc` with its top-left corner at (x, y), whether
  // or not it has a window; the device context is clipped to the control meanwhile and is
  // given back as it was.
  void PaintTo(Platform::Win32::HDC dc, int x, int y);

  // Publishes nothing of its own.
  static const TClassInfo ClassInfo;

protected:
  virtual void CreateParams(TCreateParams& params);
  // Handles a message sent to the window.
  virtual Platform::Win32::LRESULT WndProc(Platform::Win32::UINT message, Platform::Win32::WPARAM wParam,
                                           Platform::Win32::LPARAM lParam);
  // Fills the control with its colour.
  void EraseBackground(Platform::Win32::HDC dc);
  // Paints on `dc`, already erased; nothing here.
  virtual void PaintWindow(Platform::Win32::HDC dc);

  void VisibleChanged() override;
  void ColorChanged() override;

private:
  void CreateHandle();
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);

  static Platform::Win32::LRESULT KM_WINDOW_PROCEDURE StandardWindowProc(Platform::Win32::HWND window,
                                                                         Platform::Win32::UINT message,
                                                                         Platform::Win32::WPARAM wParam,
                                                                         Platform::Win32::LPARAM lParam);

  Platform::Win32::HWND FHandle = nullptr;
  Platform::Win32::HWND FParentWindow = nullptr;
  TBrush FBrush;  // of the control's colour, for erasing
  std::vector<TControl*> FControls;

  friend class TControl;
};

// A windowed control that paints itself on its Canvas: the paint cycle gives the canvas the
// device context, calls Paint, and takes the device context back.
class TCustomControl : public TWinControl {
public:
  explicit TCustomControl(TComponent* owner);

  TCanvas* GetCanvas() { return &FCanvas; }

  // Publishes nothing of its own.
  static const TClassInfo ClassInfo;

protected:
  // Paints the control on Canvas; nothing here.
  virtual void Paint() {}

  void CreateParams(TCreateParams& params) override;
  void PaintWindow(Platform::Win32::HDC dc) override;

private:
  TCanvas FCanvas;
};

}  // namespace Vcl
