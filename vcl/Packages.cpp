// Packages.cpp - loading modules and packages.
// And reading their resources through the Win32 calls (or the POSIX stand-in's).
#include "vcl/Packages.h"

#include <cstdio>
#include <utility>

#include "vcl/TypInfo.h"

namespace Vcl {

using namespace Platform::Win32;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;

namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A Win32 resource name or type below 0x10000 is a number carried in a pointer, as
// MAKEINTRESOURCEA makes it. Such a value must not be read as text, so callers ask IsNumber before
// they treat the pointer as a string.
std::uint16_t Number(const char* name) { return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(name)); }
bool IsNumber(const char* name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Carried through the enumeration calls as their LONG_PTR parameter. OnType sets Type before the
// names of that type are listed, so OnName can tell which type it is in. Resources points at the
// vector that ListResources returns.
struct TListing {
  HMODULE Module;
  std::vector<TModuleResource>* Resources;
  std::uint16_t Type;
};

// Called once for each resource of the type in listing->Type. The enumeration gives no size, so
// the resource is looked up again to get it; one that cannot be found is still listed, with size
// 0.
BOOL KM_WINDOW_PROCEDURE OnName(HMODULE module, const char* /*type*/, char* name, LONG_PTR parameter) {
  auto* listing = reinterpret_cast<TListing*>(parameter);
  // Either the name or the number is filled in: a numbered resource gets an empty Name, a named
  // one gets Id 0.
  TModuleResource resource{listing->Type, IsNumber(name) ? std::string() : std::string(name),
                           IsNumber(name) ? Number(name) : std::uint16_t{0}, 0};
  HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(listing->Type));
  resource.Size = found != nullptr ? SizeofResource(module, found) : 0;
  listing->Resources->push_back(std::move(resource));
  // A nonzero result keeps the enumeration going; zero would end the list early.
  return 1;
}

// Runs a nested enumeration of names for each numbered type, so the resources come out grouped by
// type.
BOOL KM_WINDOW_PROCEDURE OnType(HMODULE module, char* type, LONG_PTR parameter) {
  auto* listing = reinterpret_cast<TListing*>(parameter);
  // Types by name are none of ours, and are left out.
  if (!IsNumber(type)) return 1;
  // Must come before EnumResourceNamesA, because OnName reads the type from the listing and not
  // from its own argument.
  listing->Type = Number(type);
  EnumResourceNamesA(module, type, &OnName, parameter);
  return 1;
}

}  // namespace

// Unloads the module held so far, then takes the other's handle and leaves null there, so that one
// owner alone unloads it. Without the self-check, assigning a module to itself would unload it and
// keep nothing.
TModule& TModule::operator=(TModule&& other) noexcept {
  if (this != &other) {
    Free();
    FHandle = std::exchange(other.FHandle, nullptr);
  }
  return *this;
}

// The handle is cleared after the unload, so a later call or the destructor does not free it
// twice.
void TModule::Free() {
  if (FHandle != nullptr) FreeLibrary(FHandle);
  FHandle = nullptr;
}

TResult<TModule> LoadModule(const std::string& path) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) return TError(TErrorKind::NotFound, path + ": the module does not load");
  return TModule(handle);
}

std::vector<TModuleResource> ListResources(HMODULE module) {
  std::vector<TModuleResource> resources;
  // The listing can live on the stack, since both enumerations make their callbacks before they
  // return.
  TListing listing{module, &resources, 0};
  EnumResourceTypesA(module, &OnType, reinterpret_cast<LONG_PTR>(&listing));
  return resources;
}

// The span is a view of the resource, not a copy, and owns nothing. Use it only while the module
// stays loaded.
TResult<std::span<const std::uint8_t>> ResourceData(HMODULE module, const char* name, std::uint16_t type) {
  HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(type));
  if (found == nullptr)
    return TError(TErrorKind::NotFound, "no " + ResourceTypeName(type) + " resource " +
                                            (IsNumber(name) ? std::to_string(Number(name)) : std::string(name)));
  HGLOBAL data = LoadResource(module, found);
  const void* bytes = data != nullptr ? LockResource(data) : nullptr;
  if (bytes == nullptr) return TError(TErrorKind::Io, "resource " + std::string(name) + " does not load");
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), SizeofResource(module, found));
}

std::string ResourceTypeName(std::uint16_t type) {
  switch (type) {
    case 2: return "bitmap";
    case 3: return "icon";
    case 10: return "raw data";
    case 14: return "group icon";
    default: return "type " + std::to_string(type);
  }
}

// The checks run from the package bit to the required packages, and the first that fails gives the
// reason. Flags 0x40000002 pass; 0x40000000 lacks the designer-only bit; 0x40000006 has both bits
// but also bit 2, which the mask below finds.
Platform::TStatus CheckPackageInfo(const TPackageInfo& info) {
  auto refuse = [](const std::string& why) { return TError(TErrorKind::Refused, why); };
  const std::uint32_t flags = info.Flags;
  if ((flags & PackageModule) == 0) return refuse("PACKAGEINFO's flags " + Hex(flags) + " lack the package bit (30)");
  if ((flags & PackageDesignOnly) == 0)
    return refuse("PACKAGEINFO's flags " + Hex(flags) + " lack the designer-only bit (1): a run-time package");
  if ((flags & ~(PackageModule | PackageDesignOnly)) != 0)
    return refuse("PACKAGEINFO's flags " + Hex(flags) + " hold bits this host does not know");
  // Names are compared through SameName. An empty list of required packages passes.
  for (const TRequiredPackage& required : info.Requires)
    if (!SameName(required.Name, RuntimePackageName))
      return refuse("it requires the package " + required.Name + ", and this host has only " + RuntimePackageName);
  return {};
}

// The module is owned by the local package from the start, so each early return below also unloads
// it. On success the ownership moves out with the result.
TResult<TPackage> LoadPackage(const std::string& path) {
  TPackage package;
  package.Path = path;
  package.Module = KM_TRY(LoadModule(path));
  // A borrowed handle: package.Module stays the owner.
  HMODULE module = package.Module.Handle();
  auto refuse = [&](const std::string& why) {
    return TError(TErrorKind::Refused, path + " is not a designer package: " + why);
  };

  constexpr std::uint16_t RawData = 10;
  TResult<std::span<const std::uint8_t>> info = ResourceData(module, "PACKAGEINFO", RawData);
  if (!info) return refuse("it holds no PACKAGEINFO resource");
  TResult<TPackageInfo> decoded = DecodePackageInfo(*info);
  if (!decoded) return refuse(decoded.Error().Message);
  package.Info = std::move(decoded).Value();
  // The flags and requirements are judged before the description and the exports are looked at, so
  // a module that fails here is refused for that reason first.
  if (Platform::TStatus accepted = CheckPackageInfo(package.Info); !accepted) return refuse(accepted.Error().Message);

  TResult<std::span<const std::uint8_t>> description = ResourceData(module, "DESCRIPTION", RawData);
  if (!description) return refuse("it holds no DESCRIPTION resource");
  TResult<std::string> text = DecodeDescription(*description);
  if (!text) return refuse(text.Error().Message);
  package.Description = std::move(text).Value();

  package.Initialize = package.Module.Function<void (*)()>("Initialize");
  package.Finalize = package.Module.Function<void (*)()>("Finalize");
  package.Register = package.Module.Function<void (*)()>("Register");
  package.GetUnitTable = package.Module.Function<const TUnitTable* (*)()>("GetUnitTable");
  // The first missing entry in this order is the one the message names. The four pointers lead
  // into the module and are good only while package.Module holds it.
  const std::pair<bool, const char*> entries[] = {{package.Initialize != nullptr, "Initialize"},
                                                   {package.Finalize != nullptr, "Finalize"},
                                                   {package.Register != nullptr, "Register"},
                                                   {package.GetUnitTable != nullptr, "GetUnitTable"}};
  for (const auto& [present, name] : entries)
    if (!present) return refuse(std::string("it exports no ") + name);
  return package;
}

}  // namespace Vcl
