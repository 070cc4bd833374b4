// WinApiObjectsPosix.h - the objects behind the POSIX stand-in's window and GDI handles.
// And the one table that names them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/WinApiPosix.h"

namespace Platform::Posix::WinApi {

using namespace Platform::Win32;

// Pixels of a window's surface or of a bitmap, row after row from the top.
struct TPixels {
  int Width = 0;
  int Height = 0;
  std::vector<COLORREF> Data;

  TPixels() = default;
  TPixels(int width, int height) : Width(width), Height(height), Data(std::size_t(width) * std::size_t(height), 0) {}

  COLORREF* Row(int y) { return Data.data() + std::size_t(y) * std::size_t(Width); }
  const COLORREF* Row(int y) const { return Data.data() + std::size_t(y) * std::size_t(Width); }
  // A new size; the pixels that both sizes share keep their colours, new ones are black.
  void Resize(int width, int height);
};

// A rectangle in 64-bit coordinates, so that no sum of a caller's coordinates overflows;
// right and bottom lie outside it.
struct TBox {
  std::int64_t Left = 0, Top = 0, Right = 0, Bottom = 0;

  bool Empty() const { return Left >= Right || Top >= Bottom; }
  TBox Intersect(const TBox& other) const;
  TBox Union(const TBox& other) const;
  TBox Offset(std::int64_t x, std::int64_t y) const { return {Left + x, Top + y, Right + x, Bottom + y}; }
  RECT ToRect() const;  // for boxes that lie within a surface
  static TBox FromRect(const RECT& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }
};

enum class TKind : std::uint8_t { Window, Dc, Pen, Brush, Bitmap };

struct TObject {
  virtual ~TObject() = default;
};

// Pens, brushes and bitmaps: counted while selected into device contexts (saved states
// included), and deleted when the count falls to 0 after DeleteObject asked for it.
struct TGdiObject : TObject {
  bool Stock = false;
  int Selections = 0;
  bool DeletePending = false;
};

struct TPen : TGdiObject {
  bool Null = false;
  COLORREF Color = 0;
};

struct TBrush : TGdiObject {
  bool Null = false;
  COLORREF Color = 0;
};

struct TBitmap : TGdiObject {
  TPixels Pixels;
};

// What SaveDC keeps and RestoreDC gives back.
struct TDcState {
  std::int64_t OriginX = 0, OriginY = 0;  // device = logical + origin
  bool Clipped = false;
  TBox Clip;  // device coordinates, when Clipped
  std::uint32_t Pen = 0, Brush = 0;
};

struct TDc : TObject {
  std::uint32_t Window = 0;      // a window's device context: the window; 0 for memory ones
  std::uint32_t Bitmap = 0;      // a memory device context: the bitmap selected
  std::uint32_t OwnBitmap = 0;   // a memory device context's first bitmap, deleted with it
  bool FromGetDc = false;        // given by GetDC, given back by ReleaseDC
  TDcState State;
  std::vector<TDcState> Saved;
};

struct TWindowClass {
  std::string Name;
  UINT Style = 0;
  WNDPROC Procedure = nullptr;
  HBRUSH Background = nullptr;
};

struct TWindow : TObject {
  const TWindowClass* Class = nullptr;
  DWORD Style = 0;
  int X = 0, Y = 0;
  std::uint32_t Parent = 0;
  std::vector<std::uint32_t> Children;
  TPixels Surface;
  bool Invalid = false;   // the update region is not empty
  TBox Update;            // its bounding rectangle, client coordinates
  bool ErasePending = false;
  bool EraseFailed = false;  // the last WM_ERASEBKGND gave 0: BeginPaint reports fErase
};

// Every handle of the stand-in is a number: the slot of its object plus one in the low 16
// bits, the slot's use count in the high 16, so that a handle of a destroyed object, or of one
// whose slot was used again since, names nothing.
class THandleTable {
public:
  std::uint32_t Add(TKind kind, std::unique_ptr<TObject> object);
  void Remove(std::uint32_t handle);
  // The object of that kind under the handle; null when there is none.
  TObject* Find(std::uint32_t handle, TKind kind) const;
  bool IsKind(std::uint32_t handle, TKind kind) const { return Find(handle, kind) != nullptr; }

  template <typename T>
  T* Get(std::uint32_t handle, TKind kind) const {
    return static_cast<T*>(Find(handle, kind));
  }

private:
  struct TSlot {
    std::uint16_t Serial = 0;
    TKind Kind = TKind::Window;
    std::unique_ptr<TObject> Object;
  };
  std::vector<TSlot> FSlots;
  std::vector<std::uint16_t> FFree;
};

THandleTable& Handles();

inline std::uint32_t HandleValue(const void* handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}
template <typename T>
T HandleOf(std::uint32_t value) {
  return reinterpret_cast<T>(static_cast<std::uintptr_t>(value));
}

// The pixels a device context draws on: its window's surface or its bitmap's; null when the
// window is gone.
TPixels* TargetOf(const TDc& dc);

// A device context on a window's surface, clipped (when `clip` is not null) to a rectangle
// of the window's client area.
std::uint32_t NewWindowDc(std::uint32_t window, const TBox* clip);
void FreeDc(std::uint32_t dc);

}  // namespace Platform::Posix::WinApi
