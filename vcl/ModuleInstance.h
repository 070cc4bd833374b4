// ModuleInstance.h - HInstance: the instance handle of the module that this code is linked into.
#pragma once

#include "platform/window/WinApi.h"

// The class library gives every module (a program, a shared library, a package) its own
// instance handle, through which the module's own resources are found: LoadBitmapA(HInstance(),
// "NAME") looks only at the resources of the module whose code makes the call, never at those
// of the program or of another library.
//
// On Windows that is the module's base address, which the linker gives each module itself.
// On POSIX it is the module's resource table, Platform::Posix::ModuleResources, which the build
// generates from the module's resource script and compiles into every module that holds
// resources (km_add_resources in cmake/KmHelpers.cmake). The table has hidden visibility, so
// each module's code finds its own table; in a module that holds none the handle is null and
// no resource is found. HInstance itself is hidden as well: an inline function of default
// visibility is one function for the whole process, and a library calling it would get the
// program's table.
//
// A module's loader finds the table too: the generated table exports a function that gives it,
// under the C name KmModuleResources, which the stand-in's LoadLibraryA looks up in the module it
// has loaded (PosixWinApi.h). That one exported name is the POSIX stand-in's counterpart of the
// resource directory that a Windows module's header points to.
#if defined(_WIN32)

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace Vcl {
inline HINSTANCE HInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }
}  // namespace Vcl

#else

namespace Platform::Posix {
extern const Win32::HINSTANCE__ ModuleResources __attribute__((weak, visibility("hidden")));
}  // namespace Platform::Posix

namespace Vcl {
__attribute__((visibility("hidden"))) inline Platform::Win32::HINSTANCE HInstance() {
  return &Platform::Posix::ModuleResources;
}
}  // namespace Vcl

#endif
