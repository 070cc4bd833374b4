// ModulesPosix.cpp - the POSIX stand-in's modules.
// LoadLibraryA on the dynamic loader, and the resource calls on a module's table.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/window/WinApiPosix.h"

namespace Platform::Win32 {

namespace {

// The name under which a module exports its resource table for its loader.
constexpr const char* TableSymbol = "KmModuleResources";

bool SameName(const char* left, const char* right) {
  for (;; ++left, ++right) {
    if (std::toupper(static_cast<unsigned char>(*left)) != std::toupper(static_cast<unsigned char>(*right))) return false;
    if (*left == '\0') return true;
  }
}

bool Matches(const TResourceEntry& entry, const char* name) {
  if (IS_INTRESOURCE(name)) return entry.Name == nullptr && entry.Id == reinterpret_cast<std::uintptr_t>(name);
  return entry.Name != nullptr && SameName(entry.Name, name);
}

// The entries of one type, or of all, in the order Win32 enumerates a resource directory.
std::vector<const TResourceEntry*> Sorted(HMODULE module) {
  std::vector<const TResourceEntry*> entries;
  for (std::uint32_t i = 0; i < module->Count; ++i) entries.push_back(&module->Entries[i]);
  std::stable_sort(entries.begin(), entries.end(), [](const TResourceEntry* left, const TResourceEntry* right) {
    if (left->Type != right->Type) return left->Type < right->Type;
    if ((left->Name == nullptr) != (right->Name == nullptr)) return left->Name != nullptr;
    if (left->Name != nullptr) return std::strcmp(left->Name, right->Name) < 0;
    return left->Id < right->Id;
  });
  return entries;
}

}  // namespace

HMODULE LoadLibraryA(const char* path) {
  if (path == nullptr) return nullptr;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  // Only the module's own table counts, not one that a library it depends on exports.
  HINSTANCE table = nullptr;
  void* symbol = dlsym(library, TableSymbol);
  link_map* map = nullptr;
  Dl_info where{};
  if (symbol != nullptr && dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
      dladdr(symbol, &where) != 0 && where.dli_fname != nullptr && map->l_name != nullptr &&
      std::strcmp(where.dli_fname, map->l_name) == 0)
    table = reinterpret_cast<HINSTANCE (*)()>(symbol)();
  auto module = std::make_unique<HINSTANCE__>();
  module->Entries = table != nullptr ? table->Entries : nullptr;
  module->Count = table != nullptr ? table->Count : 0;
  module->Library = library;
  return module.release();
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || module->Library == nullptr) return 0;
  const int closed = dlclose(module->Library);
  delete module;
  return closed == 0;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || module->Library == nullptr || name == nullptr || IS_INTRESOURCE(name)) return nullptr;
  return reinterpret_cast<FARPROC>(dlsym(module->Library, name));
}

HRSRC FindResourceA(HMODULE module, const char* name, std::uint16_t type) {
  if (module == nullptr || name == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < module->Count; ++i)
    if (module->Entries[i].Type == type && Matches(module->Entries[i], name)) return &module->Entries[i];
  return nullptr;
}

HRSRC FindResourceA(HMODULE module, const char* name, const char* type) {
  // The stand-in's types are all numbered.
  if (!IS_INTRESOURCE(type)) return nullptr;
  return FindResourceA(module, name, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(type)));
}

DWORD SizeofResource(HMODULE module, HRSRC resource) { return module != nullptr && resource != nullptr ? resource->Size : 0; }

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  return module != nullptr && resource != nullptr ? resource->Data : nullptr;
}

const void* LockResource(HGLOBAL data) { return data; }

BOOL EnumResourceTypesA(HMODULE module, ENUMRESTYPEPROCA callback, LONG_PTR parameter) {
  if (module == nullptr || callback == nullptr || module->Count == 0) return 0;
  int previous = -1;
  for (const TResourceEntry* entry : Sorted(module)) {
    if (entry->Type == previous) continue;
    previous = entry->Type;
    if (!callback(module, MAKEINTRESOURCEA(entry->Type), parameter)) break;
  }
  return 1;
}

BOOL EnumResourceNamesA(HMODULE module, const char* type, ENUMRESNAMEPROCA callback, LONG_PTR parameter) {
  if (module == nullptr || callback == nullptr || !IS_INTRESOURCE(type)) return 0;
  const auto wanted = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(type));
  bool any = false;
  for (const TResourceEntry* entry : Sorted(module)) {
    if (entry->Type != wanted) continue;
    any = true;
    char* name = entry->Name != nullptr ? const_cast<char*>(entry->Name) : MAKEINTRESOURCEA(entry->Id);
    if (!callback(module, type, name, parameter)) break;
  }
  return any;
}

}  // namespace Platform::Win32
