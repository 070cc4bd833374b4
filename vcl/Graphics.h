// Graphics.h - the class library's drawing classes.
// Colours, TPen, TBrush, TCanvas, TGraphic and TBitmap.
#pragma once

#include <cstdint>

#include "vcl/Classes.h"
#include "platform/window/WinApi.h"

namespace Vcl {

// A colour: 0x00BBGGRR, or a system colour (the top bit set, the Win32 colour index below).
using TColor = std::int32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clBtnFace = static_cast<TColor>(0x8000000Fu);
inline constexpr TColor clWindow = static_cast<TColor>(0x80000005u);
inline constexpr TColor clWindowText = static_cast<TColor>(0x80000008u);

// The colour as red, green and blue (a system colour as the system gives it now).
Platform::Win32::COLORREF ColorToRGB(TColor color);

// A rectangle whose right and bottom coordinates lie outside it.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
inline TRect Rect(int left, int top, int right, int bottom) { return {left, top, right, bottom}; }

// A pen or a brush: its properties, and the GDI object made from them when it is first needed
// (and made again after a change). OnChange tells the canvas that uses it.
class TGraphicsObject : public TPersistent {
public:
  TNotifyEvent OnChange;

protected:
  void Changed();
};

enum TPenStyle { psSolid, psClear };

// The class library's default pen: black, one pixel wide, solid.
class TPen : public TGraphicsObject {
public:
  ~TPen() override;

  TColor GetColor() const { return FColor; }
  void SetColor(TColor value);
  int GetWidth() const { return FWidth; }
  void SetWidth(int value);
  TPenStyle GetStyle() const { return FStyle; }
  void SetStyle(TPenStyle value);

  Platform::Win32::HPEN GetHandle();

private:
  void ReleaseHandle();

  TColor FColor = clBlack;
  int FWidth = 1;
  TPenStyle FStyle = psSolid;
  Platform::Win32::HPEN FHandle = nullptr;
};

enum TBrushStyle { bsSolid, bsClear };

// The class library's default brush: white, solid.
class TBrush : public TGraphicsObject {
public:
  ~TBrush() override;

  TColor GetColor() const { return FColor; }
  void SetColor(TColor value);
  TBrushStyle GetStyle() const { return FStyle; }
  void SetStyle(TBrushStyle value);

  Platform::Win32::HBRUSH GetHandle();

private:
  void ReleaseHandle();

  TColor FColor = clWhite;
  TBrushStyle FStyle = bsSolid;
  Platform::Win32::HBRUSH FHandle = nullptr;
};

class TCanvas;

// A picture that a canvas can draw.
class TGraphic : public TPersistent {
public:
  virtual bool GetEmpty() const = 0;
  virtual int GetWidth() const = 0;
  virtual int GetHeight() const = 0;
  // Draws the picture into `rect` of the canvas.
  virtual void Draw(TCanvas& canvas, const TRect& rect) = 0;
};

// A bitmap: it owns the image handle it is given and frees it with itself (or when it is
// given another). A bitmap without a handle is empty and draws nothing.
class TBitmap : public TGraphic {
public:
  ~TBitmap() override;

  Platform::Win32::HBITMAP GetHandle() const { return FHandle; }
  // Takes `value` (which may be null) in place of the handle held, which is freed.
  void SetHandle(Platform::Win32::HBITMAP value);
  // Gives the handle up to the caller, who frees it; the bitmap is empty afterwards.
  Platform::Win32::HBITMAP ReleaseHandle();

  bool GetEmpty() const override { return FHandle == nullptr; }
  int GetWidth() const override { return FWidth; }
  int GetHeight() const override { return FHeight; }
  // At the bitmap's own size from the rectangle's top-left corner.
  void Draw(TCanvas& canvas, const TRect& rect) override;

private:
  Platform::Win32::HBITMAP FHandle = nullptr;
  int FWidth = 0;
  int FHeight = 0;
};

// A surface to draw on: a device context, with the pen and brush it draws with. A canvas
// without a device context draws nothing. The canvas selects its pen and brush into the
// device context when it draws, and selects the device context's own back when it lets the
// device context go.
class TCanvas : public TPersistent {
public:
  TCanvas();
  ~TCanvas() override;

  Platform::Win32::HDC GetHandle() const { return FHandle; }
  void SetHandle(Platform::Win32::HDC value);

  TPen& GetPen() { return FPen; }
  TBrush& GetBrush() { return FBrush; }

  // Outline with the pen, inside with the brush; the right and bottom coordinates lie outside
  // the shape, as with the Win32 rectangle operation.
  void Rectangle(int x1, int y1, int x2, int y2);
  // The rectangle, right and bottom edges excluded, with the brush.
  void FillRect(const TRect& rect);
  // The picture at its own size with its top-left corner at (x, y), clipped to the device
  // context's clipping region (a control's canvas: the control). Null or empty draws nothing.
  void Draw(int x, int y, TGraphic* graphic);
  // The pixel's colour; CLR_INVALID outside the surface or without a device context.
  Platform::Win32::COLORREF GetPixel(int x, int y) const;

private:
  void PenChanged(TObject* sender);
  void BrushChanged(TObject* sender);
  // Selects the pen and the brush, when they are not selected already.
  void RequirePenAndBrush();
  void DeselectHandles();

  Platform::Win32::HDC FHandle = nullptr;
  TPen FPen;
  TBrush FBrush;
  Platform::Win32::HPEN FSelectedPen = nullptr;
  Platform::Win32::HBRUSH FSelectedBrush = nullptr;
  // The device context's own objects, selected back when the canvas lets it go.
  Platform::Win32::HGDIOBJ FOriginalPen = nullptr;
  Platform::Win32::HGDIOBJ FOriginalBrush = nullptr;
};

}  // namespace Vcl
