// Graphics_test.cpp - pens, brushes, the canvas and bitmaps of the class-library stand-in.
// Pixel by pixel, on every target.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "PixelSurface.h"
#include "vcl/Graphics.h"

namespace {

using namespace Platform::Win32;
using Testing::Rows;
using Testing::TPixelSurface;
using Vcl::TBitmap;
using Vcl::TCanvas;

// The ground is green because neither the default black pen nor the default white brush draws in
// it, so every untouched pixel can be told from a drawn one.
constexpr COLORREF Green = RGB(0, 255, 0);
constexpr COLORREF Red = RGB(255, 0, 0);
constexpr COLORREF Blue = RGB(0, 0, 255);
constexpr COLORREF Black = RGB(0, 0, 0);
constexpr COLORREF White = RGB(255, 255, 255);

// '.' ground, '#' black (the default pen), 'w' white (the default brush), 'r' red, 'b' blue.
const std::map<COLORREF, char> Legend = {{Green, '.'}, {Black, '#'}, {White, 'w'}, {Red, 'r'}, {Blue, 'b'}};

// A bitmap of `width` × `height` in one colour.
HBITMAP PlainBitmap(int width, int height, COLORREF color) {
  // A COLORREF holds red in its lowest byte, while a 32-bit pixel holds blue there, so the two
  // change places: Red is 0x000000FF as a COLORREF and 0x00FF0000 as a pixel.
  std::vector<std::uint32_t> words(std::size_t(width) * std::size_t(height),
                                   (std::uint32_t{GetRValue(color)} << 16) | (std::uint32_t{GetGValue(color)} << 8) |
                                       GetBValue(color));
  // CreateBitmap copies the pixels, so the vector may go at return. The handle belongs to the
  // caller, who either gives it to a TBitmap or deletes it.
  return CreateBitmap(width, height, 1, 32, words.data());
}

TEST(Color, ColorToRGBGivesPlainColoursAsTheyAreAndSystemColoursAsTheSystemDoes) {
  EXPECT_EQ(Vcl::ColorToRGB(Vcl::clRed), Red);
  EXPECT_EQ(Vcl::ColorToRGB(Vcl::clYellow), RGB(255, 255, 0));
  EXPECT_EQ(Vcl::ColorToRGB(Vcl::clSilver), RGB(192, 192, 192));
  // System colours depend on the settings of the machine, so they are compared with what
  // GetSysColor says at run time and not with fixed numbers.
  EXPECT_EQ(Vcl::ColorToRGB(Vcl::clWindow), GetSysColor(COLOR_WINDOW));
  EXPECT_EQ(Vcl::ColorToRGB(Vcl::clBtnFace), GetSysColor(COLOR_BTNFACE));
}

TEST(Canvas, ItsPenAndBrushAreTheClassLibrarysDefaults) {
  // No device context is set, so the pen and brush must have their defaults and be readable
  // without one.
  TCanvas canvas;
  EXPECT_EQ(canvas.GetPen().GetColor(), Vcl::clBlack);
  EXPECT_EQ(canvas.GetPen().GetWidth(), 1);
  EXPECT_EQ(canvas.GetPen().GetStyle(), Vcl::psSolid);
  EXPECT_EQ(canvas.GetBrush().GetColor(), Vcl::clWhite);
  EXPECT_EQ(canvas.GetBrush().GetStyle(), Vcl::bsSolid);
  EXPECT_EQ(canvas.GetHandle(), nullptr);
}

// Rectangle follows the Win32 rule: right and bottom lie outside the shape.
TEST(Canvas, RectangleLeavesOutItsRightAndBottomCoordinates) {
  struct TCase {
    const char* Name;
    int X1, Y1, X2, Y2;
    Vcl::TPenStyle Pen;
    Vcl::TBrushStyle Brush;
    std::vector<std::string> Expected;
  };
  // Corners 1,1 and 6,5 cover columns 1 to 5 and rows 1 to 4: an outline of 5 by 4 around an
  // inside of 3 by 2. Without a pen one more column and row fall away, leaving 4 by 3. A shape one
  // pixel wide still gives a line, but a single pixel gives nothing. In the last case the shape
  // spans columns -2 to 3 and rows 3 to 8, so only its top and right edges are on the surface.
  const TCase cases[] = {
      {"outline and inside", 1, 1, 6, 5, Vcl::psSolid, Vcl::bsSolid,
       {"........", ".#####..", ".#www#..", ".#www#..", ".#####..", "........"}},
      {"corners given the other way round", 6, 5, 1, 1, Vcl::psSolid, Vcl::bsSolid,
       {"........", ".#####..", ".#www#..", ".#www#..", ".#####..", "........"}},
      {"two pixels: all outline", 1, 1, 3, 3, Vcl::psSolid, Vcl::bsSolid,
       {"........", ".##.....", ".##.....", "........", "........", "........"}},
      {"one pixel wide: a line", 1, 1, 2, 4, Vcl::psSolid, Vcl::bsSolid,
       {"........", ".#......", ".#......", ".#......", "........", "........"}},
      {"one pixel: nothing", 1, 1, 2, 2, Vcl::psSolid, Vcl::bsSolid,
       {"........", "........", "........", "........", "........", "........"}},
      {"no width: nothing", 1, 1, 1, 5, Vcl::psSolid, Vcl::bsSolid,
       {"........", "........", "........", "........", "........", "........"}},
      {"no pen: one pixel less to the right and below", 1, 1, 6, 5, Vcl::psClear, Vcl::bsSolid,
       {"........", ".wwww...", ".wwww...", ".wwww...", "........", "........"}},
      {"no brush: the outline alone", 1, 1, 6, 5, Vcl::psSolid, Vcl::bsClear,
       {"........", ".#####..", ".#...#..", ".#...#..", ".#####..", "........"}},
      {"cut at the surface", -2, 3, 4, 9, Vcl::psSolid, Vcl::bsSolid,
       {"........", "........", "........", "####....", "www#....", "www#...."}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // Each case gets a fresh surface and canvas, so neither pixels nor pen and brush styles carry
    // over.
    TPixelSurface surface(8, 6, Green);
    TCanvas canvas;
    canvas.SetHandle(surface.Dc());
    canvas.GetPen().SetStyle(test.Pen);
    canvas.GetBrush().SetStyle(test.Brush);
    canvas.Rectangle(test.X1, test.Y1, test.X2, test.Y2);
    canvas.SetHandle(nullptr);
    const std::vector<std::string> picture = surface.Picture(Legend);
    // On a failure the picture is printed row by row, which is easier to compare with the expected
    // drawing than two vectors.
    EXPECT_EQ(picture, test.Expected) << Rows(picture);
  }
}

TEST(Canvas, APenOrBrushChangedWhileSelectedDrawsInTheNewColourAndTheDeviceContextGetsItsOwnBack) {
  TPixelSurface surface(8, 4, Green);
  TCanvas canvas;
  canvas.SetHandle(surface.Dc());
  canvas.GetPen().SetColor(Vcl::clRed);
  canvas.GetBrush().SetColor(Vcl::clBlue);
  canvas.Rectangle(0, 0, 4, 4);
  // The first pen and brush are still selected here. The colour of a GDI pen or brush is fixed
  // when it is made, so a change must lead to new objects being selected before the next drawing
  // call.
  canvas.GetPen().SetColor(Vcl::clBlue);
  canvas.GetBrush().SetColor(Vcl::clRed);
  canvas.Rectangle(4, 0, 8, 4);
  // The first rectangle covers columns 0 to 3 with a red outline and blue inside, the second
  // columns 4 to 7 with the colours exchanged. A change that came too late would leave the right
  // half like the left.
  EXPECT_EQ(surface.Picture(Legend), (std::vector<std::string>{"rrrrbbbb", "rbbrbrrb", "rbbrbrrb", "rrrrbbbb"}));
  // Let go, the device context draws with its own pen and brush again.
  canvas.SetHandle(nullptr);
  // This is the Win32 function, not the canvas method. It draws with whatever the device context
  // has selected, which is a black pen and a white brush if the canvas has put the originals back.
  Platform::Win32::Rectangle(surface.Dc(), 0, 0, 4, 4);
  EXPECT_EQ(surface.Pixel(0, 0), Black);
  EXPECT_EQ(surface.Pixel(1, 1), White);
}

TEST(Canvas, FillRectUsesTheBrushAndLeavesOutTheRightAndBottomEdges) {
  TPixelSurface surface(5, 4, Green);
  TCanvas canvas;
  canvas.SetHandle(surface.Dc());
  canvas.GetBrush().SetColor(Vcl::clRed);
  // The rectangle covers columns 1 to 3 and rows 1 to 2. The pen takes no part, so there is no
  // outline in the default black.
  canvas.FillRect(Vcl::Rect(1, 1, 4, 3));
  canvas.SetHandle(nullptr);
  EXPECT_EQ(surface.Picture(Legend), (std::vector<std::string>{".....", ".rrr.", ".rrr.", "....."}));
}

TEST(Canvas, WithoutADeviceContextItDrawsNothing) {
  TCanvas canvas;
  TBitmap bitmap;
  // The bitmap holds a real image, so the missing device context is the only reason for Draw to do
  // nothing.
  bitmap.SetHandle(PlainBitmap(2, 2, Red));
  canvas.Rectangle(0, 0, 4, 4);
  canvas.FillRect(Vcl::Rect(0, 0, 4, 4));
  canvas.Draw(0, 0, &bitmap);
  // CLR_INVALID is also what the Win32 GetPixel answers when it cannot read a pixel, so it cannot
  // be mistaken for a colour.
  EXPECT_EQ(canvas.GetPixel(0, 0), CLR_INVALID);
}

TEST(Canvas, DrawPutsABitmapAtItsOwnSizeClippedToTheDeviceContext) {
  TBitmap bitmap;
  bitmap.SetHandle(PlainBitmap(3, 2, Red));
  ASSERT_EQ(bitmap.GetWidth(), 3);
  ASSERT_EQ(bitmap.GetHeight(), 2);

  TPixelSurface surface(6, 4, Green);
  TCanvas canvas;
  canvas.SetHandle(surface.Dc());
  canvas.Draw(1, 1, &bitmap);
  // The bitmap would cover columns 4 to 6 and rows 3 to 4; of these only columns 4 and 5 of row 3
  // lie on the surface.
  canvas.Draw(4, 3, &bitmap);  // cut by the surface
  EXPECT_EQ(surface.Picture(Legend), (std::vector<std::string>{"......", ".rrr..", ".rrr..", "....rr"}));

  // A clip (as a control's paint cycle sets) cuts the bitmap as well.
  surface.Fill(Green);
  // The saved state lets RestoreDC remove the clip again; without it the clip would stay on the
  // surface's device context for later drawing.
  const int saved = SaveDC(surface.Dc());
  // The clip leaves columns 0 and 1 of rows 0 and 1, so the third column of the bitmap is cut off.
  IntersectClipRect(surface.Dc(), 0, 0, 2, 2);
  canvas.Draw(0, 0, &bitmap);
  RestoreDC(surface.Dc(), saved);
  canvas.SetHandle(nullptr);
  EXPECT_EQ(surface.Picture(Legend), (std::vector<std::string>{"rr....", "rr....", "......", "......"}));
}

TEST(Canvas, DrawOfNothingOrOfAnEmptyBitmapLeavesTheSurfaceAsItWas) {
  TPixelSurface surface(4, 4, Green);
  TCanvas canvas;
  canvas.SetHandle(surface.Dc());
  TBitmap empty;
  EXPECT_TRUE(empty.GetEmpty());
  // A bitmap without an image and a null pointer are both accepted and draw nothing, so callers
  // need no check of their own.
  canvas.Draw(0, 0, &empty);
  canvas.Draw(0, 0, nullptr);
  canvas.SetHandle(nullptr);
  EXPECT_EQ(surface.Picture(Legend), (std::vector<std::string>(4, "....")));
}

TEST(Bitmap, TakesTheImageHandleAndFreesItWithItselfOrWhenGivenAnother) {
  HBITMAP first = PlainBitmap(2, 3, Red);
  HBITMAP second = PlainBitmap(4, 1, Blue);
  BITMAP info{};
  {
    TBitmap bitmap;
    // From here the bitmap owns the handle, and the test must not delete it.
    bitmap.SetHandle(first);
    EXPECT_EQ(bitmap.GetHandle(), first);
    EXPECT_FALSE(bitmap.GetEmpty());
    EXPECT_EQ(bitmap.GetWidth(), 2);
    EXPECT_EQ(bitmap.GetHeight(), 3);
    bitmap.SetHandle(second);
    // GetObjectA serves as a probe: it returns 0 for a handle that no longer names an object and
    // the size of the structure for one that does.
    EXPECT_EQ(GetObjectA(first, sizeof info, &info), 0) << "the first handle is freed";
    EXPECT_EQ(bitmap.GetWidth(), 4);
    EXPECT_EQ(bitmap.GetHeight(), 1);
    // The second handle has to be alive inside the block; otherwise the 0 expected after the block
    // would prove nothing about the destructor.
    EXPECT_EQ(GetObjectA(second, sizeof info, &info), static_cast<int>(sizeof info));
  }
  EXPECT_EQ(GetObjectA(second, sizeof info, &info), 0) << "the second handle is freed with the bitmap";
}

TEST(Bitmap, ReleaseHandleGivesTheHandleUpWithoutFreeingIt) {
  HBITMAP handle = PlainBitmap(2, 2, Red);
  {
    TBitmap bitmap;
    bitmap.SetHandle(handle);
    // Ownership goes back to the caller, and the bitmap is empty afterwards, so its destructor has
    // nothing to free.
    EXPECT_EQ(bitmap.ReleaseHandle(), handle);
    EXPECT_TRUE(bitmap.GetEmpty());
    EXPECT_EQ(bitmap.GetWidth(), 0);
  }
  BITMAP info{};
  EXPECT_EQ(GetObjectA(handle, sizeof info, &info), static_cast<int>(sizeof info));
  // Having taken the handle back, the test has to delete it itself.
  DeleteObject(handle);
}

}  // namespace
