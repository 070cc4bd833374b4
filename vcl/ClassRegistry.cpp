// ClassRegistry.cpp - the registered classes and the palette.
// With the registrations that could not be made.
#include "vcl/ClassRegistry.h"

#include <algorithm>
#include <typeindex>

namespace Vcl {

namespace {

using Platform::TError;
using Platform::TErrorKind;

// Both pointers are borrowed: the table must outlive its entry. Module is null for a class
// registered outside any TModuleRegistration.
struct TRegistered {
  const TClassInfo* Info;
  const void* Module;
};

struct TPage {
  std::string Name;
  std::vector<const TClassInfo*> Classes;
};

struct TRegistry {
  std::vector<TRegistered> Classes;
  std::vector<TPage> Pages;
  std::vector<TError> Errors;
  const void* Module = nullptr;
};

// Built on first use, so a registration made during static initialization elsewhere still finds a
// constructed registry.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

std::vector<TRegistered>::iterator FindByName(std::string_view name) {
  auto& classes = Registry().Classes;
  return std::find_if(classes.begin(), classes.end(),
                      [&](const TRegistered& entry) { return SameName(entry.Info->ClassName, name); });
}

void Report(std::string message) { Registry().Errors.emplace_back(TErrorKind::Invalid, std::move(message)); }

// Registers `info`, or records why not; gives whether it did.
bool Register(const TClassInfo& info) {
  if (Platform::TStatus checked = CheckClassInfo(info); !checked) {
    Report("class " + std::string(info.ClassName != nullptr ? info.ClassName : "(unnamed)") +
           " is not registered: " + checked.Error().Message);
    return false;
  }
  // FindClassOf dereferences Type for the entries it walks, so a table without one must not get
  // in.
  if (info.Type == nullptr) {
    Report("class " + std::string(info.ClassName) + " is not registered: its table names no C++ class");
    return false;
  }
  // The name decides, not the table: registering the same table twice is refused too, which keeps
  // one entry per class.
  if (FindByName(info.ClassName) != Registry().Classes.end()) {
    Report("class " + std::string(info.ClassName) + " is registered already");
    return false;
  }
  Registry().Classes.push_back({&info, Registry().Module});
  return true;
}

// Classes go first and empty pages second, since a page may only become empty through the first
// pass.
void RemoveFromPalette(const TClassInfo* info) {
  auto& pages = Registry().Pages;
  for (TPage& page : pages) std::erase(page.Classes, info);
  std::erase_if(pages, [](const TPage& page) { return page.Classes.empty(); });
}

}  // namespace

void RegisterClass(const TClassInfo& info) { Register(info); }

// Matches by the table's address. A table refused because its name was taken therefore cannot
// remove the class that holds the name.
void UnRegisterClass(const TClassInfo& info) {
  std::erase_if(Registry().Classes, [&](const TRegistered& entry) { return entry.Info == &info; });
  RemoveFromPalette(&info);
}

const TClassInfo* FindClass(std::string_view name) {
  const auto found = FindByName(name);
  return found != Registry().Classes.end() ? found->Info : nullptr;
}

const TClassInfo* FindClassOf(const TObject& object) {
  // The dynamic type, compared as the run-time type information compares it (by name where
  // modules keep type information of their own).
  const std::type_index type(typeid(object));
  // Entries are tried in registration order, so if two tables of different names share a C++ type,
  // the earlier one is given.
  for (const TRegistered& entry : Registry().Classes)
    if (std::type_index(*entry.Info->Type) == type) return entry.Info;
  return nullptr;
}

void RegisterComponents(const std::string& page, std::initializer_list<const TClassInfo*> classes) {
  if (page.empty()) {
    Report("components are registered on a palette page without a name");
    return;
  }
  for (const TClassInfo* info : classes) {
    if (info == nullptr) {
      Report("a null class is registered on page " + page);
      continue;
    }
    // Tested before Register, so that a class refused for the palette is not left registered by
    // name.
    if (info->Create == nullptr) {
      Report("class " + std::string(info->ClassName) + " is not a component and cannot go on page " + page);
      continue;
    }
    // A class already registered through RegisterClass is refused here and does not reach the
    // palette; the rest of the list still goes on.
    if (!Register(*info)) continue;
    auto& pages = Registry().Pages;
    auto found = std::find_if(pages.begin(), pages.end(), [&](const TPage& entry) { return entry.Name == page; });
    // The page is made only once a class has been accepted, so no empty page appears. Page names
    // are compared exactly, with regard to case.
    if (found == pages.end()) found = pages.insert(pages.end(), TPage{page, {}});
    found->Classes.push_back(info);
  }
}

std::vector<TPalettePage> PalettePages() {
  std::vector<TPalettePage> pages;
  for (const TPage& page : Registry().Pages) pages.push_back({page.Name, page.Classes});
  return pages;
}

std::vector<TError> TakeRegistrationErrors() { return std::exchange(Registry().Errors, {}); }

// The previous module is kept so that scopes nest: with B opened inside A, registrations go to B
// until its scope ends, then to A again. Scopes must end in reverse order.
TModuleRegistration::TModuleRegistration(const void* module) : FPrevious(Registry().Module) {
  Registry().Module = module;
}

TModuleRegistration::~TModuleRegistration() { Registry().Module = FPrevious; }

// The tables are collected first because UnRegisterClass erases from the list being walked, which
// would invalidate the loop's iterators. A null module matches the classes registered outside any
// scope.
void UnRegisterModuleClasses(const void* module) {
  std::vector<const TClassInfo*> gone;
  for (const TRegistered& entry : Registry().Classes)
    if (entry.Module == module) gone.push_back(entry.Info);
  for (const TClassInfo* info : gone) UnRegisterClass(*info);
}

}  // namespace Vcl
