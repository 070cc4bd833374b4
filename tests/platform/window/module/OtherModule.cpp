// OtherModule.cpp - a shared library with a resource table of its own ("OTHERBM").
// To show that modules never see each other's resources.
#include "OtherModule.h"

#include "vcl/ModuleInstance.h"

// The module's resources are those of Other.rc.

extern "C" {

const void* OtherModuleInstance() { return Vcl::HInstance(); }

int OtherModuleBitmapWidth(const char* name) {
  using namespace Platform::Win32;
  HBITMAP bitmap = LoadBitmapA(Vcl::HInstance(), name);
  if (bitmap == nullptr) return 0;
  BITMAP info{};
  GetObjectA(bitmap, sizeof info, &info);
  DeleteObject(bitmap);
  return info.bmWidth;
}

}  // extern "C"
