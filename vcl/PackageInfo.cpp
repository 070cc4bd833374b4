// PackageInfo.cpp - writing and reading "PACKAGEINFO", "PACKAGEOPTIONS" and "DESCRIPTION".
// Every field checked.
#include "vcl/PackageInfo.h"

#include <cstdio>

namespace Vcl {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;

// Least significant byte first whatever the host's byte order: 0x00000102 becomes 02 01 00 00.
// TReader's Word32 puts the bytes together the same way round.
void Put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}
// ZeroEnded reads this back. It stops at the first zero byte and refuses an empty name, so a name
// that is to survive the round trip has at least one character and no zero inside.
void PutName(std::vector<std::uint8_t>& bytes, std::string_view name) {
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(0);
}

// `digits` is a minimum width, padded with zeros: Hex(5, 2) gives "0x05". The longest 32-bit value
// takes 11 characters with its zero byte, which fits the buffer.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Reads fields in order, each checked against what is left.
class TReader {
public:
  // Keeps a view of the bytes and the pointer to the name, not copies, so both must outlive the
  // reader.
  TReader(std::span<const std::uint8_t> bytes, const char* what) : FBytes(bytes), FWhat(what) {}

  std::size_t Offset() const { return FOffset; }
  // The offset moves only after a check that the bytes are there, so it stays at or below the size
  // and this subtraction cannot wrap.
  std::size_t Left() const { return FBytes.size() - FOffset; }

  TResult<std::uint32_t> Word32(const std::string& field) {
    if (Left() < 4) return Short(field);
    std::uint32_t value = 0;
    // Widened to 32 bits before the shift; as an int, a top byte of 0x80 or more shifted by 24
    // would not fit.
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{FBytes[FOffset + static_cast<std::size_t>(i)]} << (8 * i);
    FOffset += 4;
    return value;
  }
  TResult<std::uint16_t> Word16(const std::string& field) {
    if (Left() < 2) return Short(field);
    const auto value = static_cast<std::uint16_t>(FBytes[FOffset] | (FBytes[FOffset + 1] << 8));
    FOffset += 2;
    return value;
  }
  TResult<std::uint8_t> Byte(const std::string& field) {
    if (Left() < 1) return Short(field);
    return FBytes[FOffset++];
  }
  // A name ended by a zero byte.
  TResult<std::string> ZeroEnded(const std::string& field) {
    std::string name;
    for (std::size_t i = FOffset; i < FBytes.size(); ++i) {
      if (FBytes[i] == 0) {
        // Moves past the zero byte before the test for an empty name, so that error gives the
        // position after the zero. When no zero is found the offset stays at the name's start.
        FOffset = i + 1;
        if (name.empty()) return Error(field + " is empty");
        return name;
      }
      name.push_back(static_cast<char>(FBytes[i]));
    }
    return Error(field + " has no zero byte at its end");
  }
  // A name after its one-byte length.
  TResult<std::string> Counted(const std::string& field) {
    // The length byte is consumed first, so an error about the text gives the position after it. A
    // length of 0 is accepted and gives an empty string, unlike in ZeroEnded.
    const std::uint8_t length = KM_TRY(Byte(field + "'s length"));
    if (Left() < length) return Short(field);
    std::string text(reinterpret_cast<const char*>(FBytes.data() + FOffset), length);
    FOffset += length;
    return text;
  }

  TError Error(const std::string& message) const {
    return TError(TErrorKind::Format, std::string(FWhat) + " at byte " + std::to_string(FOffset) + ": " + message);
  }

private:
  TError Short(const std::string& field) const { return Error(field + " goes past the end"); }

  std::span<const std::uint8_t> FBytes;
  const char* FWhat;
  std::size_t FOffset = 0;
};

// Called once the name has been read, because the hash is stored before the name it belongs to.
// The position in the error is therefore the byte after the name.
Platform::TStatus CheckHash(const TReader& reader, std::uint8_t hash, const std::string& name) {
  const std::uint8_t expected = PackageNameHash(name);
  if (hash != expected)
    return reader.Error("the hash of " + name + " is " + Hex(hash, 2) + ", not " + Hex(expected, 2));
  return {};
}

}  // namespace

// 32-bit FNV-1a over the name, its four bytes then folded into one by exclusive or. The
// multiplication is meant to wrap. "a" and "A" both give 0xC40BF6CC, and C4 ^ 0B ^ F6 ^ CC is
// 0xF5; an empty name gives 0xC5.
std::uint8_t PackageNameHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    // Only a to z are raised to capitals, so names that differ just in ASCII case hash alike. The
    // cast keeps a negative char from spreading its sign over the upper bits.
    const auto byte = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    hash = (hash ^ byte) * 16777619u;
  }
  return static_cast<std::uint8_t>(hash ^ (hash >> 8) ^ (hash >> 16) ^ (hash >> 24));
}

namespace {
std::string WithParts(const std::string& number, const std::vector<const char*>& parts) {
  std::string text;
  for (const char* part : parts) text += (text.empty() ? "" : ", ") + std::string(part);
  return text.empty() ? number : number + " (" + text + ")";
}
}  // namespace

// A bit without a name here adds no word, but still shows in the hexadecimal number.
std::string PackageFlagsText(std::uint32_t flags) {
  std::vector<const char*> parts;
  if ((flags & PackageModule) != 0) parts.push_back("package");
  if ((flags & PackageDesignOnly) != 0) parts.push_back("designer only");
  return WithParts(Hex(flags, 8), parts);
}

std::string UnitFlagsText(std::uint8_t flags) {
  std::vector<const char*> parts;
  if ((flags & UnitMain) != 0) parts.push_back("main");
  if ((flags & UnitPackage) != 0) parts.push_back("package");
  if ((flags & UnitImplicit) != 0) parts.push_back("implicit");
  return WithParts(Hex(flags, 2), parts);
}

// Layout: flags, package count, a hash and name for each package, unit count, then flags, hash and
// name for each unit, padded to a multiple of four. The hashes are written as given, not computed;
// the caller fills them with PackageNameHash, or DecodePackageInfo refuses the result.
std::vector<std::uint8_t> EncodePackageInfo(const TPackageInfo& info) {
  std::vector<std::uint8_t> bytes;
  Put32(bytes, info.Flags);
  Put32(bytes, static_cast<std::uint32_t>(info.Requires.size()));
  for (const TRequiredPackage& package : info.Requires) {
    bytes.push_back(package.Hash);
    PutName(bytes, package.Name);
  }
  Put32(bytes, static_cast<std::uint32_t>(info.Contains.size()));
  for (const TContainedUnit& unit : info.Contains) {
    bytes.push_back(unit.Flags);
    bytes.push_back(unit.Hash);
    PutName(bytes, unit.Name);
  }
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

TResult<TPackageInfo> DecodePackageInfo(std::span<const std::uint8_t> bytes) {
  TReader reader(bytes, "PACKAGEINFO");
  TPackageInfo info;
  info.Flags = KM_TRY(reader.Word32("the flags"));
  const std::uint32_t required = KM_TRY(reader.Word32("the required-package count"));
  // Each entry takes at least two bytes (hash and zero byte): a count cannot promise more.
  if (required > reader.Left() / 2) return reader.Error("the required-package count " + std::to_string(required) + " is more than the bytes hold");
  for (std::uint32_t i = 0; i < required; ++i) {
    const std::string field = "required package " + std::to_string(i + 1);
    TRequiredPackage package;
    package.Hash = KM_TRY(reader.Byte(field + "'s hash"));
    package.Name = KM_TRY(reader.ZeroEnded(field + "'s name"));
    KM_TRY(CheckHash(reader, package.Hash, package.Name));
    info.Requires.push_back(std::move(package));
  }
  const std::uint32_t contained = KM_TRY(reader.Word32("the contained-unit count"));
  // A unit takes at least three bytes: flags, hash and the name's zero byte. With 7 bytes left, at
  // most 2 units pass. Dividing what is left, rather than multiplying the count, avoids overflow.
  if (contained > reader.Left() / 3) return reader.Error("the contained-unit count " + std::to_string(contained) + " is more than the bytes hold");
  for (std::uint32_t i = 0; i < contained; ++i) {
    const std::string field = "contained unit " + std::to_string(i + 1);
    TContainedUnit unit;
    unit.Flags = KM_TRY(reader.Byte(field + "'s flags"));
    unit.Hash = KM_TRY(reader.Byte(field + "'s hash"));
    unit.Name = KM_TRY(reader.ZeroEnded(field + "'s name"));
    KM_TRY(CheckHash(reader, unit.Hash, unit.Name));
    info.Contains.push_back(std::move(unit));
  }
  // The end: zero bytes up to the next multiple of four, and nothing else.
  const std::size_t end = (reader.Offset() + 3) / 4 * 4;
  // The size must match exactly, which also keeps the loop below inside the bytes. A layout that
  // stops at offset 15 needs 16 bytes; one that stops at 16 needs no padding.
  if (bytes.size() != end)
    return reader.Error("the layout ends at " + std::to_string(end) + " bytes, not " + std::to_string(bytes.size()));
  for (std::size_t i = reader.Offset(); i < end; ++i)
    if (bytes[i] != 0) return reader.Error("the end is not zero bytes");
  return info;
}

TResult<std::vector<std::uint8_t>> EncodePackageOptions(const TPackageOptions& options) {
  auto tooLong = [](std::string_view what) { return TError(TErrorKind::Limit, std::string(what) + " is longer than 255 bytes"); };
  std::vector<std::uint8_t> bytes = {'K', 'M', 'P', 'O'};
  // The layout version; DecodePackageOptions accepts no other.
  Put16(bytes, 1);
  Put16(bytes, options.Options);
  // Checked before the count is narrowed to 16 bits, where 65536 would become 0.
  if (options.UnitAliases.size() > 0xFFFF) return TError(TErrorKind::Limit, "more than 65535 unit aliases");
  Put16(bytes, static_cast<std::uint16_t>(options.UnitAliases.size()));
  for (const auto& [alias, unit] : options.UnitAliases) {
    // The alias goes first, then its unit, the order in which the decoder reads each pair.
    // Pointers spare copying the strings.
    for (const std::string* name : {&alias, &unit}) {
      // The length is stored in one byte, so 256 would be written as 0 and the text after it
      // misread as further fields.
      if (name->size() > 255) return tooLong("unit alias " + *name);
      bytes.push_back(static_cast<std::uint8_t>(name->size()));
      bytes.insert(bytes.end(), name->begin(), name->end());
    }
  }
  if (options.Description.size() > 255) return tooLong("the description");
  bytes.push_back(static_cast<std::uint8_t>(options.Description.size()));
  bytes.insert(bytes.end(), options.Description.begin(), options.Description.end());
  return bytes;
}

TResult<TPackageOptions> DecodePackageOptions(std::span<const std::uint8_t> bytes) {
  TReader reader(bytes, "PACKAGEOPTIONS");
  // Looks at the bytes directly, size first, so a wrong signature is reported at byte 0, before
  // the reader has moved.
  if (bytes.size() < 4 || bytes[0] != 'K' || bytes[1] != 'M' || bytes[2] != 'P' || bytes[3] != 'O')
    return reader.Error("no signature \"KMPO\"");
  // Steps over the four signature bytes just compared; the value is not used.
  KM_TRY(reader.Word32("the signature"));
  const std::uint16_t version = KM_TRY(reader.Word16("the layout version"));
  if (version != 1) return reader.Error("layout version " + std::to_string(version) + ", not 1");
  TPackageOptions options;
  options.Options = KM_TRY(reader.Word16("the options"));
  const std::uint16_t aliases = KM_TRY(reader.Word16("the unit-alias count"));
  // The count needs no check against the bytes left: each pass consumes at least two length bytes,
  // and the first read past the end stops the loop with an error.
  for (std::uint16_t i = 0; i < aliases; ++i) {
    const std::string field = "unit alias " + std::to_string(i + 1);
    std::string alias = KM_TRY(reader.Counted(field));
    std::string unit = KM_TRY(reader.Counted(field + "'s unit"));
    options.UnitAliases.emplace_back(std::move(alias), std::move(unit));
  }
  options.Description = KM_TRY(reader.Counted("the description"));
  // Unlike PACKAGEINFO, this layout has no padding, so it must end with the description.
  if (reader.Left() != 0) return reader.Error(std::to_string(reader.Left()) + " bytes after the description");
  return options;
}

// Widens each byte to a little-endian UTF-16 unit and adds a zero character: "Hi" becomes 48 00 69
// 00 00 00. The text must be ASCII without zero characters for DecodeDescription to accept it.
std::vector<std::uint8_t> EncodeDescription(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Accepts just what EncodeDescription makes of ASCII text. The two bytes 00 00 give an empty
// string, while no bytes at all is an error, since the zero character is required.
TResult<std::string> DecodeDescription(std::span<const std::uint8_t> bytes) {
  auto error = [](const std::string& message) { return TError(TErrorKind::Format, "DESCRIPTION: " + message); };
  if (bytes.size() % 2 != 0) return error("an odd number of bytes, not UTF-16");
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) {
      // The zero character must be the last unit; i + 2 is the position just after it.
      if (i + 2 != bytes.size()) return error("characters after the zero character");
      return text;
    }
    // Below 0x80 a UTF-16 unit and its ASCII char have the same value, so the narrowing below
    // loses nothing.
    if (unit >= 0x80) return error("character " + Hex(unit, 4) + " is not one the host shows");
    text.push_back(static_cast<char>(unit));
  }
  return error("no zero character at the end");
}

}  // namespace Vcl
