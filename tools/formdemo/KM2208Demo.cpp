// KM2208Demo.cpp - KM2208Demo.exe.
// A form window with four TKM2208 components, one per card, loaded from a stored form.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Dravik.h"
#include "KM2208.h"
#include "Register.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/Forms.h"
#include "vcl/TypInfo.h"
#include "platform/channel/DevicesWin32.h"

// What a user of the designer builds: the form is stored (Demo.form beside the program, or the
// file named on the command line) and holds four components; the program adds a line of text
// per card, a button and the space key that switch Active, and a timer that repaints the
// lamps, so that they follow RunFlag. Without a driver it runs on the simulated one
// (DRAVIK_SIMULATE=1 unless set otherwise), and the window says which driver it reached.
// Once shown, it prints the screen places of the form's client area and of each lamp on
// standard output, for whoever looks at the screen.
namespace {

constexpr UINT_PTR RepaintTimer = 1;
constexpr UINT RepaintMilliseconds = 100;
constexpr int ActiveButtonId = 100;
constexpr int TextLeft = 56;

class TKM2208DemoForm : public Vcl::TForm {
public:
  explicit TKM2208DemoForm(Vcl::TComponent* owner) : TForm(owner) {}

  std::vector<KM2208::TKM2208*> Cards() const {
    std::vector<KM2208::TKM2208*> cards;
    for (int i = 0; i < GetComponentCount(); ++i)
      if (auto* card = dynamic_cast<KM2208::TKM2208*>(GetComponent(i))) cards.push_back(card);
    return cards;
  }

  void SwitchActive() {
    const std::vector<KM2208::TKM2208*> cards = Cards();
    const bool on = !cards.empty() && !cards.front()->GetActive();
    for (KM2208::TKM2208* card : cards) card->SetActive(on);
    if (FButton != nullptr) SetWindowTextA(FButton, on ? "Active: on" : "Active: off");
    Invalidate();
  }

  std::string DriverText;
  HWND FButton = nullptr;

  static const Vcl::TClassInfo ClassInfo;

protected:
  Platform::Win32::LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    switch (message) {
      case WM_TIMER:
        if (wParam == RepaintTimer) {
          for (KM2208::TKM2208* card : Cards()) card->Invalidate();
          RECT text{TextLeft, 0, GetWidth(), 220};
          InvalidateRect(GetHandle(), &text, TRUE);
        }
        return 0;
      case WM_COMMAND:
        if (LOWORD(wParam) == ActiveButtonId) SwitchActive();
        return 0;
      case WM_KEYDOWN:
        if (wParam == VK_SPACE) SwitchActive();
        return 0;
      case WM_DESTROY:
        KillTimer(GetHandle(), RepaintTimer);
        PostQuitMessage(0);
        return 0;
      default:
        return TForm::WndProc(message, wParam, lParam);
    }
  }

  void PaintWindow(HDC dc) override {
    TForm::PaintWindow(dc);
    SetBkMode(dc, TRANSPARENT);
    const std::string driver = "Driver: " + DriverText;
    TextOutA(dc, 16, 16, driver.c_str(), static_cast<int>(driver.size()));
    for (KM2208::TKM2208* card : Cards()) {
      char line[160];
      char inputs[9] = {};
      for (int bit = 0; bit < 8; ++bit) inputs[bit] = card->GetDigitalIn(7 - bit) ? '1' : '0';
      std::snprintf(line, sizeof line, "Card %d: inputs %s  AD0 %+7.3f V  pulses %ld  time %.2f s",
                    card->GetSelectedCard(), inputs, card->GetAnalogIn(0), static_cast<long>(card->GetCountPulses()),
                    card->GetCountTime());
      TextOutA(dc, TextLeft, card->GetTop() + 4, line, static_cast<int>(std::strlen(line)));
    }
  }
};

const Vcl::TClassInfo TKM2208DemoForm::ClassInfo = {
    "TKM2208DemoForm", &Vcl::TForm::ClassInfo, "KM2208Demo", 10, {}, {}, &typeid(TKM2208DemoForm),
    Vcl::CreatorOf<TKM2208DemoForm>(),
};

// Which driver the library reached, in the window's words.
std::string DriverText() {
  using Platform::Win32::TDeviceRoute;
  for (const Platform::Win32::TDeviceOpen& open : Platform::Win32::RecentDeviceOpens()) {
    if (open.Handle == Platform::InvalidHandle || open.Handle != hDravikVxd) continue;
    if (open.Route == TDeviceRoute::Driver) return "the driver " + open.DeviceName;
    if (open.Route == TDeviceRoute::Daemon) return "dravikd.exe at " + open.Path;
    return "the simulated driver in this program (no driver, no dravikd.exe)";
  }
  return "none: no driver answered, and the simulated driver could not start";
}

std::string BesideProgram(const char* name) {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  const std::size_t slash = folder.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : folder.substr(0, slash + 1)) + name;
}

// The library's units and the component's registration, for the program's life.
class TUnits {
public:
  TUnits() {
    Initialize();
    ::Register();
    Vcl::RegisterClass(TKM2208DemoForm::ClassInfo);
  }
  ~TUnits() {
    Vcl::UnRegisterClass(TKM2208DemoForm::ClassInfo);
    Vcl::UnRegisterClass(KM2208::TKM2208::ClassInfo);
    Finalize();
  }
  TUnits(const TUnits&) = delete;
  TUnits& operator=(const TUnits&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: KM2208Demo [FORM]  (default: Demo.form beside the program)\n");
    return 2;
  }
  const char* simulate = std::getenv("DRAVIK_SIMULATE");
  if (simulate == nullptr || simulate[0] == '\0') _putenv_s("DRAVIK_SIMULATE", "1");
  const std::string path = argc == 2 ? argv[1] : BesideProgram("Demo.form");

  TUnits units;
  TKM2208DemoForm form(nullptr);
  if (Platform::TStatus read = Vcl::ReadFormFile(form, path); !read) {
    std::fprintf(stderr, "KM2208Demo: %s\n", read.Error().Describe().c_str());
    return 1;
  }
  form.DriverText = DriverText();
  HWND window = form.GetHandle();
  if (window == nullptr) {
    std::fprintf(stderr, "KM2208Demo: the form's window cannot be created\n");
    return 1;
  }
  SetWindowTextA(window, form.GetCaption().c_str());
  form.FButton = CreateWindowExA(0, "BUTTON", "Active: off", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 16, 212, 120, 28,
                                 window, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(ActiveButtonId)),
                                 GetModuleHandleA(nullptr), nullptr);
  for (KM2208::TKM2208* card : form.Cards()) card->GetHandle();
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  SetTimer(window, RepaintTimer, RepaintMilliseconds, nullptr);

  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  std::printf("form %s: client area at %ld,%ld; %s\n", form.GetName().c_str(), origin.x, origin.y,
              form.DriverText.c_str());
  for (KM2208::TKM2208* card : form.Cards()) {
    POINT lamp{0, 0};
    ClientToScreen(card->GetHandle(), &lamp);
    std::printf("lamp %s: card %d at %ld,%ld\n", card->GetName().c_str(), card->GetSelectedCard(), lamp.x, lamp.y);
  }
  std::fflush(stdout);

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}
