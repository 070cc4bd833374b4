// Controls.cpp - controls, windowed controls and their paint cycle, on the window system's calls.
#include "vcl/Controls.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>

#include "vcl/ModuleInstance.h"

namespace Vcl {

using namespace Platform::Win32;

namespace {

// The control of each window, for the window procedure; and the control whose window is being
// created, whose first messages arrive before CreateWindowExA has given its handle back.
// Windows are made and used on the user-interface thread only.
std::unordered_map<HWND, TWinControl*>& WindowControls() {
  static std::unordered_map<HWND, TWinControl*> controls;
  return controls;
}
TWinControl* CreationControl = nullptr;

}  // namespace

// ---- TControl -------------------------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
  if (FParent != nullptr) FParent->RemoveControl(this);
}

void TControl::SetParent(TWinControl* value) {
  if (value == FParent) return;
  // A control is never its own ancestor.
  for (TWinControl* ancestor = value; ancestor != nullptr; ancestor = ancestor->GetParent())
    if (ancestor == this) return;
  if (FParent != nullptr) FParent->RemoveControl(this);
  if (value != nullptr) value->InsertControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  Invalidate();
}

void TControl::SetVisible(bool value) {
  if (value == FVisible) return;
  FVisible = value;
  VisibleChanged();
}

void TControl::SetColor(TColor value) {
  if (value == FColor) return;
  FColor = value;
  ColorChanged();
}

void TControl::Invalidate() {}

void TControl::Update() {}

void TControl::Repaint() {
  Invalidate();
  Update();
}

// ---- TWinControl ----------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) { FBrush.SetColor(FColor); }

TWinControl::~TWinControl() {
  // The children lose their parent first, and their windows with it.
  while (!FControls.empty()) FControls.back()->SetParent(nullptr);
  DestroyHandle();
}

HWND TWinControl::GetHandle() {
  if (FHandle == nullptr) CreateHandle();
  return FHandle;
}

void TWinControl::CreateParams(TCreateParams& params) {
  params.WndParent = FParent != nullptr ? FParent->GetHandle() : FParentWindow;
  params.Style = (params.WndParent != nullptr ? WS_CHILD : WS_POPUP) | WS_CLIPSIBLINGS;
  if (FVisible) params.Style |= WS_VISIBLE;
  params.X = FLeft;
  params.Y = FTop;
  params.Width = FWidth;
  params.Height = FHeight;
  params.WindowClassStyle = CS_VREDRAW | CS_HREDRAW;
  params.WinClassName = "TWinControl";
}

void TWinControl::CreateHandle() {
  TCreateParams params;
  CreateParams(params);
  // Each window class is registered once, by this module, with the standard procedure.
  static std::set<std::string> registered;
  if (registered.count(params.WinClassName) == 0) {
    WNDCLASSA windowClass{};
    windowClass.style = params.WindowClassStyle;
    windowClass.lpfnWndProc = &TWinControl::StandardWindowProc;
    windowClass.hInstance = HInstance();
    windowClass.lpszClassName = params.WinClassName.c_str();
    if (RegisterClassA(&windowClass) == 0) return;
    registered.insert(params.WinClassName);
  }
  TWinControl* const outer = CreationControl;
  CreationControl = this;
  HWND window = CreateWindowExA(params.ExStyle, params.WinClassName.c_str(), "", params.Style, params.X, params.Y,
                                params.Width, params.Height, params.WndParent, nullptr, HInstance(), nullptr);
  CreationControl = outer;
  // The procedure took the handle at the window's first message; a window that sent none
  // (or none through this control) is taken here.
  if (window != nullptr && FHandle == nullptr) {
    FHandle = window;
    WindowControls()[window] = this;
  }
}

void TWinControl::DestroyHandle() {
  if (FHandle != nullptr) DestroyWindow(FHandle);
  // WM_NCDESTROY has let the handle go; should the window system have sent none, it goes here.
  if (FHandle != nullptr) {
    WindowControls().erase(FHandle);
    FHandle = nullptr;
  }
}

void TWinControl::SetParentWindow(HWND value) {
  if (value == FParentWindow) return;
  FParentWindow = value;
  DestroyHandle();
}

TControl* TWinControl::GetControl(int index) const {
  if (index < 0 || index >= GetControlCount()) return nullptr;
  return FControls[static_cast<std::size_t>(index)];
}

void TWinControl::InsertControl(TControl* control) {
  FControls.push_back(control);
  control->FParent = this;
}

void TWinControl::RemoveControl(TControl* control) {
  // From the back, where a parent that goes lets its children go.
  const auto found = std::find(FControls.rbegin(), FControls.rend(), control);
  if (found != FControls.rend()) FControls.erase(std::next(found).base());
  control->FParent = nullptr;
}

void TWinControl::SetParent(TWinControl* value) {
  if (value == GetParent()) return;
  // The window belongs to the old parent's; a new one is made under the new parent when needed.
  DestroyHandle();
  TControl::SetParent(value);
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  // The window's class redraws it whole when its size changes.
  if (FHandle != nullptr) MoveWindow(FHandle, left, top, width, height, true);
}

void TWinControl::Invalidate() {
  if (FHandle != nullptr) InvalidateRect(FHandle, nullptr, true);
}

void TWinControl::Update() {
  if (FHandle != nullptr) UpdateWindow(FHandle);
}

void TWinControl::VisibleChanged() {
  if (FHandle != nullptr) ShowWindow(FHandle, FVisible ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void TWinControl::ColorChanged() {
  FBrush.SetColor(FColor);
  Invalidate();
}

void TWinControl::EraseBackground(HDC dc) {
  const RECT client{0, 0, FWidth, FHeight};
  Platform::Win32::FillRect(dc, &client, FBrush.GetHandle());
}

void TWinControl::PaintWindow(HDC /*dc*/) {}

void TWinControl::PaintTo(HDC dc, int x, int y) {
  const int saved = SaveDC(dc);
  if (saved == 0) return;
  OffsetViewportOrgEx(dc, x, y, nullptr);
  IntersectClipRect(dc, 0, 0, FWidth, FHeight);
  EraseBackground(dc);
  PaintWindow(dc);
  RestoreDC(dc, saved);
}

LRESULT TWinControl::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      EraseBackground(reinterpret_cast<HDC>(wParam));
      return 1;
    case WM_PAINT: {
      HWND window = FHandle;
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(window, &paint);
      if (dc != nullptr) PaintWindow(dc);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_NCDESTROY: {
      HWND window = FHandle;
      WindowControls().erase(window);
      FHandle = nullptr;
      return DefWindowProcA(window, message, wParam, lParam);
    }
    default: return DefWindowProcA(FHandle, message, wParam, lParam);
  }
}

LRESULT KM_WINDOW_PROCEDURE TWinControl::StandardWindowProc(HWND window, UINT message, WPARAM wParam,
                                                            LPARAM lParam) {
  auto found = WindowControls().find(window);
  TWinControl* control = found != WindowControls().end() ? found->second : nullptr;
  if (control == nullptr && CreationControl != nullptr) {
    control = CreationControl;
    CreationControl = nullptr;
    control->FHandle = window;
    WindowControls()[window] = control;
  }
  if (control == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  return control->WndProc(message, wParam, lParam);
}

// ---- TCustomControl -------------------------------------------------------------------------

TCustomControl::TCustomControl(TComponent* owner) : TWinControl(owner) {}

void TCustomControl::CreateParams(TCreateParams& params) {
  TWinControl::CreateParams(params);
  params.WinClassName = "TCustomControl";
}

void TCustomControl::PaintWindow(HDC dc) {
  FCanvas.SetHandle(dc);
  Paint();
  FCanvas.SetHandle(nullptr);
}

}  // namespace Vcl
