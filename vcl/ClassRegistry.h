// ClassRegistry.h - the class registry that stored forms name their classes through.
// And the designer's component palette.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"
#include "vcl/TypInfo.h"

// <windows.h>, included before this, names RegisterClassA RegisterClass as well.
#if defined(_WIN32) && defined(RegisterClass)
#undef RegisterClass
#endif

// One registry and one palette per process: the class library's run-time package holds them,
// so that the host and every package it loads see the same. They are used from the
// user-interface thread only.
//
// Registering is a procedure, as in the class library: a registration that cannot be made (a
// class of that name is registered already, a table that disagrees with itself, a class that
// is not a component on the palette) changes nothing and is recorded, and the host reports
// what TakeRegistrationErrors gives it after a package's Register.
namespace Vcl {

// Makes the class known to stored forms by its name (compared without regard to case).
void RegisterClass(const TClassInfo& info);
// Forgets the class, and takes it off the palette.
void UnRegisterClass(const TClassInfo& info);
// The registered class of that name; null when there is none.
const TClassInfo* FindClass(std::string_view name);
// The registered table of the object's own class (not an ancestor's); null when that class is
// not registered.
const TClassInfo* FindClassOf(const TObject& object);

// Registers each component class and offers it on the palette page `page`, in the order
// given; the page is made when it is new, after the pages there are.
void RegisterComponents(const std::string& page, std::initializer_list<const TClassInfo*> classes);

struct TPalettePage {
  std::string Name;
  std::vector<const TClassInfo*> Classes;
};
// The palette's pages in order, each with its classes in order.
std::vector<TPalettePage> PalettePages();

// The registrations that could not be made since the last call, each naming the class.
std::vector<Platform::TError> TakeRegistrationErrors();

// While it lives, the registrations made belong to `module` (a package's instance handle),
// so that UnRegisterModuleClasses takes them all back before the module is unloaded.
class TModuleRegistration {
public:
  explicit TModuleRegistration(const void* module);
  ~TModuleRegistration();
  TModuleRegistration(const TModuleRegistration&) = delete;
  TModuleRegistration& operator=(const TModuleRegistration&) = delete;

private:
  const void* FPrevious;
};
// Forgets every class that `module` registered, and takes them off the palette; a page left
// empty goes.
void UnRegisterModuleClasses(const void* module);

}  // namespace Vcl
