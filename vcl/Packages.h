// Packages.h - modules loaded by path, their resources, and the designer's packages.
// Checked by their resources before any of their code runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vcl/PackageInfo.h"
#include "platform/base/Result.h"
#include "vcl/Units.h"
#include "platform/window/WinApi.h"

namespace Vcl {

// What a package's unit-table entry gives its host: its units in initialization order.
struct TUnitTable {
  std::uint32_t Count;
  const TUnitEntry* Units;
};

// A loaded module (LoadLibraryA), unloaded once by its owner.
class TModule {
public:
  TModule() = default;
  explicit TModule(Platform::Win32::HMODULE handle) : FHandle(handle) {}
  ~TModule() { Free(); }
  TModule(TModule&& other) noexcept : FHandle(other.FHandle) { other.FHandle = nullptr; }
  TModule& operator=(TModule&& other) noexcept;
  TModule(const TModule&) = delete;
  TModule& operator=(const TModule&) = delete;

  Platform::Win32::HMODULE Handle() const { return FHandle; }
  // The export `name` as a function of type F; null when the module has none.
  template <typename F>
  F Function(const char* name) const {
    // Through the one function type that converts to every other without a warning.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(Platform::Win32::GetProcAddress(FHandle, name)));
  }
  // Unloads the module now; nothing when there is none.
  void Free();

private:
  Platform::Win32::HMODULE FHandle = nullptr;
};

// Loads the module at `path`; an error names the path.
Platform::TResult<TModule> LoadModule(const std::string& path);

struct TModuleResource {
  std::uint16_t Type;  // RT_BITMAP, RT_ICON, RT_GROUP_ICON, RT_RCDATA, ...
  std::string Name;    // empty for a numbered resource
  std::uint16_t Id;    // a numbered resource's number; 0 for a named one
  std::uint32_t Size;
};
// Every resource of the module, in the order of its resource directory: by type, then the
// named ones by name, then the numbered ones by number.
std::vector<TModuleResource> ListResources(Platform::Win32::HMODULE module);
// The bytes of the resource, through FindResourceA, LoadResource and LockResource; NotFound
// when the module holds none of that name and type.
Platform::TResult<std::span<const std::uint8_t>> ResourceData(Platform::Win32::HMODULE module, const char* name,
                                                              std::uint16_t type);
// "bitmap", "icon", "group icon", "raw data", or the type's number.
std::string ResourceTypeName(std::uint16_t type);

// A designer package: its module, what its resources say, and its entries. Loading a package
// runs none of its code; the host then calls Initialize, Register (inside a
// TModuleRegistration of Module.Handle()), and at the end Finalize, before it takes back the
// package's classes (UnRegisterModuleClasses) and unloads it.
struct TPackage {
  TModule Module;
  std::string Path;
  std::string Description;
  TPackageInfo Info;
  void (*Initialize)() = nullptr;
  void (*Finalize)() = nullptr;
  void (*Register)() = nullptr;
  const TUnitTable* (*GetUnitTable)() = nullptr;
};

// Whether this host takes a package of that information: the package bit and the designer-only
// bit set and no other, and no required package but this host's run-time package. The error
// says why not.
Platform::TStatus CheckPackageInfo(const TPackageInfo& info);

// Loads the module, reads "DESCRIPTION" and "PACKAGEINFO", and refuses, with a message that
// names the path and the reason, a module that is not a package of the designer: no package
// information, a flag word without the package bit or the designer-only bit or with bits this
// host does not know, a required package other than this host's run-time package, or an entry
// that is missing.
Platform::TResult<TPackage> LoadPackage(const std::string& path);

}  // namespace Vcl
