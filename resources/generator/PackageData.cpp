// PackageData.cpp - the package's description, information and options, in the host's layouts.
#include "PackageData.h"

#include "vcl/PackageInfo.h"

namespace Resources {

namespace {
std::vector<unsigned char> Bytes(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
}  // namespace

std::vector<unsigned char> Description() { return Bytes(Vcl::EncodeDescription(DescriptionText)); }

// Each hash is computed from the same constant or literal as the name beside it; when renaming a
// unit, change both arguments together, or the entry carries the hash of another name.
std::vector<unsigned char> PackageInformation() {
  using Vcl::PackageNameHash;
  Vcl::TPackageInfo info;
  info.Flags = Vcl::PackageModule | Vcl::PackageDesignOnly;
  info.Requires = {{PackageNameHash(Vcl::RuntimePackageName), Vcl::RuntimePackageName}};
  info.Contains = {
      {Vcl::UnitMain | Vcl::UnitPackage, PackageNameHash(LibraryName), LibraryName},
      {Vcl::UnitImplicit, PackageNameHash("Dravik"), "Dravik"},
      {0, PackageNameHash(Vcl::StartUnitName), Vcl::StartUnitName},
      {0, PackageNameHash("KM2208"), "KM2208"},
  };
  return Bytes(Vcl::EncodePackageInfo(info));
}

std::vector<unsigned char> PackageOptions() {
  Vcl::TPackageOptions options;
  options.Options = Vcl::OptionDesignOnly;
  // The older name comes first in each pair, the present unit name second; the second must match a
  // name in PackageInformation's Contains.
  options.UnitAliases = {{"DravikVxd", "Dravik"}, {"KM2208Unit", "KM2208"}};
  options.Description = DescriptionText;
  // Every name is short: the encoding cannot fail.
  auto bytes = Vcl::EncodePackageOptions(options);
  // This function has no way to report an error, so a failed encoding would come out as an empty
  // vector.
  return bytes ? Bytes(*bytes) : std::vector<unsigned char>();
}

}  // namespace Resources
