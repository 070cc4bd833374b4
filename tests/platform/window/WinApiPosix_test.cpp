// WinApiPosix_test.cpp - what only the POSIX stand-in of the window system has.
// Surfaces read back, handles, the bitmap reader, module tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "module/OtherModule.h"
#include "vcl/Controls.h"
#include "vcl/ModuleInstance.h"

namespace {

using namespace Platform::Win32;

// RGB keeps red in the lowest byte, so Red is 0x000000FF. None of the three equals CLR_INVALID,
// which GetPixel returns when there is no pixel.
constexpr COLORREF Black = RGB(0, 0, 0);
constexpr COLORREF White = RGB(255, 255, 255);
constexpr COLORREF Red = RGB(255, 0, 0);

// A control that paints a black-framed white square at (2, 2) to (6, 6).
class TSquare : public Vcl::TCustomControl {
public:
  using TCustomControl::TCustomControl;

protected:
  // The right and bottom edges are not part of the rectangle: the frame lies on columns and rows 2
  // and 5, and 3 and 4 are filled.
  void Paint() override { GetCanvas()->Rectangle(2, 2, 6, 6); }
};

// The colour of a window's surface at (x, y), through a device context of the whole window.
COLORREF WindowPixel(HWND window, int x, int y) {
  // The context is taken and given back for each pixel, so a test holds none while it resizes or
  // repaints the window.
  HDC dc = GetDC(window);
  const COLORREF color = GetPixel(dc, x, y);
  ReleaseDC(window, dc);
  return color;
}

TEST(PosixWindows, AControlPaintsIntoASurfaceOfItsOwnSizeThatReadsBackPixelByPixel) {
  TSquare control(nullptr);
  control.SetBounds(0, 0, 10, 8);
  control.SetColor(Vcl::clRed);
  HWND window = control.GetHandle();
  // Paints at once what is waiting to be painted, since no message loop runs here.
  control.Update();
  EXPECT_EQ(WindowPixel(window, 0, 0), Red) << "erased with the control's colour";
  EXPECT_EQ(WindowPixel(window, 2, 2), Black);
  EXPECT_EQ(WindowPixel(window, 3, 3), White);
  EXPECT_EQ(WindowPixel(window, 6, 6), Red) << "right and bottom are outside the square";
  EXPECT_EQ(WindowPixel(window, 9, 7), Red);
  // A width of 10 means columns 0 to 9, so column 10 is the first one outside.
  EXPECT_EQ(WindowPixel(window, 10, 0), CLR_INVALID) << "the surface is the control's size";
  EXPECT_EQ(WindowPixel(window, 0, 8), CLR_INVALID);

  control.SetWidth(12);
  // The new width needs another painting before the gained columns 10 and 11 can be checked.
  control.Update();
  EXPECT_EQ(WindowPixel(window, 11, 0), Red);
  EXPECT_EQ(WindowPixel(window, 12, 0), CLR_INVALID);
}

// Handles nothing itself, so what appears in the window comes from the default erasing and the
// test's own drawing.
LRESULT KM_WINDOW_PROCEDURE PlainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST(PosixWindows, AWindowWhoseClassDoesNotRedrawOnResizingKeepsItsPixelsAndErasesWhatItGains) {
  // The style stays 0, without CS_HREDRAW and CS_VREDRAW, so resizing does not mark the whole
  // window for repainting.
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = PlainProcedure;
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszClassName = "PlainTestWindow";
  ASSERT_NE(RegisterClassA(&windowClass), 0);
  EXPECT_EQ(RegisterClassA(&windowClass), 0) << "a name is registered once";
  // The class name is in lower case on purpose: it has to be found without regard to case.
  HWND window = CreateWindowExA(0, "plaintestwindow", "", WS_POPUP | WS_VISIBLE, 0, 0, 4, 4, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Gets the first painting out of the way, so that only what the resizing adds is waiting later.
  UpdateWindow(window);
  HDC dc = GetDC(window);
  HBRUSH red = CreateSolidBrush(Red);
  const RECT all{0, 0, 4, 4};
  // Covers the white background with red, which tells kept pixels from newly erased ones.
  FillRect(dc, &all, red);
  ReleaseDC(window, dc);
  DeleteObject(red);
  MoveWindow(window, 0, 0, 6, 4, true);
  EXPECT_EQ(WindowPixel(window, 3, 3), Red) << "kept";
  EXPECT_EQ(WindowPixel(window, 5, 3), White) << "gained, and erased with the class brush";
  RECT update{};
  // The false asks for no erasing. From 4 to 6 means that only the gained columns 4 and 5 wait for
  // painting.
  ASSERT_TRUE(GetUpdateRect(window, &update, false));
  EXPECT_EQ(update.left, 4);
  EXPECT_EQ(update.right, 6);
  DestroyWindow(window);
  EXPECT_FALSE(IsWindow(window));
}

TEST(PosixGdi, AHandleOfADeletedObjectIsRefusedEvenWhenItsSlotIsUsedAgain) {
  HBITMAP first = CreateBitmap(2, 2, 1, 32, nullptr);
  ASSERT_TRUE(DeleteObject(first));
  EXPECT_FALSE(DeleteObject(first));
  // Made right after the deletion, so it may take the slot that first had. The old handle must not
  // reach it.
  HBITMAP second = CreateBitmap(3, 3, 1, 32, nullptr);
  BITMAP info{};
  EXPECT_EQ(GetObjectA(first, sizeof info, &info), 0);
  // GetObjectA returns the number of bytes it filled in, and 0 for a handle it refuses.
  ASSERT_EQ(GetObjectA(second, sizeof info, &info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.bmWidth, 3);
  DeleteObject(second);
  EXPECT_EQ(GetPixel(reinterpret_cast<HDC>(first), 0, 0), CLR_INVALID) << "a bitmap is not a device context";
}

TEST(PosixGdi, AnObjectDeletedWhileSelectedGoesWhenItIsNoLongerSelected) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(2, 2, 1, 32, nullptr);
  // The bitmap the context had before is kept, because selecting it again is how the test's own
  // bitmap is released.
  HGDIOBJ previous = SelectObject(dc, bitmap);
  ASSERT_NE(previous, nullptr);
  HDC other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(other, bitmap), nullptr) << "a bitmap is selected into one device context at a time";
  // Succeeds, but the deletion is only noted while the bitmap is selected.
  EXPECT_TRUE(DeleteObject(bitmap));
  // A bitmap already gone would give CLR_INVALID here.
  EXPECT_EQ(GetPixel(dc, 1, 1), Black) << "still there while selected";
  SelectObject(dc, previous);
  BITMAP info{};
  EXPECT_EQ(GetObjectA(bitmap, sizeof info, &info), 0) << "gone once deselected";
  EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH))) << "stock objects stay";
  // Selecting the brush still works, so the successful deletion above did nothing to it.
  EXPECT_NE(SelectObject(dc, GetStockObject(WHITE_BRUSH)), nullptr);
  DeleteDC(other);
  DeleteDC(dc);
}

// ---- The bitmap reader ----------------------------------------------------------------------

void Put32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
  // Writes the lowest byte first, as a DIB stores its numbers: 40 becomes 28 00 00 00. The four
  // bytes from at on must already exist.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A packed DIB: the info header, `colours` table entries (entry i is RGB(i, 2i, 3i)), then
// `rows` as given.
std::vector<unsigned char> Dib(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t colours,
                               const std::vector<unsigned char>& rows) {
  // Made at its whole size and filled in place (GCC 12 at -O3 warns falsely on an insert here).
  const std::size_t headerSize = 40 + 4 * std::size_t{colours};
  // All bytes start as 0, so the fields not set below, compression among them, are 0.
  std::vector<unsigned char> bytes(headerSize + rows.size());
  Put32(bytes, 0, 40);
  Put32(bytes, 4, static_cast<std::uint32_t>(width));
  // A negative height means that the top row comes first; the cast keeps its bits, so -2 is stored
  // as 0xFFFFFFFE.
  Put32(bytes, 8, static_cast<std::uint32_t>(height));
  bytes[12] = 1;
  bytes[14] = static_cast<unsigned char>(bits);
  Put32(bytes, 32, colours);
  for (std::uint32_t i = 0; i < colours; ++i) {
    // Table entries are stored as blue, green, red and an unused byte. The values fit a byte up to
    // entry 85, where blue is 255.
    bytes[40 + 4 * i] = static_cast<unsigned char>(3 * i);  // blue
    bytes[41 + 4 * i] = static_cast<unsigned char>(2 * i);  // green
    bytes[42 + 4 * i] = static_cast<unsigned char>(i);      // red
  }
  std::copy(rows.begin(), rows.end(), bytes.begin() + static_cast<std::ptrdiff_t>(headerSize));
  return bytes;
}

// Reads the pixels row after row from the top. A handle that GetObjectA refuses leaves the size at
// 0 and gives an empty list.
std::vector<COLORREF> Pixels(HBITMAP bitmap) {
  std::vector<COLORREF> pixels;
  BITMAP info{};
  GetObjectA(bitmap, sizeof info, &info);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, bitmap);
  for (int y = 0; y < info.bmHeight; ++y)
    for (int x = 0; x < info.bmWidth; ++x) pixels.push_back(GetPixel(dc, x, y));
  // Deselected before returning, so the caller can delete the bitmap at once.
  SelectObject(dc, previous);
  DeleteDC(dc);
  return pixels;
}

TEST(PosixBitmapReader, ReadsEveryDepthWithoutCompressionFromTheTopRowDown) {
  struct TCase {
    const char* Name;
    std::vector<unsigned char> Data;
    std::vector<COLORREF> Expected;  // row after row from the top
  };
  // With 4 bits the high half of a byte is the left pixel: 12 30 is 1, 2, 3, and the row is filled
  // up to four bytes. Stored bottom row first, F0 10 (15, 0, 1) becomes the top row. With 1 bit,
  // A0 starts with 1, 0, 1. With 24 and 32 bits the order is blue, green, red, and the fourth
  // byte, 99, is ignored.
  const TCase cases[] = {
      {"4 bits, bottom row first", Dib(3, 2, 4, 16, {0x12, 0x30, 0, 0, 0xF0, 0x10, 0, 0}),
       {RGB(15, 30, 45), RGB(0, 0, 0), RGB(1, 2, 3), RGB(1, 2, 3), RGB(2, 4, 6), RGB(3, 6, 9)}},
      {"4 bits, top row first", Dib(3, -2, 4, 16, {0x12, 0x30, 0, 0, 0xF0, 0x10, 0, 0}),
       {RGB(1, 2, 3), RGB(2, 4, 6), RGB(3, 6, 9), RGB(15, 30, 45), RGB(0, 0, 0), RGB(1, 2, 3)}},
      {"8 bits, an index past a short table is black", Dib(2, 1, 8, 3, {2, 7, 0, 0}), {RGB(2, 4, 6), 0}},
      {"1 bit", Dib(3, 1, 1, 2, {0xA0, 0, 0, 0}), {RGB(1, 2, 3), RGB(0, 0, 0), RGB(1, 2, 3)}},
      {"24 bits", Dib(1, 1, 24, 0, {10, 20, 30, 0}), {RGB(30, 20, 10)}},
      {"32 bits", Dib(1, 1, 32, 0, {10, 20, 30, 99}), {RGB(30, 20, 10)}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    HBITMAP bitmap = Platform::Posix::BitmapFromPackedDib(test.Data.data(), test.Data.size());
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(Pixels(bitmap), test.Expected);
    DeleteObject(bitmap);
  }
}

TEST(PosixBitmapReader, RefusesEverythingItCannotReadWhole) {
  // The header's 40 bytes, 16 for four colours and two rows of four make 64 bytes.
  const std::vector<unsigned char> good = Dib(2, 2, 8, 4, {0, 1, 0, 0, 2, 3, 0, 0});
  // The unchanged data is accepted, so each refusal below is due to the one thing its case
  // changes.
  ASSERT_NE(Platform::Posix::BitmapFromPackedDib(good.data(), good.size()), nullptr);
  // Works on a copy and replaces four bytes at once, which matters where two fields share them.
  auto changed = [&good](std::size_t at, std::uint32_t value) {
    std::vector<unsigned char> bytes = good;
    Put32(bytes, at, value);
    return bytes;
  };
  struct TCase {
    const char* Name;
    std::vector<unsigned char> Data;
  };
  // Offset 12 holds the planes in the low half and the depth in the high half: 0x00080002 is two
  // planes with 8 bits, 0x00100001 one plane with 16. The lowest height, 0x80000000, has no
  // positive counterpart in 32 bits, so it cannot be turned around like other negative heights.
  // 257 colours are one more than 8 bits can name.
  const TCase cases[] = {
      {"one byte short", std::vector<unsigned char>(good.begin(), good.end() - 1)},
      {"no more than a header", std::vector<unsigned char>(good.begin(), good.begin() + 39)},
      {"a header larger than the data", changed(0, 4096)},
      {"a header too small", changed(0, 12)},
      {"width 0", changed(4, 0)},
      {"a negative width", changed(4, 0xFFFFFFFFu)},
      {"height 0", changed(8, 0)},
      {"the lowest height", changed(8, 0x80000000u)},
      {"a width beyond what is read", changed(4, 100000)},
      {"two planes", changed(12, 0x00080002u)},
      {"16 bits per pixel", changed(12, 0x00100001u)},
      {"compressed", changed(16, 1)},
      {"more colours than the depth has", changed(32, 257)},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(Platform::Posix::BitmapFromPackedDib(test.Data.data(), test.Data.size()), nullptr);
  }
  EXPECT_EQ(Platform::Posix::BitmapFromPackedDib(nullptr, 0), nullptr);
}

// ---- Module resource tables -----------------------------------------------------------------

TEST(PosixResources, LoadBitmapAFindsABitmapOfTheModulesOwnTableByName) {
  HINSTANCE instance = Vcl::HInstance();
  ASSERT_NE(instance, nullptr);
  // Asked for in lower case, while the last call of this test uses "MAINBM".
  HBITMAP bitmap = LoadBitmapA(instance, "mainbm");
  ASSERT_NE(bitmap, nullptr) << "names are found without regard to case";
  EXPECT_EQ(Pixels(bitmap), (std::vector<COLORREF>{Black, White, White, Black}));
  DeleteObject(bitmap);
  EXPECT_EQ(LoadBitmapA(instance, "NOTABITMAP"), nullptr) << "data of another type";
  EXPECT_EQ(LoadBitmapA(instance, "NOSUCHBM"), nullptr);
  // A pointer with the small value 1 stands for a number and not for a name, so it must be refused
  // without reading any memory.
  EXPECT_EQ(LoadBitmapA(instance, reinterpret_cast<const char*>(std::uintptr_t{1})), nullptr)
      << "integer identifiers";
  EXPECT_EQ(LoadBitmapA(nullptr, "MAINBM"), nullptr);
}

TEST(PosixResources, TwoModulesNeverSeeEachOthersResources) {
  EXPECT_NE(OtherModuleInstance(), nullptr);
  // The two instances must differ, or the lookups below would search the same table.
  EXPECT_NE(OtherModuleInstance(), static_cast<const void*>(Vcl::HInstance()));
  EXPECT_EQ(OtherModuleBitmapWidth("OTHERBM"), 3);
  // A width of 0 means that the other module did not find the name. The last check asks the other
  // way round, from this module for the other one's bitmap.
  EXPECT_EQ(OtherModuleBitmapWidth("MAINBM"), 0);
  EXPECT_EQ(LoadBitmapA(Vcl::HInstance(), "OTHERBM"), nullptr);
}

}  // namespace
