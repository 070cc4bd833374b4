// Graphics.cpp - colours, pens, brushes, bitmaps and the canvas, on the window system's GDI calls.
#include "vcl/Graphics.h"

namespace Vcl {

using namespace Platform::Win32;

// Wraps GDI pens, brushes, bitmaps and device contexts in objects that make, select and free the
// handles. A pen or brush creates its handle on the first GetHandle and drops it when a property
// changes. Before dropping it, Changed calls the canvas through OnChange, so that the canvas can
// select the device context's original object back, since a pen or brush must not be deleted while
// selected. Rectangle selects both again through RequirePenAndBrush, while FillRect passes the
// brush directly and selects nothing.
COLORREF ColorToRGB(TColor color) {
  // The top bit makes a system colour negative, and its low byte is the index: clBtnFace,
  // 0x8000000F, asks for index 15.
  if (color < 0) return GetSysColor(static_cast<int>(static_cast<std::uint32_t>(color) & 0xFF));
  return static_cast<COLORREF>(color) & 0xFFFFFF;
}

// An unassigned OnChange does nothing, so a pen or brush without a canvas goes through the same
// setters.
void TGraphicsObject::Changed() { OnChange(this); }

// ---- TPen -----------------------------------------------------------------------------------

TPen::~TPen() { ReleaseHandle(); }

void TPen::ReleaseHandle() {
  if (FHandle != nullptr) DeleteObject(FHandle);
  FHandle = nullptr;
}

void TPen::SetColor(TColor value) {
  if (value == FColor) return;
  // The canvas lets the old pen go before it is deleted.
  Changed();
  ReleaseHandle();
  FColor = value;
}

void TPen::SetWidth(int value) {
  if (value == FWidth) return;
  Changed();
  ReleaseHandle();
  FWidth = value;
}

void TPen::SetStyle(TPenStyle value) {
  if (value == FStyle) return;
  Changed();
  ReleaseHandle();
  FStyle = value;
}

HPEN TPen::GetHandle() {
  if (FHandle == nullptr) FHandle = CreatePen(FStyle == psClear ? PS_NULL : PS_SOLID, FWidth, ColorToRGB(FColor));
  return FHandle;
}

// ---- TBrush ---------------------------------------------------------------------------------

TBrush::~TBrush() { ReleaseHandle(); }

void TBrush::ReleaseHandle() {
  if (FHandle != nullptr) DeleteObject(FHandle);
  FHandle = nullptr;
}

void TBrush::SetColor(TColor value) {
  if (value == FColor) return;
  Changed();
  ReleaseHandle();
  FColor = value;
}

void TBrush::SetStyle(TBrushStyle value) {
  if (value == FStyle) return;
  Changed();
  ReleaseHandle();
  FStyle = value;
}

HBRUSH TBrush::GetHandle() {
  if (FHandle == nullptr) {
    // The stock null brush is never deleted, so it is not held as our own.
    if (FStyle == bsClear) return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    FHandle = CreateSolidBrush(ColorToRGB(FColor));
  }
  return FHandle;
}

// ---- TBitmap --------------------------------------------------------------------------------

TBitmap::~TBitmap() { SetHandle(nullptr); }

void TBitmap::SetHandle(HBITMAP value) {
  // Setting the handle already held must stop here, or the bitmap would delete the image it is
  // keeping.
  if (value == FHandle) return;
  if (FHandle != nullptr) DeleteObject(FHandle);
  FHandle = value;
  FWidth = 0;
  FHeight = 0;
  BITMAP info{};
  // The size stays 0 by 0 if the handle's details cannot be read in full.
  if (FHandle != nullptr && GetObjectA(FHandle, sizeof info, &info) == static_cast<int>(sizeof info)) {
    FWidth = info.bmWidth;
    FHeight = info.bmHeight;
  }
}

HBITMAP TBitmap::ReleaseHandle() {
  HBITMAP handle = FHandle;
  FHandle = nullptr;
  FWidth = 0;
  FHeight = 0;
  return handle;
}

void TBitmap::Draw(TCanvas& canvas, const TRect& rect) {
  HDC target = canvas.GetHandle();
  if (FHandle == nullptr || target == nullptr) return;
  HDC source = CreateCompatibleDC(target);
  if (source == nullptr) return;
  HGDIOBJ previous = SelectObject(source, FHandle);
  if (previous != nullptr) {
    // Only the rectangle's top-left corner counts; the image is copied unscaled.
    BitBlt(target, rect.Left, rect.Top, FWidth, FHeight, source, 0, 0, SRCCOPY);
    // The bitmap must be out of the memory context before that is deleted, so that it can be
    // selected again at the next draw.
    SelectObject(source, previous);
  }
  DeleteDC(source);
}

// ---- TCanvas --------------------------------------------------------------------------------

TCanvas::TCanvas() {
  FPen.OnChange = TNotifyEvent::Of<&TCanvas::PenChanged>(this, "PenChanged");
  FBrush.OnChange = TNotifyEvent::Of<&TCanvas::BrushChanged>(this, "BrushChanged");
}

TCanvas::~TCanvas() { SetHandle(nullptr); }

void TCanvas::SetHandle(HDC value) {
  if (value == FHandle) return;
  // This needs the old FHandle, so it comes before the assignment.
  DeselectHandles();
  FHandle = value;
}

void TCanvas::DeselectHandles() {
  if (FHandle == nullptr) return;
  if (FSelectedPen != nullptr) SelectObject(FHandle, FOriginalPen);
  if (FSelectedBrush != nullptr) SelectObject(FHandle, FOriginalBrush);
  FSelectedPen = nullptr;
  FSelectedBrush = nullptr;
  FOriginalPen = nullptr;
  FOriginalBrush = nullptr;
}

void TCanvas::PenChanged(TObject* /*sender*/) {
  if (FHandle != nullptr && FSelectedPen != nullptr) SelectObject(FHandle, FOriginalPen);
  // FOriginalPen is kept: the null FSelectedPen makes the next Rectangle select a new pen, and the
  // original is still known for the final restore.
  FSelectedPen = nullptr;
}

void TCanvas::BrushChanged(TObject* /*sender*/) {
  if (FHandle != nullptr && FSelectedBrush != nullptr) SelectObject(FHandle, FOriginalBrush);
  FSelectedBrush = nullptr;
}

// Callers check FHandle first. An original is recorded only while none is held, and
// DeselectHandles clears both because the next device context has its own.
void TCanvas::RequirePenAndBrush() {
  if (FSelectedPen == nullptr) {
    FSelectedPen = FPen.GetHandle();
    HGDIOBJ previous = SelectObject(FHandle, FSelectedPen);
    if (FOriginalPen == nullptr) FOriginalPen = previous;
  }
  if (FSelectedBrush == nullptr) {
    FSelectedBrush = FBrush.GetHandle();
    HGDIOBJ previous = SelectObject(FHandle, FSelectedBrush);
    if (FOriginalBrush == nullptr) FOriginalBrush = previous;
  }
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (FHandle == nullptr) return;
  RequirePenAndBrush();
  Platform::Win32::Rectangle(FHandle, x1, y1, x2, y2);
}

void TCanvas::FillRect(const TRect& rect) {
  if (FHandle == nullptr) return;
  const RECT area{rect.Left, rect.Top, rect.Right, rect.Bottom};
  Platform::Win32::FillRect(FHandle, &area, FBrush.GetHandle());
}

void TCanvas::Draw(int x, int y, TGraphic* graphic) {
  if (FHandle == nullptr || graphic == nullptr || graphic->GetEmpty()) return;
  // A 32 by 16 picture at (10, 5) gets the rectangle (10, 5, 42, 21).
  graphic->Draw(*this, Rect(x, y, x + graphic->GetWidth(), y + graphic->GetHeight()));
}

COLORREF TCanvas::GetPixel(int x, int y) const {
  if (FHandle == nullptr) return CLR_INVALID;
  return Platform::Win32::GetPixel(FHandle, x, y);
}

}  // namespace Vcl
