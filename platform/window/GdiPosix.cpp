// GdiPosix.cpp - the POSIX stand-in's device contexts, pens, brushes, bitmaps and drawing.
// On pixel surfaces.
#include <algorithm>
#include <cstring>

#include "WinApiObjectsPosix.h"

namespace Platform::Posix::WinApi {

// ---- Pixels, boxes, handles -----------------------------------------------------------------

void TPixels::Resize(int width, int height) {
  if (width == Width && height == Height) return;
  TPixels resized(width, height);
  const int shared = std::min(width, Width);
  for (int y = 0; y < std::min(height, Height); ++y) std::copy_n(Row(y), shared, resized.Row(y));
  *this = std::move(resized);
}

TBox TBox::Intersect(const TBox& other) const {
  return {std::max(Left, other.Left), std::max(Top, other.Top), std::min(Right, other.Right),
          std::min(Bottom, other.Bottom)};
}

TBox TBox::Union(const TBox& other) const {
  if (Empty()) return other;
  if (other.Empty()) return *this;
  return {std::min(Left, other.Left), std::min(Top, other.Top), std::max(Right, other.Right),
          std::max(Bottom, other.Bottom)};
}

RECT TBox::ToRect() const {
  return {static_cast<LONG>(Left), static_cast<LONG>(Top), static_cast<LONG>(Right), static_cast<LONG>(Bottom)};
}

std::uint32_t THandleTable::Add(TKind kind, std::unique_ptr<TObject> object) {
  std::uint16_t index = 0;
  if (!FFree.empty()) {
    index = FFree.back();
    FFree.pop_back();
  } else {
    if (FSlots.size() >= 0xFFFF) return 0;  // as many as 16 bits can name
    index = static_cast<std::uint16_t>(FSlots.size());
    FSlots.emplace_back();
  }
  TSlot& slot = FSlots[index];
  slot.Serial = static_cast<std::uint16_t>(slot.Serial + 1 == 0 ? 1 : slot.Serial + 1);
  slot.Kind = kind;
  slot.Object = std::move(object);
  return (std::uint32_t{slot.Serial} << 16) | (std::uint32_t{index} + 1);
}

TObject* THandleTable::Find(std::uint32_t handle, TKind kind) const {
  const std::uint32_t index = (handle & 0xFFFF);
  if (index == 0 || index > FSlots.size()) return nullptr;
  const TSlot& slot = FSlots[index - 1];
  if (slot.Object == nullptr || slot.Serial != (handle >> 16) || slot.Kind != kind) return nullptr;
  return slot.Object.get();
}

void THandleTable::Remove(std::uint32_t handle) {
  const std::uint32_t index = (handle & 0xFFFF);
  if (index == 0 || index > FSlots.size()) return;
  TSlot& slot = FSlots[index - 1];
  if (slot.Object == nullptr || slot.Serial != (handle >> 16)) return;
  // The object goes after its slot is free, so that its destructor finds the table whole.
  std::unique_ptr<TObject> object = std::move(slot.Object);
  FFree.push_back(static_cast<std::uint16_t>(index - 1));
}

THandleTable& Handles() {
  static THandleTable table;
  return table;
}

namespace {

// ---- Stock objects and selection counts ----------------------------------------------------

std::uint32_t NewPen(bool null, COLORREF color, bool stock) {
  auto pen = std::make_unique<TPen>();
  pen->Null = null;
  pen->Color = color;
  pen->Stock = stock;
  return Handles().Add(TKind::Pen, std::move(pen));
}

std::uint32_t NewBrush(bool null, COLORREF color, bool stock) {
  auto brush = std::make_unique<TBrush>();
  brush->Null = null;
  brush->Color = color;
  brush->Stock = stock;
  return Handles().Add(TKind::Brush, std::move(brush));
}

struct TStockObjects {
  std::uint32_t WhiteBrush = NewBrush(false, RGB(255, 255, 255), true);
  std::uint32_t BlackBrush = NewBrush(false, RGB(0, 0, 0), true);
  std::uint32_t NullBrush = NewBrush(true, 0, true);
  std::uint32_t WhitePen = NewPen(false, RGB(255, 255, 255), true);
  std::uint32_t BlackPen = NewPen(false, RGB(0, 0, 0), true);
  std::uint32_t NullPen = NewPen(true, 0, true);
};

const TStockObjects& Stock() {
  static const TStockObjects stock;
  return stock;
}

TGdiObject* FindGdiObject(std::uint32_t handle, TKind* kind = nullptr) {
  for (TKind candidate : {TKind::Pen, TKind::Brush, TKind::Bitmap}) {
    if (TObject* object = Handles().Find(handle, candidate)) {
      if (kind != nullptr) *kind = candidate;
      return static_cast<TGdiObject*>(object);
    }
  }
  return nullptr;
}

void Acquire(std::uint32_t handle) {
  if (TGdiObject* object = FindGdiObject(handle)) ++object->Selections;
}

void Release(std::uint32_t handle) {
  TGdiObject* object = FindGdiObject(handle);
  if (object == nullptr) return;
  --object->Selections;
  if (object->Selections <= 0 && object->DeletePending) Handles().Remove(handle);
}

TDc* FindDc(HDC dc) { return Handles().Get<TDc>(HandleValue(dc), TKind::Dc); }

std::uint32_t NewDc(std::uint32_t window, std::uint32_t bitmap) {
  auto dc = std::make_unique<TDc>();
  dc->Window = window;
  dc->Bitmap = bitmap;
  dc->State.Pen = Stock().BlackPen;
  dc->State.Brush = Stock().WhiteBrush;
  Acquire(dc->State.Pen);
  Acquire(dc->State.Brush);
  Acquire(bitmap);
  return Handles().Add(TKind::Dc, std::move(dc));
}

// ---- Drawing --------------------------------------------------------------------------------

// What a device context may change: its surface, within its clipping rectangle, in device
// coordinates.
TBox DrawableBox(const TDc& dc, const TPixels& pixels) {
  TBox box{0, 0, pixels.Width, pixels.Height};
  if (dc.State.Clipped) box = box.Intersect(dc.State.Clip);
  return box;
}

void Fill(TPixels& pixels, const TBox& box, COLORREF color) {
  if (box.Empty()) return;
  for (std::int64_t y = box.Top; y < box.Bottom; ++y) {
    COLORREF* row = pixels.Row(static_cast<int>(y));
    std::fill(row + box.Left, row + box.Right, color);
  }
}

// A rectangle given in logical coordinates, as a box in device coordinates within what the
// device context may change.
TBox DeviceBox(const TDc& dc, const TPixels& pixels, std::int64_t left, std::int64_t top, std::int64_t right,
               std::int64_t bottom) {
  const TBox logical{left, top, right, bottom};
  return logical.Offset(dc.State.OriginX, dc.State.OriginY).Intersect(DrawableBox(dc, pixels));
}

}  // namespace

TPixels* TargetOf(const TDc& dc) {
  if (dc.Window != 0) {
    TWindow* window = Handles().Get<TWindow>(dc.Window, TKind::Window);
    return window != nullptr ? &window->Surface : nullptr;
  }
  TBitmap* bitmap = Handles().Get<TBitmap>(dc.Bitmap, TKind::Bitmap);
  return bitmap != nullptr ? &bitmap->Pixels : nullptr;
}

std::uint32_t NewWindowDc(std::uint32_t window, const TBox* clip) {
  const std::uint32_t handle = NewDc(window, 0);
  if (clip != nullptr) {
    TDc* dc = Handles().Get<TDc>(handle, TKind::Dc);
    dc->State.Clipped = true;
    dc->State.Clip = *clip;
  }
  return handle;
}

void FreeDc(std::uint32_t handle) {
  TDc* dc = Handles().Get<TDc>(handle, TKind::Dc);
  if (dc == nullptr) return;
  // The handle goes first, so that the objects it held may be deleted once no longer selected.
  const TDc held = std::move(*dc);
  Handles().Remove(handle);
  Release(held.State.Pen);
  Release(held.State.Brush);
  for (const TDcState& saved : held.Saved) {
    Release(saved.Pen);
    Release(saved.Brush);
  }
  Release(held.Bitmap);
  if (held.OwnBitmap != 0) Handles().Remove(held.OwnBitmap);
}

}  // namespace Platform::Posix::WinApi

namespace Platform::Win32 {

using namespace Platform::Posix::WinApi;

HDC CreateCompatibleDC(HDC /*dc*/) {
  auto own = std::make_unique<TBitmap>();
  own->Pixels = TPixels(1, 1);
  const std::uint32_t bitmap = Handles().Add(TKind::Bitmap, std::move(own));
  if (bitmap == 0) return nullptr;
  const std::uint32_t handle = NewDc(0, bitmap);
  if (handle == 0) {
    Handles().Remove(bitmap);
    return nullptr;
  }
  Handles().Get<TDc>(handle, TKind::Dc)->OwnBitmap = bitmap;
  return HandleOf<HDC>(handle);
}

BOOL DeleteDC(HDC dc) {
  TDc* object = FindDc(dc);
  if (object == nullptr || object->FromGetDc) return false;
  FreeDc(HandleValue(dc));
  return true;
}

int SaveDC(HDC dc) {
  TDc* object = FindDc(dc);
  if (object == nullptr) return 0;
  object->Saved.push_back(object->State);
  Acquire(object->State.Pen);
  Acquire(object->State.Brush);
  return static_cast<int>(object->Saved.size());
}

BOOL RestoreDC(HDC dc, int saved) {
  TDc* object = FindDc(dc);
  if (object == nullptr) return false;
  const int count = static_cast<int>(object->Saved.size());
  const int level = saved < 0 ? count + saved + 1 : saved;
  if (level < 1 || level > count) return false;
  // Back to the state of that save; the later saves are dropped.
  while (static_cast<int>(object->Saved.size()) > level) {
    Release(object->Saved.back().Pen);
    Release(object->Saved.back().Brush);
    object->Saved.pop_back();
  }
  const TDcState state = object->Saved.back();
  object->Saved.pop_back();
  // The saved state's references pass to the current state; the current ones are let go.
  const TDcState current = object->State;
  object->State = state;
  Release(current.Pen);
  Release(current.Brush);
  return true;
}

BOOL OffsetViewportOrgEx(HDC dc, int x, int y, POINT* previous) {
  TDc* object = FindDc(dc);
  if (object == nullptr) return false;
  if (previous != nullptr)
    *previous = {static_cast<LONG>(object->State.OriginX), static_cast<LONG>(object->State.OriginY)};
  object->State.OriginX += x;
  object->State.OriginY += y;
  return true;
}

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  TDc* object = FindDc(dc);
  if (object == nullptr) return 0;
  const TBox box = TBox{left, top, right, bottom}.Offset(object->State.OriginX, object->State.OriginY);
  object->State.Clip = object->State.Clipped ? object->State.Clip.Intersect(box) : box;
  object->State.Clipped = true;
  return object->State.Clip.Empty() ? NULLREGION : SIMPLEREGION;
}

HPEN CreatePen(int style, int /*width*/, COLORREF color) {
  if (style != PS_SOLID && style != PS_NULL) return nullptr;
  return HandleOf<HPEN>(NewPen(style == PS_NULL, color & 0xFFFFFF, false));
}

HBRUSH CreateSolidBrush(COLORREF color) { return HandleOf<HBRUSH>(NewBrush(false, color & 0xFFFFFF, false)); }

HGDIOBJ GetStockObject(int object) {
  const TStockObjects& stock = Stock();
  switch (object) {
    case WHITE_BRUSH: return HandleOf<HGDIOBJ>(stock.WhiteBrush);
    case BLACK_BRUSH: return HandleOf<HGDIOBJ>(stock.BlackBrush);
    case NULL_BRUSH: return HandleOf<HGDIOBJ>(stock.NullBrush);
    case WHITE_PEN: return HandleOf<HGDIOBJ>(stock.WhitePen);
    case BLACK_PEN: return HandleOf<HGDIOBJ>(stock.BlackPen);
    case NULL_PEN: return HandleOf<HGDIOBJ>(stock.NullPen);
    default: return nullptr;
  }
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  TDc* target = FindDc(dc);
  TKind kind{};
  TGdiObject* selected = FindGdiObject(HandleValue(object), &kind);
  if (target == nullptr || selected == nullptr || selected->DeletePending) return nullptr;
  const std::uint32_t handle = HandleValue(object);
  std::uint32_t* slot = nullptr;
  switch (kind) {
    case TKind::Pen: slot = &target->State.Pen; break;
    case TKind::Brush: slot = &target->State.Brush; break;
    case TKind::Bitmap:
      // Into memory device contexts only, and into one at a time.
      if (target->Window != 0) return nullptr;
      if (handle != target->Bitmap && selected->Selections > 0) return nullptr;
      slot = &target->Bitmap;
      break;
    default: return nullptr;
  }
  const std::uint32_t previous = *slot;
  if (previous == handle) return object;
  Acquire(handle);
  *slot = handle;
  Release(previous);
  return HandleOf<HGDIOBJ>(previous);
}

BOOL DeleteObject(HGDIOBJ object) {
  const std::uint32_t handle = HandleValue(object);
  TGdiObject* gdiObject = FindGdiObject(handle);
  if (gdiObject == nullptr) return false;
  if (gdiObject->Stock) return true;
  if (gdiObject->Selections > 0) {
    gdiObject->DeletePending = true;
    return true;
  }
  Handles().Remove(handle);
  return true;
}

int GetObjectA(HGDIOBJ object, int size, void* buffer) {
  TBitmap* bitmap = Handles().Get<TBitmap>(HandleValue(object), TKind::Bitmap);
  if (bitmap == nullptr) return 0;
  if (buffer == nullptr) return static_cast<int>(sizeof(BITMAP));
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP info{};
  info.bmWidth = bitmap->Pixels.Width;
  info.bmHeight = bitmap->Pixels.Height;
  info.bmWidthBytes = bitmap->Pixels.Width * 4;
  info.bmPlanes = 1;
  info.bmBitsPixel = 32;
  std::memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  // Sizes beyond 2^14 on a side are refused, as no surface of the stand-in needs them.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || planes != 1 || bitsPerPixel != 32)
    return nullptr;
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->Pixels = TPixels(width, height);
  if (bits != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(bits);
    for (COLORREF& pixel : bitmap->Pixels.Data) {
      pixel = RGB(bytes[2], bytes[1], bytes[0]);
      bytes += 4;
    }
  }
  return HandleOf<HBITMAP>(Handles().Add(TKind::Bitmap, std::move(bitmap)));
}

DWORD GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    default: return 0;
  }
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  TDc* object = FindDc(dc);
  TPixels* pixels = object != nullptr ? TargetOf(*object) : nullptr;
  if (pixels == nullptr) return false;
  const TPen* pen = Handles().Get<TPen>(object->State.Pen, TKind::Pen);
  const TBrush* brush = Handles().Get<TBrush>(object->State.Brush, TKind::Brush);
  // Ordered first; the shape then covers `width` × `height` pixels from (x, y), the right and
  // bottom coordinates outside it. An empty shape, or one of a single pixel, is not drawn; one
  // pixel wide or high, it is its outline alone.
  const std::int64_t x = std::min(left, right), width = std::int64_t{std::max(left, right)} - x;
  const std::int64_t y = std::min(top, bottom), height = std::int64_t{std::max(top, bottom)} - y;
  if (width == 0 || height == 0 || (width == 1 && height == 1)) return true;
  const bool outline = pen != nullptr && !pen->Null;
  if (brush != nullptr && !brush->Null) {
    // Inside the outline; without one, the whole shape less its right column and bottom row.
    const std::int64_t inset = outline ? 1 : 0;
    Fill(*pixels, DeviceBox(*object, *pixels, x + inset, y + inset, x + width - 1, y + height - 1), brush->Color);
  }
  if (outline) {
    Fill(*pixels, DeviceBox(*object, *pixels, x, y, x + width, y + 1), pen->Color);
    Fill(*pixels, DeviceBox(*object, *pixels, x, y + height - 1, x + width, y + height), pen->Color);
    Fill(*pixels, DeviceBox(*object, *pixels, x, y, x + 1, y + height), pen->Color);
    Fill(*pixels, DeviceBox(*object, *pixels, x + width - 1, y, x + width, y + height), pen->Color);
  }
  return true;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  TDc* object = FindDc(dc);
  TPixels* pixels = object != nullptr ? TargetOf(*object) : nullptr;
  const TBrush* fill = Handles().Get<TBrush>(HandleValue(brush), TKind::Brush);
  if (pixels == nullptr || rect == nullptr || fill == nullptr) return 0;
  if (fill->Null) return 1;
  // A rectangle given the other way round covers the pixels from the smaller coordinate plus
  // one to the larger one, as a pattern fill of negative extent does.
  auto span = [](std::int64_t from, std::int64_t to, std::int64_t& low, std::int64_t& high) {
    if (to >= from) {
      low = from;
      high = to;
    } else {
      low = to + 1;
      high = from + 1;
    }
  };
  std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  span(rect->left, rect->right, x0, x1);
  span(rect->top, rect->bottom, y0, y1);
  Fill(*pixels, DeviceBox(*object, *pixels, x0, y0, x1, y1), fill->Color);
  return 1;
}

BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD operation) {
  TDc* target = FindDc(dc);
  TDc* from = FindDc(source);
  TPixels* pixels = target != nullptr ? TargetOf(*target) : nullptr;
  TPixels* sourcePixels = from != nullptr ? TargetOf(*from) : nullptr;
  if (pixels == nullptr || sourcePixels == nullptr || operation != SRCCOPY || width < 0 || height < 0) return false;
  // The source rectangle in the source's device coordinates, cut to its surface; the part of
  // the destination it lands on, cut to the destination's clip.
  const TBox sourceBox = TBox{sourceX, sourceY, std::int64_t{sourceX} + width, std::int64_t{sourceY} + height}
                             .Offset(from->State.OriginX, from->State.OriginY)
                             .Intersect({0, 0, sourcePixels->Width, sourcePixels->Height});
  const std::int64_t shiftX = std::int64_t{x} + target->State.OriginX - (std::int64_t{sourceX} + from->State.OriginX);
  const std::int64_t shiftY = std::int64_t{y} + target->State.OriginY - (std::int64_t{sourceY} + from->State.OriginY);
  const TBox box = sourceBox.Offset(shiftX, shiftY).Intersect(DrawableBox(*target, *pixels));
  if (box.Empty()) return true;
  const std::int64_t columns = box.Right - box.Left;
  // A surface copied onto itself is read from a copy, so that no row is read after it was
  // written.
  std::vector<COLORREF> copy;
  if (sourcePixels == pixels) copy = pixels->Data;
  const COLORREF* sourceData = sourcePixels == pixels ? copy.data() : sourcePixels->Data.data();
  for (std::int64_t rowY = box.Top; rowY < box.Bottom; ++rowY) {
    const COLORREF* sourceRow = sourceData + (rowY - shiftY) * sourcePixels->Width + (box.Left - shiftX);
    std::copy_n(sourceRow, columns, pixels->Row(static_cast<int>(rowY)) + box.Left);
  }
  return true;
}

COLORREF GetPixel(HDC dc, int x, int y) {
  TDc* object = FindDc(dc);
  const TPixels* pixels = object != nullptr ? TargetOf(*object) : nullptr;
  if (pixels == nullptr) return CLR_INVALID;
  const std::int64_t deviceX = x + object->State.OriginX;
  const std::int64_t deviceY = y + object->State.OriginY;
  if (deviceX < 0 || deviceY < 0 || deviceX >= pixels->Width || deviceY >= pixels->Height) return CLR_INVALID;
  return pixels->Row(static_cast<int>(deviceY))[deviceX];
}

}  // namespace Platform::Win32
