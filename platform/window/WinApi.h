// WinApi.h - the window system under the class-library stand-in.
// Win32 itself on Windows, our stand-in on POSIX.
#pragma once

// The stand-in's classes (Controls.h, Graphics.h) draw and manage windows with the Win32 calls
// that the class library itself uses: window classes and windows, the paint cycle, device
// contexts, pens, brushes, bitmaps and bitmap resources; and modules with their resources
// (LoadLibraryA, FindResourceA, EnumResourceNamesA). On Windows these are the real user32
// and gdi32 calls. On POSIX, WinApiPosix.h declares the same calls, with the same names,
// arguments and results, over pixel surfaces in memory that tests and tools read pixel by
// pixel. Code above this seam writes `using namespace Platform::Win32;` and then calls them
// unqualified; types in headers are named Platform::Win32::HDC and so on, and a call that a
// method of the same name would hide is written Platform::Win32::Rectangle.
//
// A macro for the calling convention of window procedures, since CALLBACK is a macro of
// <windows.h>: KM_WINDOW_PROCEDURE.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// <windows.h> names RegisterClassA so too; the class library's RegisterClass (ClassRegistry.h)
// is a function of its own.
#undef RegisterClass

#define KM_WINDOW_PROCEDURE CALLBACK

namespace Platform::Win32 {
using ::BITMAP;
using ::BOOL;
using ::COLORREF;
using ::DWORD;
using ::HBITMAP;
using ::HBRUSH;
using ::HDC;
using ::HGDIOBJ;
using ::FARPROC;
using ::HGLOBAL;
using ::HINSTANCE;
using ::HMODULE;
using ::HRSRC;
using ::LONG_PTR;
using ::HPEN;
using ::HWND;
using ::LPARAM;
using ::LRESULT;
using ::PAINTSTRUCT;
using ::RECT;
using ::UINT;
using ::WPARAM;
// Calls that the stand-in's methods of the same name make, qualified.
using ::FillRect;
using ::GetProcAddress;
using ::GetPixel;
using ::Rectangle;
}  // namespace Platform::Win32

#else

#include "platform/window/WinApiPosix.h"

#define KM_WINDOW_PROCEDURE

#endif
