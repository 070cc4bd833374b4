// WinApiPosix.h - the POSIX stand-in for the Win32 window system calls.
// Those that the class-library stand-in uses.
#pragma once

#include <cstddef>
#include <cstdint>

// Each call takes the arguments of the Win32 call of the same name and gives its result, and
// behaves as Win32 does (as Wine shows it) for everything the class-library stand-in asks of it.
// What it leaves out is said at the call. Include WinApi.h, not this file.
//
// - A window is a pixel surface of its own size (its client area; windows have no frame),
//   with a window procedure, an update rectangle and a visibility. Messages are sent, never
//   posted: UpdateWindow sends WM_PAINT at once to the window and to each of its children
//   that needs painting; there is no message queue.
// - A device context draws on a window's surface (BeginPaint, GetDC) or on the bitmap
//   selected into it (CreateCompatibleDC). Every pixel is a COLORREF; every bitmap has
//   32 bits per pixel, whatever it was loaded from.
// - Update regions and clipping regions are rectangles: an update region is the bounding
//   rectangle of everything invalidated, a clipping region the intersection of the clip
//   rectangles.
// - Handles are numbers that name one object each; a handle of a destroyed object is refused.
// - The calls are for one thread, the user-interface thread, as the class library uses them.
namespace Platform::Win32 {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using ATOM = WORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using COLORREF = DWORD;  // 0x00BBGGRR

// Opaque handles, each a type of its own as with Win32's STRICT; every GDI object converts
// to HGDIOBJ.
struct HWND__;
struct HDC__;
struct HPEN__;
struct HBRUSH__;
struct HBITMAP__;
struct HMENU__;
struct HICON__;
using HWND = HWND__*;
using HDC = HDC__*;
using HPEN = HPEN__*;
using HBRUSH = HBRUSH__*;
using HBITMAP = HBITMAP__*;
using HMENU = HMENU__*;
using HICON = HICON__*;
using HCURSOR = HICON__*;
using HGDIOBJ = void*;

// A module's instance handle designates the module's resource table: the resources that the
// module was built with, each found by its type and name. Every module that holds resources
// compiles in a table of its own (see ModuleInstance.h), so two modules never see each
// other's resources.
struct TResourceEntry {
  std::uint16_t Type;         // RT_BITMAP, RT_RCDATA, ...
  const char* Name;           // upper case, as the resource compiler keeps names; null for a numbered one
  std::uint16_t Id;           // a numbered resource's number (the images of icon groups); 0 for a named one
  const unsigned char* Data;  // what Win32's LoadResource gives: a bitmap is a packed DIB
  std::uint32_t Size;
};
struct HINSTANCE__ {
  const TResourceEntry* Entries;
  std::uint32_t Count;
  void* Library;  // for a module that LoadLibraryA loaded: the dynamic loader's handle; else null
};
using HINSTANCE = const HINSTANCE__*;
using HMODULE = HINSTANCE;
// A resource found by FindResourceA, and its data as LoadResource gives it.
using HRSRC = const TResourceEntry*;
using HGLOBAL = const void*;
using FARPROC = void (*)();
using LONG_PTR = std::intptr_t;
using ENUMRESTYPEPROCA = BOOL (*)(HMODULE module, char* type, LONG_PTR parameter);
using ENUMRESNAMEPROCA = BOOL (*)(HMODULE module, const char* type, char* name, LONG_PTR parameter);

// A resource's number, where a name is expected.
inline char* MAKEINTRESOURCEA(std::uint16_t id) { return reinterpret_cast<char*>(std::uintptr_t{id}); }
inline bool IS_INTRESOURCE(const char* name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Resource types.
inline constexpr std::uint16_t RT_BITMAP = 2;
inline constexpr std::uint16_t RT_ICON = 3;
inline constexpr std::uint16_t RT_RCDATA = 10;
inline constexpr std::uint16_t RT_GROUP_ICON = 14;

struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};
struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
};

constexpr COLORREF RGB(BYTE red, BYTE green, BYTE blue) {
  return COLORREF{red} | (COLORREF{green} << 8) | (COLORREF{blue} << 16);
}
constexpr BYTE GetRValue(COLORREF color) { return static_cast<BYTE>(color); }
constexpr BYTE GetGValue(COLORREF color) { return static_cast<BYTE>(color >> 8); }
constexpr BYTE GetBValue(COLORREF color) { return static_cast<BYTE>(color >> 16); }
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

// Messages sent to window procedures.
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_NCDESTROY = 0x0082;

// Window and class styles.
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_CHILD = 0x40000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;

// Pens, brushes, stock objects, raster operations, system colours.
inline constexpr int PS_SOLID = 0;
inline constexpr int PS_NULL = 5;
inline constexpr int WHITE_BRUSH = 0;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int WHITE_PEN = 6;
inline constexpr int BLACK_PEN = 7;
inline constexpr int NULL_PEN = 8;
inline constexpr DWORD SRCCOPY = 0x00CC0020u;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr LONG OBJ_BITMAP = 7;
// Results of IntersectClipRect.
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;

// ---- Window classes and windows ------------------------------------------------------------

// Registers a class by its name (the instance is not part of the key); 0 when the name is
// registered already or the class has no procedure.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
// A window of a registered class: a child (WS_CHILD, with a parent) or a top-level window.
// Sends WM_CREATE; a result of -1 destroys the window again and gives null. Sizes below 0
// are taken as 0; CW_USEDEFAULT is not known.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter);
// Sends WM_DESTROY to the window, destroys its children, then sends WM_NCDESTROY.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// WM_PAINT: validates the window (BeginPaint, EndPaint); WM_ERASEBKGND: fills the update
// rectangle with the class brush and gives 1, or gives 0 without one; everything else 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Changes the window's parent (null: top level); gives the previous parent, null on failure.
HWND SetParent(HWND window, HWND parent);
HWND GetParent(HWND window);
// A new size keeps the pixels the old and new surfaces share and, for a class with
// CS_HREDRAW or CS_VREDRAW, invalidates and erases the whole window at once, as Win32 does.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
// SW_HIDE hides the window; every other command shows it, invalidating and erasing it at once.
// Gives whether it was visible before.
BOOL ShowWindow(HWND window, int command);
// Visible: the window and all its ancestors have WS_VISIBLE.
BOOL IsWindowVisible(HWND window);
BOOL GetClientRect(HWND window, RECT* rect);

// ---- The paint cycle ---------------------------------------------------------------------

// Adds a rectangle (null: the whole window) to the update region of a visible window; an
// invisible window is not invalidated, as with Win32.
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
// Sends WM_PAINT to the window, when its update region is not empty, and then to each of its
// children whose update region is not empty.
BOOL UpdateWindow(HWND window);
// The bounding rectangle of the update region; FALSE when it is empty.
BOOL GetUpdateRect(HWND window, RECT* rect, BOOL erase);
// A device context clipped to the update region. Sends WM_ERASEBKGND first when the region
// was invalidated with erasing; validates the window.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// A device context on the whole surface of the window; ReleaseDC gives it back.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);

// ---- Device contexts ---------------------------------------------------------------------

// A memory device context with a 1 × 1 bitmap of its own selected, until another is.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Saves the origin, the clipping rectangle, the pen and the brush (not the bitmap).
int SaveDC(HDC dc);
// A level from SaveDC, or a negative number counting back from the last save.
BOOL RestoreDC(HDC dc, int saved);
BOOL OffsetViewportOrgEx(HDC dc, int x, int y, POINT* previous);
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);

// ---- GDI objects ----------------------------------------------------------------------

// PS_SOLID and PS_NULL; a solid pen is drawn one pixel wide whatever its width.
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HGDIOBJ GetStockObject(int object);
// Selects a pen, a brush, or a bitmap (into a memory device context, one at a time);
// gives the object of that kind that was selected before, null on failure.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// An object that is selected into a device context is deleted when it is no longer selected.
// Stock objects are never deleted.
BOOL DeleteObject(HGDIOBJ object);
// For a bitmap: its BITMAP (32 bits per pixel, no bits pointer). Gives the bytes written.
int GetObjectA(HGDIOBJ object, int size, void* buffer);
// Planes 1 and 32 bits per pixel; `bits`, when not null, holds the rows top to bottom as
// 0x00RRGGBB words. A new bitmap without bits is black.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
DWORD GetSysColor(int index);

// ---- Drawing --------------------------------------------------------------------------

// The outline with the pen and the inside with the brush; the right and bottom coordinates
// lie outside the shape (with a null pen, one more pixel is left out on those sides).
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
// The rectangle without its right and bottom edges, with the brush given.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// SRCCOPY only: copies what lies inside both the source's bitmap and the destination's clip.
BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD operation);
// CLR_INVALID outside the surface.
COLORREF GetPixel(HDC dc, int x, int y);

// ---- Resources --------------------------------------------------------------------------

// The bitmap resource `name` of the module `instance`, as a bitmap of 32 bits per pixel.
// Null for a null instance, an integer resource identifier, a name the module does not hold,
// or data that is not a packed device-independent bitmap of 1, 4, 8, 24 or 32 bits per pixel
// without compression.
HBITMAP LoadBitmapA(HINSTANCE instance, const char* name);

// ---- Modules --------------------------------------------------------------------------

// Loads a shared library (by path, as the dynamic loader finds it) and gives its module
// handle: the resources the module was built with, found through the table that the module
// exports for its loader (KmModuleResources, see ModuleInstance.h), or none. Null when the
// library does not load; GetLastError is not kept.
HMODULE LoadLibraryA(const char* path);
// Unloads a module that LoadLibraryA loaded; FALSE for any other handle.
BOOL FreeLibrary(HMODULE module);
// The address of an exported function or variable of a module that LoadLibraryA loaded.
FARPROC GetProcAddress(HMODULE module, const char* name);

// The resource of that name (or number, MAKEINTRESOURCEA) and type in the module; null when
// the module holds none. Names compare without regard to ASCII case.
HRSRC FindResourceA(HMODULE module, const char* name, const char* type);
HRSRC FindResourceA(HMODULE module, const char* name, std::uint16_t type);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL data);
// Calls `callback` for each type of resource the module holds, in increasing order, and for
// each name of a type: named resources in the order of their names, then numbered ones in
// increasing order, as Win32 gives the entries of a module's resource directory. Stops when
// the callback gives FALSE. FALSE when the module holds no resources (of that type).
BOOL EnumResourceTypesA(HMODULE module, ENUMRESTYPEPROCA callback, LONG_PTR parameter);
BOOL EnumResourceNamesA(HMODULE module, const char* type, ENUMRESNAMEPROCA callback, LONG_PTR parameter);

}  // namespace Platform::Win32

namespace Platform::Posix {

// The bitmap that a packed device-independent bitmap (an info header, the colour table and
// the rows, as a bitmap resource holds it) describes; null when the data is not one that
// LoadBitmapA accepts. Every field is checked against the data's size.
Win32::HBITMAP BitmapFromPackedDib(const unsigned char* data, std::size_t size);

}  // namespace Platform::Posix
