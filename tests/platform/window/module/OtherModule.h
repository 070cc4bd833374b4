// OtherModule.h - what the test's other module offers.
// Its instance handle, and its own look-up of a bitmap.
#pragma once

extern "C" {
// The other module's instance handle.
const void* OtherModuleInstance();
// The width of the bitmap `name` as the other module's own LoadBitmapA finds it; 0 when it
// finds none.
int OtherModuleBitmapWidth(const char* name);
}
