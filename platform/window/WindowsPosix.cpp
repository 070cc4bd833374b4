// WindowsPosix.cpp - the POSIX stand-in's window classes, windows and paint cycle.
// Each window a pixel surface.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "WinApiObjectsPosix.h"

namespace Platform::Posix::WinApi {

namespace {

// Class names are compared without regard to case, as Win32 does.
std::string ClassKey(const char* name) {
  std::string key = name;
  // The cast to unsigned char matters because toupper is undefined for a negative char. "Button"
  // and "BUTTON" both give the key "BUTTON".
  for (char& character : key) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  return key;
}

// Each window keeps a pointer to its entry here. A map does not move its entries when others are
// added, so those pointers outlive later registrations; erasing an entry would break them.
std::map<std::string, TWindowClass>& Classes() {
  static std::map<std::string, TWindowClass> classes;
  return classes;
}

// Windows refer to their parent and children by handle number, so each link is looked up here
// before use, and null means the window is gone.
TWindow* FindWindow(std::uint32_t handle) { return Handles().Get<TWindow>(handle, TKind::Window); }
TWindow* FindWindow(HWND window) { return FindWindow(HandleValue(window)); }

// Sends a message to the window's procedure; 0 when the window is gone. The procedure may do
// anything, destroying the window included: callers look the window up again afterwards.
LRESULT Send(std::uint32_t handle, UINT message, WPARAM wParam, LPARAM lParam) {
  TWindow* window = FindWindow(handle);
  // A class without a procedure also answers 0, which CreateWindowExA takes as consent to
  // WM_CREATE and EraseIfPending as "not erased".
  if (window == nullptr || window->Class->Procedure == nullptr) return 0;
  return window->Class->Procedure(HandleOf<HWND>(handle), message, wParam, lParam);
}

bool Visible(std::uint32_t handle) {
  // A window counts as visible when it and each of its ancestors have WS_VISIBLE. The walk must
  // end at a window without a parent; a handle that is not found on the way gives false.
  for (TWindow* window = FindWindow(handle); window != nullptr; window = FindWindow(window->Parent)) {
    if ((window->Style & WS_VISIBLE) == 0) return false;
    if (window->Parent == 0) return true;
  }
  return false;
}

TBox ClientBox(const TWindow& window) { return {0, 0, window.Surface.Width, window.Surface.Height}; }

// Adds `box` (client coordinates) to the update region of a visible window and, unless it clips
// its children, of the children it overlaps.
void Invalidate(std::uint32_t handle, const TBox& box, bool erase) {
  if (!Visible(handle)) return;
  // Not null here, since Visible has just found the same handle.
  TWindow* window = FindWindow(handle);
  const TBox part = box.Intersect(ClientBox(*window));
  if (part.Empty()) return;
  // The old box counts only while Invalid is set. BeginPaint and hiding clear the flag and leave
  // Update as it was, so a stale box has to be replaced, not joined.
  window->Update = window->Invalid ? window->Update.Union(part) : part;
  window->Invalid = true;
  // Once asked for, erasing stays due: a later call with `erase` false does not cancel it.
  window->ErasePending = window->ErasePending || erase;
  if ((window->Style & WS_CLIPCHILDREN) != 0) return;
  const std::vector<std::uint32_t> children = window->Children;
  for (std::uint32_t child : children) {
    const TWindow* childWindow = FindWindow(child);
    // The box moves into the child's coordinates and the nested call cuts it to the child. With a
    // part from (10, 10) to (50, 50) and a child at (30, 20), the child gets (-20, -10) to (20,
    // 30), of which (0, 0) to (20, 30) can remain.
    if (childWindow != nullptr) Invalidate(child, part.Offset(-childWindow->X, -childWindow->Y), erase);
  }
}

// Sends WM_ERASEBKGND with a device context clipped to the update region, when erasing is due.
void EraseIfPending(std::uint32_t handle) {
  TWindow* window = FindWindow(handle);
  if (window == nullptr || !window->ErasePending) return;
  // Cleared before sending, so that a procedure calling BeginPaint from its WM_ERASEBKGND handler
  // does not get the message again without end.
  window->ErasePending = false;
  const TBox clip = window->Update;
  const std::uint32_t dc = NewWindowDc(handle, &clip);
  const LRESULT erased = Send(handle, WM_ERASEBKGND, static_cast<WPARAM>(dc), 0);
  FreeDc(dc);
  // BeginPaint hands this on as fErase, telling the painter that the background is still to be
  // drawn.
  if (TWindow* after = FindWindow(handle)) after->EraseFailed = erased == 0;
}

// Invalidates a window that has just become visible, or was resized, and erases it at once,
// as Win32 does when it shows or sizes a window; the painting is left to the next update.
void Expose(std::uint32_t handle, const TBox& box) {
  Invalidate(handle, box, true);
  EraseIfPending(handle);
  const TWindow* window = FindWindow(handle);
  if (window == nullptr) return;
  // A copy, because an erase handler may add or destroy children during the loop. Only direct
  // children are erased here; deeper ones keep ErasePending until their own BeginPaint.
  const std::vector<std::uint32_t> children = window->Children;
  for (std::uint32_t child : children) EraseIfPending(child);
}

void Detach(std::uint32_t handle) {
  TWindow* window = FindWindow(handle);
  if (window == nullptr || window->Parent == 0) return;
  if (TWindow* parent = FindWindow(window->Parent)) std::erase(parent->Children, handle);
  window->Parent = 0;
}

void Destroy(std::uint32_t handle) {
  // A parent hears WM_DESTROY while its children still exist, and WM_NCDESTROY once they have been
  // destroyed. With one child the order is: parent WM_DESTROY, child WM_DESTROY, child
  // WM_NCDESTROY, parent WM_NCDESTROY.
  Send(handle, WM_DESTROY, 0, 0);
  TWindow* window = FindWindow(handle);
  if (window == nullptr) return;
  // Copied because each child's Destroy takes that child out of this list through Detach.
  const std::vector<std::uint32_t> children = window->Children;
  for (std::uint32_t child : children) Destroy(child);
  Send(handle, WM_NCDESTROY, 0, 0);
  // Must come before the handle is removed: Detach finds the parent through the window, and the
  // parent would otherwise keep a dead child number.
  Detach(handle);
  Handles().Remove(handle);
}

}  // namespace

}  // namespace Platform::Posix::WinApi

namespace Platform::Win32 {

using namespace Platform::Posix::WinApi;

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
  if (windowClass == nullptr || windowClass->lpszClassName == nullptr || windowClass->lpfnWndProc == nullptr) return 0;
  const std::string key = ClassKey(windowClass->lpszClassName);
  if (key.empty() || Classes().count(key) != 0) return 0;
  // The entry is added before the atom is computed from the map's size, so the first class gets
  // 0xC001.
  TWindowClass& entry = Classes()[key];
  entry.Name = windowClass->lpszClassName;
  entry.Style = windowClass->style;
  entry.Procedure = windowClass->lpfnWndProc;
  entry.Background = windowClass->hbrBackground;
  // Atoms count up from the first that Win32 gives to registered classes.
  return static_cast<ATOM>(0xC000 + Classes().size());
}

HWND CreateWindowExA(DWORD /*exStyle*/, const char* className, const char* /*windowName*/, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU /*menu*/, HINSTANCE /*instance*/,
                     void* /*parameter*/) {
  if (className == nullptr) return nullptr;
  const auto found = Classes().find(ClassKey(className));
  if (found == Classes().end()) return nullptr;
  const std::uint32_t parentHandle = HandleValue(parent);
  const bool child = (style & WS_CHILD) != 0;
  // A WS_CHILD window needs a living parent; for other styles the parent argument is ignored and
  // the window has no parent.
  if (child && FindWindow(parentHandle) == nullptr) return nullptr;

  auto window = std::make_unique<TWindow>();
  window->Class = &found->second;
  window->Style = style & ~WS_VISIBLE;  // shown after WM_CREATE, as Win32 does
  window->X = x;
  window->Y = y;
  // Sizes are forced into 0 to 16384: a width of -5 becomes 0, and 20000 becomes 16384.
  window->Surface = TPixels(std::clamp(width, 0, 16384), std::clamp(height, 0, 16384));
  const std::uint32_t handle = Handles().Add(TKind::Window, std::move(window));
  if (handle == 0) return nullptr;
  if (child) {
    // The handle table owns the window from here on, and the local pointer is empty after the
    // move, so the window is fetched by handle. The link is made before WM_CREATE, whose handler
    // can therefore already call GetParent.
    Handles().Get<TWindow>(handle, TKind::Window)->Parent = parentHandle;
    FindWindow(parentHandle)->Children.push_back(handle);
  }
  // A result of -1 refuses the creation. The window is then destroyed in the usual way, so its
  // procedure still receives WM_DESTROY and WM_NCDESTROY.
  if (Send(handle, WM_CREATE, 0, 0) == -1) {
    Destroy(handle);
    return nullptr;
  }
  if ((style & WS_VISIBLE) != 0 && FindWindow(handle) != nullptr) ShowWindow(HandleOf<HWND>(handle), SW_SHOW);
  // The handlers run by WM_CREATE or by showing may have destroyed the window, and the caller must
  // not get a dead handle.
  return FindWindow(handle) != nullptr ? HandleOf<HWND>(handle) : nullptr;
}

BOOL DestroyWindow(HWND window) {
  if (FindWindow(window) == nullptr) return false;
  Destroy(HandleValue(window));
  return true;
}

BOOL IsWindow(HWND window) { return FindWindow(window) != nullptr; }

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
  TWindow* object = FindWindow(window);
  if (object == nullptr) return 0;
  switch (message) {
    case WM_PAINT: {
      // Begins and ends without drawing: BeginPaint does any pending erase and clears Invalid, so
      // the next UpdateWindow does not send WM_PAINT again.
      PAINTSTRUCT paint{};
      BeginPaint(window, &paint);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_ERASEBKGND: {
      if (object->Class->Background == nullptr) return 0;
      const RECT client = ClientBox(*object).ToRect();
      FillRect(reinterpret_cast<HDC>(wParam), &client, object->Class->Background);
      return 1;
    }
    default: return 0;
  }
}

HWND SetParent(HWND window, HWND parent) {
  const std::uint32_t handle = HandleValue(window);
  const std::uint32_t parentHandle = HandleValue(parent);
  TWindow* object = FindWindow(handle);
  if (object == nullptr || (parent != nullptr && FindWindow(parentHandle) == nullptr)) return nullptr;
  // A window never becomes its own ancestor.
  for (std::uint32_t ancestor = parentHandle; ancestor != 0;) {
    // The walk starts at the new parent itself, so making a window its own parent is refused too.
    // A cycle would keep Visible, which climbs the same links, from ending.
    if (ancestor == handle) return nullptr;
    const TWindow* next = FindWindow(ancestor);
    ancestor = next != nullptr ? next->Parent : 0;
  }
  const std::uint32_t previous = object->Parent;
  Detach(handle);
  if (parentHandle != 0) {
    object->Parent = parentHandle;
    FindWindow(parentHandle)->Children.push_back(handle);
  }
  // Null therefore means either a refusal or a window that had no parent before.
  return HandleOf<HWND>(previous);
}

HWND GetParent(HWND window) {
  const TWindow* object = FindWindow(window);
  return object != nullptr ? HandleOf<HWND>(object->Parent) : nullptr;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL /*repaint*/) {
  const std::uint32_t handle = HandleValue(window);
  TWindow* object = FindWindow(handle);
  if (object == nullptr) return false;
  object->X = x;
  object->Y = y;
  const int newWidth = std::clamp(width, 0, 16384);
  const int newHeight = std::clamp(height, 0, 16384);
  const int oldWidth = object->Surface.Width;
  const int oldHeight = object->Surface.Height;
  // A pure move ends here: the pixels belong to the window's own surface, so nothing is
  // invalidated.
  if (newWidth == oldWidth && newHeight == oldHeight) return true;
  object->Surface.Resize(newWidth, newHeight);
  // After shrinking, the pending box may reach past the new edges, so it is cut to the new client
  // area.
  if (object->Invalid) object->Update = object->Update.Intersect(ClientBox(*object));
  if ((object->Class->Style & (CS_HREDRAW | CS_VREDRAW)) != 0) {
    Expose(handle, ClientBox(*object));
  } else {
    // Only what the new size uncovered.
    Expose(handle, TBox{oldWidth, 0, newWidth, newHeight}.Union(TBox{0, oldHeight, newWidth, newHeight}));
  }
  return true;
}

BOOL ShowWindow(HWND window, int command) {
  const std::uint32_t handle = HandleValue(window);
  TWindow* object = FindWindow(handle);
  if (object == nullptr) return false;
  const bool wasVisible = (object->Style & WS_VISIBLE) != 0;
  if (command == SW_HIDE) {
    object->Style &= ~WS_VISIBLE;
    object->Invalid = false;
    object->ErasePending = false;
  } else {
    object->Style |= WS_VISIBLE;
    // Only the change from hidden to shown exposes the window; showing a visible one again
    // invalidates nothing.
    if (!wasVisible) Expose(handle, ClientBox(*object));
  }
  return wasVisible;
}

BOOL IsWindowVisible(HWND window) { return Visible(HandleValue(window)); }

BOOL GetClientRect(HWND window, RECT* rect) {
  const TWindow* object = FindWindow(window);
  if (object == nullptr || rect == nullptr) return false;
  *rect = ClientBox(*object).ToRect();
  return true;
}

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
  const std::uint32_t handle = HandleValue(window);
  TWindow* object = FindWindow(handle);
  if (object == nullptr) return false;
  Invalidate(handle, rect != nullptr ? TBox::FromRect(*rect) : ClientBox(*object), erase != 0);
  return true;
}

BOOL UpdateWindow(HWND window) {
  const std::uint32_t handle = HandleValue(window);
  TWindow* object = FindWindow(handle);
  if (object == nullptr) return false;
  if (object->Invalid) Send(handle, WM_PAINT, 0, 0);
  // The WM_PAINT handler may have destroyed the window, hence the second look-up. Children are
  // updated even when the parent itself had nothing to paint.
  if (TWindow* after = FindWindow(handle)) {
    const std::vector<std::uint32_t> children = after->Children;
    for (std::uint32_t child : children) UpdateWindow(HandleOf<HWND>(child));
  }
  return true;
}

BOOL GetUpdateRect(HWND window, RECT* rect, BOOL /*erase*/) {
  const TWindow* object = FindWindow(window);
  if (object == nullptr) return false;
  if (rect != nullptr) *rect = object->Invalid ? object->Update.ToRect() : RECT{0, 0, 0, 0};
  return object->Invalid;
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  const std::uint32_t handle = HandleValue(window);
  if (FindWindow(handle) == nullptr || paint == nullptr) return nullptr;
  // Erasing comes first because it clips to Update and sets EraseFailed, which is read below. Its
  // handler may destroy the window, so the object is looked up afterwards.
  EraseIfPending(handle);
  TWindow* object = FindWindow(handle);
  if (object == nullptr) return nullptr;
  // With nothing invalid the clip is an empty box, not null, which GetDC passes when there is no
  // update region to clip to.
  const TBox clip = object->Invalid ? object->Update : TBox{};
  object->Invalid = false;
  *paint = PAINTSTRUCT{};
  paint->hdc = HandleOf<HDC>(NewWindowDc(handle, &clip));
  paint->fErase = object->EraseFailed;
  paint->rcPaint = clip.ToRect();
  object->EraseFailed = false;
  return paint->hdc;
}

BOOL EndPaint(HWND /*window*/, const PAINTSTRUCT* paint) {
  if (paint == nullptr) return false;
  FreeDc(HandleValue(paint->hdc));
  return true;
}

HDC GetDC(HWND window) {
  const std::uint32_t handle = HandleValue(window);
  if (FindWindow(handle) == nullptr) return nullptr;
  const std::uint32_t dc = NewWindowDc(handle, nullptr);
  // The mark lets ReleaseDC tell this context from one made by BeginPaint, which EndPaint frees.
  if (TDc* object = Handles().Get<TDc>(dc, TKind::Dc)) object->FromGetDc = true;
  return HandleOf<HDC>(dc);
}

int ReleaseDC(HWND window, HDC dc) {
  const TDc* object = Handles().Get<TDc>(HandleValue(dc), TKind::Dc);
  // Releases only a context that came from GetDC, and only for the window it was made for;
  // otherwise it returns 0 and frees nothing.
  if (object == nullptr || !object->FromGetDc || object->Window != HandleValue(window)) return 0;
  FreeDc(HandleValue(dc));
  return 1;
}

}  // namespace Platform::Win32
