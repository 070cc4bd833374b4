// PixelSurface.cpp - the memory surface of drawing tests.
#include "PixelSurface.h"

#include <stdexcept>

namespace Testing {

using namespace Platform::Win32;

// Gives drawing tests a bitmap in memory and turns the result into text they can compare. The
// constructor selects a new 32-bit bitmap into a new memory device context and fills it. Tests
// draw through that context, Pixel reads single colours back, and Picture maps them to characters
// row by row, which Rows joins for printing.
TPixelSurface::TPixelSurface(int width, int height, COLORREF ground) : FWidth(width), FHeight(height) {
  FDc = CreateCompatibleDC(nullptr);
  FBitmap = CreateBitmap(width, height, 1, 32, nullptr);
  if (FDc == nullptr || FBitmap == nullptr) throw std::runtime_error("no memory device context");
  FPrevious = SelectObject(FDc, FBitmap);
  Fill(ground);
}

TPixelSurface::~TPixelSurface() {
  // A bitmap should not be deleted while a device context has it selected, so the earlier object
  // goes back in first.
  SelectObject(FDc, FPrevious);
  DeleteObject(FBitmap);
  DeleteDC(FDc);
}

COLORREF TPixelSurface::Pixel(int x, int y) const { return Platform::Win32::GetPixel(FDc, x, y); }

void TPixelSurface::Fill(COLORREF color) {
  HBRUSH brush = CreateSolidBrush(color);
  // FillRect leaves out the right and bottom edges, so these bounds cover exactly the whole
  // bitmap.
  const RECT all{0, 0, FWidth, FHeight};
  Platform::Win32::FillRect(FDc, &all, brush);
  DeleteObject(brush);
}

std::vector<std::string> TPixelSurface::Picture(const std::map<COLORREF, char>& legend) const {
  std::vector<std::string> rows;
  for (int y = 0; y < FHeight; ++y) {
    std::string row;
    for (int x = 0; x < FWidth; ++x) {
      const auto found = legend.find(Pixel(x, y));
      row += found != legend.end() ? found->second : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

std::string Rows(const std::vector<std::string>& picture) {
  std::string text;
  for (const std::string& row : picture) text += row + "\n";
  return text;
}

}  // namespace Testing
