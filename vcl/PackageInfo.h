// PackageInfo.h - what a package module tells its host.
// The "PACKAGEINFO" and "PACKAGEOPTIONS" layouts and the "DESCRIPTION" text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Result.h"

// A package is a module (a shared library) that the designer loads. It carries three raw-data
// resources that the host reads by name before it runs any of the package's code:
//
// "DESCRIPTION": UTF-16LE text ended by one zero character.
//
// "PACKAGEINFO", little-endian:
//   flags                   32 bits   PackageModule (bit 30); DesignOnly (bit 1): for the designer
//                                     only, not a run-time package of applications
//   required-package count  32 bits
//   each required package   1 byte hash, the name, a zero byte
//   contained-unit count    32 bits
//   each contained unit     1 byte unit flags, 1 byte hash, the name, a zero byte
//   end                     zero bytes, fewer than four, to a multiple of four bytes
// A name's hash is PackageNameHash of it.
//
// "PACKAGEOPTIONS", the package editor's, little-endian:
//   signature               4 bytes   "KMPO"
//   layout version          16 bits   1
//   options                 16 bits   OptionDesignOnly (bit 0), OptionImplicitBuild (bit 1)
//   unit-alias count        16 bits
//   each alias              1 byte length, the alias; 1 byte length, the unit it stands for
//   description             1 byte length, the description as 8-bit text
//   nothing after it.
namespace Vcl {

inline constexpr std::uint32_t PackageModule = 0x40000000u;
inline constexpr std::uint32_t PackageDesignOnly = 0x00000002u;

inline constexpr std::uint8_t UnitMain = 0x01;      // the package's main unit
inline constexpr std::uint8_t UnitPackage = 0x02;   // a unit of the package as such
inline constexpr std::uint8_t UnitImplicit = 0x10;  // not named by the package, taken in by a unit that uses it

// The class library's run-time package, which every package of the designer requires, and
// the platform's start-up unit, which every module contains.
inline constexpr const char* RuntimePackageName = "VclRt";
inline constexpr const char* StartUnitName = "DllInit";

struct TRequiredPackage {
  std::uint8_t Hash;
  std::string Name;
};

struct TContainedUnit {
  std::uint8_t Flags;
  std::uint8_t Hash;
  std::string Name;
};

struct TPackageInfo {
  std::uint32_t Flags = 0;
  std::vector<TRequiredPackage> Requires;
  std::vector<TContainedUnit> Contains;
};

// The one-byte hash of a unit's or package's name: FNV-1a (32 bits) over the name's bytes with
// ASCII letters in upper case, as names compare without regard to case, folded to 8 bits by
// XOR of its four bytes.
std::uint8_t PackageNameHash(std::string_view name);

// "0x40000002 (package, designer only)"; "0x03 (main, package)".
std::string PackageFlagsText(std::uint32_t flags);
std::string UnitFlagsText(std::uint8_t flags);

std::vector<std::uint8_t> EncodePackageInfo(const TPackageInfo& info);
// Every count, name and hash checked against the bytes; an error names the field.
Platform::TResult<TPackageInfo> DecodePackageInfo(std::span<const std::uint8_t> bytes);

inline constexpr std::uint16_t OptionDesignOnly = 0x0001;
inline constexpr std::uint16_t OptionImplicitBuild = 0x0002;

struct TPackageOptions {
  std::uint16_t Options = 0;
  std::vector<std::pair<std::string, std::string>> UnitAliases;  // alias, unit
  std::string Description;
};

// An error when a name or the description is longer than 255 bytes.
Platform::TResult<std::vector<std::uint8_t>> EncodePackageOptions(const TPackageOptions& options);
Platform::TResult<TPackageOptions> DecodePackageOptions(std::span<const std::uint8_t> bytes);

// "DESCRIPTION": UTF-16LE with one zero character at the end. Text below U+0080 only, as the
// host shows it.
std::vector<std::uint8_t> EncodeDescription(std::string_view text);
Platform::TResult<std::string> DecodeDescription(std::span<const std::uint8_t> bytes);

}  // namespace Vcl
