// Controls_test.cpp - controls of the class-library stand-in.
// Properties, real windows, the paint cycle, on every target.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PixelSurface.h"
#include "vcl/Controls.h"

namespace {

using namespace Platform::Win32;
using Testing::Rows;
using Testing::TPixelSurface;
using Vcl::TCanvas;

// A control that counts its paints, records its bounds as they are set, and paints what the
// test asks for.
class TTestControl : public Vcl::TCustomControl {
public:
  explicit TTestControl(Vcl::TComponent* owner = nullptr) : TCustomControl(owner) {}

  // Notes the call before passing it on, so the log also shows calls that come from the single
  // setters.
  void SetBounds(int left, int top, int width, int height) override {
    Bounds.push_back({left, top, width, height});
    TCustomControl::SetBounds(left, top, width, height);
  }

  std::function<void(TCanvas&)> Painting;
  int Paints = 0;
  HDC CanvasDuringPaint = nullptr;
  std::vector<std::array<int, 4>> Bounds;

protected:
  void Paint() override {
    ++Paints;
    // The handle has to be noted during the paint, since the canvas no longer has it afterwards.
    CanvasDuringPaint = GetCanvas()->GetHandle();
    if (Painting) Painting(*GetCanvas());
  }
};

TEST(Control, ANewControlHasTheClassLibrarysDefaults) {
  TTestControl control;
  EXPECT_EQ(control.GetLeft(), 0);
  EXPECT_EQ(control.GetTop(), 0);
  EXPECT_EQ(control.GetWidth(), 0);
  EXPECT_EQ(control.GetHeight(), 0);
  EXPECT_TRUE(control.GetVisible());
  EXPECT_EQ(control.GetCursor(), Vcl::crDefault);
  EXPECT_EQ(control.GetHint(), "");
  EXPECT_EQ(control.GetHelpContext(), 0);
  EXPECT_EQ(control.GetColor(), Vcl::clWindow);
  EXPECT_EQ(control.GetParent(), nullptr);
  // Reading the properties above must not have made a window.
  EXPECT_FALSE(control.HandleAllocated());
}

// Each setter passes the other three values on as they stand: SetTop(20) after SetLeft(10) arrives
// as {10, 20, 3, 4}.
TEST(Control, EachSizeSetterGoesThroughSetBoundsAndChangesItsOwnValue) {
  TTestControl control;
  control.SetBounds(1, 2, 3, 4);
  control.SetLeft(10);
  control.SetTop(20);
  control.SetWidth(30);
  control.SetHeight(40);
  const std::vector<std::array<int, 4>> expected = {
      {1, 2, 3, 4}, {10, 2, 3, 4}, {10, 20, 3, 4}, {10, 20, 30, 4}, {10, 20, 30, 40}};
  EXPECT_EQ(control.Bounds, expected);
  EXPECT_EQ(control.GetLeft(), 10);
  EXPECT_EQ(control.GetTop(), 20);
  EXPECT_EQ(control.GetWidth(), 30);
  EXPECT_EQ(control.GetHeight(), 40);
  // The client rectangle starts at zero, so Right is the width, 30, and not left plus width, 40.
  EXPECT_EQ(control.GetClientRect().Right, 30);
  EXPECT_EQ(control.GetClientRect().Bottom, 40);
}

TEST(Control, TheOtherPropertiesKeepWhatTheyAreGiven) {
  TTestControl control;
  control.SetVisible(false);
  control.SetCursor(-21);
  control.SetHint("card 2");
  control.SetHelpContext(1200);
  EXPECT_FALSE(control.GetVisible());
  EXPECT_EQ(control.GetCursor(), -21);
  EXPECT_EQ(control.GetHint(), "card 2");
  EXPECT_EQ(control.GetHelpContext(), 1200);
}

// ---- The paint cycle into a device context (no window needed) ------------------------------

constexpr COLORREF Blue = RGB(0, 0, 255);
constexpr COLORREF Red = RGB(255, 0, 0);
// Turns pixels into letters, so that a picture can be written and compared as rows of text.
const std::map<COLORREF, char> Legend = {
    {Blue, '.'}, {Red, 'r'}, {RGB(0, 0, 0), '#'}, {RGB(255, 255, 255), 'w'}};

TEST(CustomControl, PaintToErasesWithTheControlsColourThenPaintsClippedToTheControl) {
  TTestControl control;
  control.SetBounds(0, 0, 6, 4);
  control.SetColor(Vcl::clRed);
  // The second rectangle reaches far beyond the control: only its part inside shows.
  control.Painting = [](TCanvas& canvas) {
    // Right and bottom are exclusive: the outline covers columns 1 to 4 and rows 1 to 3 of the
    // control.
    canvas.Rectangle(1, 1, 5, 4);
    // Without the clear style the second rectangle would fill its inside and cover the red of row
    // 0 and the first rectangle's top edge.
    canvas.GetBrush().SetStyle(Vcl::bsClear);
    canvas.Rectangle(-3, -3, 20, 3);
  };
  // Larger than the control, which lands on columns 2 to 7 and rows 1 to 4. The blue margin around
  // it would show paint that got past the clip.
  TPixelSurface surface(10, 6, Blue);
  control.PaintTo(surface.Dc(), 2, 1);
  const std::vector<std::string> expected = {
      "..........",  //
      "..rrrrrr..",  //
      "..r####r..",  //
      "..######..",  // the second rectangle's bottom edge, y = 2 in the control
      "..r####r..",  //
      ".........."};
  // Taken before the extra rectangle below is drawn, which would otherwise change the top left
  // corner.
  const std::vector<std::string> picture = surface.Picture(Legend);
  EXPECT_EQ(picture, expected) << Rows(picture);
  EXPECT_EQ(control.Paints, 1);
  EXPECT_EQ(control.CanvasDuringPaint, surface.Dc());
  EXPECT_EQ(control.GetCanvas()->GetHandle(), nullptr) << "the canvas lets the device context go";
  EXPECT_FALSE(control.HandleAllocated()) << "painting into a device context needs no window";

  // The device context is given back as it was: no offset, no clip.
  Platform::Win32::Rectangle(surface.Dc(), 0, 0, 2, 2);
  // A 2 by 2 rectangle is all outline, so this pixel is black. With the offset left in place it
  // would have been drawn at (2, 1), and with the clip left in place not at all.
  EXPECT_EQ(surface.Pixel(0, 0), RGB(0, 0, 0));
  EXPECT_EQ(surface.Pixel(9, 5), Blue);
}

// A window is made by asking for the handle, not by asking for a paint. Even Repaint has nothing
// to do until then.
TEST(CustomControl, WithoutAWindowInvalidateAndUpdatePaintNothingAndMakeNoWindow) {
  TTestControl control;
  control.SetBounds(0, 0, 8, 8);
  control.Invalidate();
  control.Update();
  control.Repaint();
  EXPECT_EQ(control.Paints, 0);
  EXPECT_FALSE(control.HandleAllocated());
}

// ---- Real windows ---------------------------------------------------------------------------

TEST(WinControl, TheWindowIsMadeWhenFirstNeededWithTheControlsSizeAndGoesWithTheControl) {
  // Declared outside the block so that the handle can still be asked about once the control is
  // gone.
  HWND window = nullptr;
  {
    TTestControl control;
    control.SetBounds(5, 6, 24, 20);
    window = control.GetHandle();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(control.HandleAllocated());
    EXPECT_EQ(control.GetHandle(), window) << "one window for the control's life";
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(IsWindowVisible(window));
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    // The client area has the control's full size, so the window has no border or caption that
    // takes room from it.
    EXPECT_EQ(client.right, 24);
    EXPECT_EQ(client.bottom, 20);
  }
  EXPECT_FALSE(IsWindow(window));
}

TEST(WinControl, InvalidateThenUpdatePaintsOnceAndUpdateAloneDoesNotPaintAgain) {
  TTestControl control;
  control.SetBounds(0, 0, 24, 24);
  // Called for its effect: it makes the window, without which Invalidate and Update do nothing.
  control.GetHandle();
  control.Update();  // the paint that showing the window asked for
  // Paints are counted from here, so the test does not depend on how many it took to show the
  // window.
  const int before = control.Paints;
  control.Update();
  EXPECT_EQ(control.Paints, before);
  control.Invalidate();
  control.Update();
  EXPECT_EQ(control.Paints, before + 1);
  EXPECT_NE(control.CanvasDuringPaint, nullptr);
  EXPECT_EQ(control.GetCanvas()->GetHandle(), nullptr);
  // Repaint is both steps in one, so it adds exactly one paint although nothing was invalidated
  // before it.
  control.Repaint();
  EXPECT_EQ(control.Paints, before + 2);
}

TEST(WinControl, ANewSizeResizesTheWindowAndPaintsItAgainWhole) {
  TTestControl control;
  control.SetBounds(0, 0, 24, 24);
  control.GetHandle();
  control.Update();
  const int before = control.Paints;
  control.SetWidth(40);
  RECT client{};
  ASSERT_TRUE(GetClientRect(control.GetHandle(), &client));
  EXPECT_EQ(client.right, 40);
  EXPECT_EQ(client.bottom, 24);
  RECT update{};
  // Must be asked before Update, because painting empties the update region. The false leaves the
  // background alone, so that the question itself draws nothing.
  EXPECT_TRUE(GetUpdateRect(control.GetHandle(), &update, false));
  EXPECT_EQ(update.right, 40);
  EXPECT_EQ(update.bottom, 24);
  control.Update();
  EXPECT_EQ(control.Paints, before + 1);
}

// The handle can be had while the control is hidden, and it stays the same window when the control
// is shown. Windows sends no paint message to a hidden window, so the Repaint leaves the count at
// 0 and the first Update after showing brings it to 1.
TEST(WinControl, AnInvisibleControlHasAHiddenWindowThatIsNotPainted) {
  TTestControl control;
  control.SetBounds(0, 0, 10, 10);
  control.SetVisible(false);
  HWND window = control.GetHandle();
  EXPECT_FALSE(IsWindowVisible(window));
  control.Repaint();
  EXPECT_EQ(control.Paints, 0);
  control.SetVisible(true);
  EXPECT_TRUE(IsWindowVisible(window));
  control.Update();
  EXPECT_EQ(control.Paints, 1);
  control.SetVisible(false);
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST(WinControl, AChildsWindowIsAChildOfItsParentsAndGoesWhenTheParentGoes) {
  // On the heap because it has to go before the child, which lives on the stack.
  auto* parent = new TTestControl;
  parent->SetBounds(0, 0, 50, 50);
  TTestControl child;
  child.SetBounds(2, 2, 10, 10);
  child.SetParent(parent);
  EXPECT_EQ(parent->GetControlCount(), 1);
  EXPECT_EQ(parent->GetControl(0), &child);
  HWND childWindow = child.GetHandle();
  // This GetParent is the Windows function and compares real windows, not the controls' own links.
  EXPECT_EQ(GetParent(childWindow), parent->GetHandle());
  // The parent's update paints the child too.
  parent->Update();
  // At least one paint is asked for, not exactly one, as the child may be painted more than once.
  EXPECT_GE(child.Paints, 1);
  delete parent;
  // A parent is not an owner: the child object lives on and loses only its link and its window. If
  // the link stayed, the child's own destructor could reach a parent that is already freed.
  EXPECT_EQ(child.GetParent(), nullptr);
  EXPECT_FALSE(child.HandleAllocated());
  EXPECT_FALSE(IsWindow(childWindow));
}

// The control has an owner but no parent, and still gets a window. After the delete its pointer is
// dead, so only the saved window handle may be looked at.
TEST(WinControl, OwnersFreeTheirControlsAndTheirWindows) {
  auto* owner = new Vcl::TComponent(nullptr);
  auto* control = new TTestControl(owner);
  control->SetBounds(0, 0, 4, 4);
  HWND window = control->GetHandle();
  ASSERT_EQ(owner->GetComponentCount(), 1);
  delete owner;
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
