// FormBinary.cpp - the binary form format (signature TPF0).
// Its reader, which hands each object and property line to a sink, and its writer.
#include "vcl/form/FormText.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/Utf8.h"
#include "vcl/TypInfo.h"

/* The binary format, all numbers little-endian:
 *
 *   form       = "TPF0" object
 *   object     = [prefix] class-name object-name { property } 0 { object } 0
 *   prefix     = byte $F0 + flags (1 inherited, 2 has an order index, 4 inline), then the index
 *                as an integer value when flag 2 is set
 *   property   = name value          (the name a short string, "AnalogOut.Output01" for a path)
 *   short      = length byte, then that many bytes
 *   value      = type byte, then:
 *      1 list          values, then 0
 *      2 / 3 / 4 / 19  integer of 1, 2, 4 or 8 bytes, signed
 *      5 extended      10 bytes: 64-bit significand with its leading bit, 15-bit exponent, sign
 *      6 string        short
 *      7 identifier    short
 *      8 / 9           False / True
 *      10 binary       4-byte length, bytes
 *      11 set          shorts, then an empty one
 *      12 long string  4-byte length, bytes
 *      13              nil
 *      14 collection   items, then 0; an item is [integer value] 1 { property } 0
 *      15 single       4-byte IEEE float
 *      16 currency     8-byte integer, ten-thousandths
 *      17 date         8-byte double, days
 *      18 wide string  4-byte length in UTF-16 units, UTF-16LE
 *      20 UTF-8 string 4-byte length, bytes
 *      21 double       8-byte double
 *
 * Read values become the text format's: integers in decimal, numbers as FormatDouble writes
 * them with the suffix of their kind (s, c, d), wide strings as UTF-8. A sink that takes numbers
 * is handed the extended, single, double and date values as the number itself instead.
 */
namespace Vcl::FormText {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

// The type bytes are part of the stored format, so a number here can't change without making
// existing forms unreadable. Zero is no value type: it closes lists, collections, property runs
// and object runs, which is why a reader can peek at one byte to tell another element from the
// end. The writer below emits neither vaWString nor vaDouble; those two are read and go out again
// as vaUTF8String and vaExtended.
enum TValueType : std::uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// Bits of the low half of an object's prefix byte, whose high half is $F. An inherited object with
// an order index has 1 + 2, so its prefix is $F3.
constexpr std::uint8_t FlagInherited = 1;
constexpr std::uint8_t FlagChildPos = 2;
constexpr std::uint8_t FlagInline = 4;

// The underscore counts as a letter, so it may open a name. Bytes from $80 up are neither letters
// nor digits, which keeps names pure ASCII.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A name the text format can hold: an identifier other than its words.
bool IsName(std::string_view name) {
  if (name.empty() || !IsLetter(name[0])) return false;
  for (const char c : name)
    if (!IsLetter(c) && !IsDigit(c)) return false;
  // The words have three, six or nine letters: most names are none of them.
  switch (name.size()) {
    // A word of the text format would be taken for syntax if a name were spelled like it, in any
    // case: "End" is refused as well as "end".
    case 3: return !SameName(name, "end");
    case 6: return !SameName(name, "object") && !SameName(name, "inline");
    case 9: return !SameName(name, "inherited");
    default: return true;
  }
}

bool IsDottedName(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    // Each part between dots must be a name by itself, so "A..B", ".A" and "A." fail on their
    // empty part. With no further dot, the rest of the text is the last part.
    const std::size_t dot = text.find('.', start);
    if (!IsName(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::uint64_t DoubleBits(double value) {
  std::uint64_t bits = 0;
  // Copying the bytes is the defined way to see a double's bits; reading it through a pointer of
  // another type would break the aliasing rules.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double BitsDouble(std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A double as the 10 bytes of an extended: exact, since an extended holds every double.
void PutExtended(std::string& out, double value) {
  const std::uint64_t bits = DoubleBits(value);
  const std::uint16_t sign = (bits >> 63) != 0 ? 0x8000 : 0;
  // A double has 1 sign bit, 11 exponent bits biased by 1023 and 52 fraction bits with an implied
  // leading 1. An extended biases by 16383 and stores that leading 1, so the fraction moves up 11
  // bits to sit right below bit 63.
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint64_t significand = 0;
  int extendedExponent = 0;
  // Infinity and NaN keep their fraction bits and take the extended's own highest exponent.
  if (exponent == 0x7FF) {
    extendedExponent = 0x7FFF;
    significand = (std::uint64_t{1} << 63) | (fraction << 11);
  } else if (exponent == 0) {
    // A subnormal double has no implied 1, but an extended can hold it as a normal number: its
    // highest set bit moves to bit 63. For the smallest double, fraction 1, top ends at 0 and the
    // exponent becomes 0 - 1074 + 16383 = 15309. A zero leaves significand and exponent at 0, and
    // its sign is still written.
    if (fraction != 0) {
      int top = 51;
      while (((fraction >> top) & 1) == 0) --top;
      significand = fraction << (63 - top);
      extendedExponent = top - 1074 + 16383;
    }
  } else {
    significand = (std::uint64_t{1} << 63) | (fraction << 11);
    // For 1.0 the exponent is 1023 - 1023 + 16383 = $3FFF and the significand is just bit 63, so
    // the bytes are seven zeros, $80, $FF, $3F.
    extendedExponent = exponent - 1023 + 16383;
  }
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((significand >> (8 * i)) & 0xFF));
  const auto top = static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(extendedExponent));
  out.push_back(static_cast<char>(top & 0xFF));
  out.push_back(static_cast<char>(top >> 8));
}

// `value` shifted right by `drop` bits, rounded to the nearest, ties to even.
std::uint64_t RoundShift(std::uint64_t value, int drop) {
  if (drop <= 0) return value;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so those drops are answered apart.
  // Beyond 64 the value is less than half a unit and rounds to 0; at 64 exactly, half a unit is
  // 2^63, and a tie goes to the even 0.
  if (drop > 64) return 0;
  if (drop == 64) return value > (std::uint64_t{1} << 63) ? 1 : 0;
  const std::uint64_t kept = value >> drop;
  const std::uint64_t rest = value & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  // With drop 1, 3 (binary 11) is a tie with an odd kept part 1 and becomes 2, while 5 (binary
  // 101) is a tie with an even kept part 2 and stays 2. The result can be one bit longer than the
  // kept part, which GetExtended has to handle.
  return rest > half || (rest == half && (kept & 1) != 0) ? kept + 1 : kept;
}

// The double nearest an extended's 10 bytes; false when it is too large for one.
bool GetExtended(const unsigned char* bytes, double& value) {
  std::uint64_t significand = 0;
  // The significand is little-endian, so its bytes are gathered from the last to the first.
  for (int i = 7; i >= 0; --i) significand = (significand << 8) | bytes[i];
  const unsigned top = static_cast<unsigned>(bytes[8]) | (static_cast<unsigned>(bytes[9]) << 8);
  const std::uint64_t sign = (top & 0x8000) != 0 ? std::uint64_t{1} << 63 : 0;
  int exponent = static_cast<int>(top & 0x7FFF);
  if (exponent == 0x7FFF) {
    // The shift drops the stored leading bit. If nothing else is set the value is an infinity with
    // its sign; any other significand gives a quiet NaN, whose sign and payload are not kept.
    value = (significand << 1) == 0 ? BitsDouble(sign | (std::uint64_t{0x7FF} << 52))
                                    : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // A zero significand must leave here, whatever its exponent, since the loop below would never
  // find a leading bit. The sign is kept, so -0.0 stays -0.0.
  if (significand == 0) {
    value = BitsDouble(sign);
    return true;
  }
  // value = significand * 2^(power); with the leading bit at 63, 2^(power + 63) is its scale.
  int power = (exponent == 0 ? 1 : exponent) - 16383 - 63;
  // Numbers stored without their leading bit are brought to the form the rest expects. Each shift
  // doubles the significand and lowers the power by one, so the value is unchanged.
  while ((significand >> 63) == 0) {
    significand <<= 1;
    --power;
  }
  const int scale = power + 63;  // the power of two of the leading bit
  // The largest double lies below 2^1024, so a leading bit above 2^1023 can't fit. For 1.0, power
  // is 16383 - 16383 - 63 = -63 and scale is 0.
  if (scale > 1023) return false;
  // A normal double keeps 53 bits; below 2^-1022, fewer.
  const int drop = scale >= -1022 ? 11 : 11 + (-1022 - scale);
  // A normal result drops 64 - 53 = 11 bits. At scale -1074, the smallest subnormal, drop is 11 +
  // 52 = 63, and a significand of 2^63 gives 1, the lowest bit of a double.
  std::uint64_t kept = RoundShift(significand, drop);
  if (scale >= -1022) {
    int biased = scale + 1023;
    // Rounding up a significand of all ones gives 2^53, one bit too many. Halving it and raising
    // the exponent keeps the value.
    if (kept >> 53) {
      kept >>= 1;
      ++biased;
    }
    // The carry above may have pushed the exponent to the one that marks infinity, so the range is
    // checked again after rounding.
    if (biased >= 0x7FF) return false;
    value = BitsDouble(sign | (static_cast<std::uint64_t>(biased) << 52) | (kept & ((std::uint64_t{1} << 52) - 1)));
  } else {
    // A subnormal; rounding up to 2^52 makes the smallest normal double, as the bits say.
    value = BitsDouble(sign | kept);
  }
  return true;
}

// Whether `text` is UTF-8 with at least one character outside ASCII.
bool IsWideUtf8(std::string_view text) {
  bool wide = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    // Any byte from $80 up makes the text wide, provided the rest proves to be valid. Pure ASCII
    // therefore returns false, just as malformed text does, and the writer stores both as plain
    // bytes.
    wide = true;
    int more = 0;
    std::uint32_t code = 0;
    if ((byte & 0xE0) == 0xC0) {
      more = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      more = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      more = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    // The index i + more is that of the character's last byte, so a sequence cut off by the end of
    // the text is refused before its bytes are read.
    if (i + static_cast<std::size_t>(more) >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code that needs this many bytes. Longer spellings are refused: $C0 $80 decodes
    // to 0, below $80. Surrogates and codes above $10FFFF are refused too.
    const std::uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  return wide;
}

// Ten-thousandths as an exact decimal: 12345 -> "1.2345", -50000 -> "-5.0".
std::string CurrencyText(std::int64_t value) {
  // The magnitude is taken as -(value + 1) + 1 because negating the smallest 64-bit integer
  // directly would overflow.
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  std::string fraction = std::to_string(magnitude % 10000);
  // The leading zeros matter: 50 leaves "50", padded to "0050", then trimmed at the end to "005",
  // which gives "0.005". One digit is kept after the point even when it is zero.
  fraction.insert(0, 4 - fraction.size(), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

// Walks the bytes once with FOffset as its only position, each method taking its piece and leaving
// the offset just behind it. FOffset never passes the end of FBytes, and the length checks rely on
// that. The bytes and the file name are views, so both must outlive the reader. A reader serves
// one call of Form or RootHeader.
class TBinaryReader {
public:
  TBinaryReader(std::string_view bytes, std::string_view fileName, const TLimits& limits)
      : FBytes(bytes), FFileName(fileName), FLimits(limits) {}

  // Whether the sink takes numbers is asked once, before any value is read. Objects and properties
  // reach the sink as they are read, so it may have received part of a form when an error comes
  // back, including the one for bytes left over at the end.
  TStatus Form(TFormSink& sink) {
    FNumbers = sink.TakesNumbers();
    KM_TRY(Signature());
    KM_TRY(Object(sink, 1));
    if (FOffset != FBytes.size()) return Error(FOffset, "bytes follow the form's end");
    return {};
  }

  // Stops after the root's header, so damage in the properties or child objects goes unnoticed
  // here.
  TResult<TObjectHeader> RootHeader() {
    KM_TRY(Signature());
    return Header();
  }

private:
  // The binary form has no lines or columns, so a place carries zeros for them and the byte
  // offset.
  TError Error(std::size_t offset, std::string message) const {
    return ErrorAt(TErrorKind::Format, FFileName, TPlace{0, 0, offset}, std::move(message));
  }
  TPlace Here() const { return TPlace{0, 0, FOffset}; }

  TStatus Signature() {
    if (!IsBinary(FBytes)) return Error(0, "the binary form's signature TPF0 is missing");
    FOffset = 4;
    return {};
  }

  TResult<std::string_view> Take(std::size_t count, std::string_view what) {
    // Compared with what is left rather than as FOffset + count, which could wrap around for a
    // huge length read from the form.
    if (count > FBytes.size() - FOffset)
      return Error(FOffset, "the form ends within " + std::string(what) + " (" + std::to_string(count) + " bytes, " +
                                std::to_string(FBytes.size() - FOffset) + " left)");
    const std::string_view taken = FBytes.substr(FOffset, count);
    FOffset += count;
    return taken;
  }

  TResult<std::uint64_t> Unsigned(std::size_t count, std::string_view what) {
    const std::string_view bytes = KM_TRY(Take(count, what));
    std::uint64_t value = 0;
    // Runs from the last byte to the first because the first is the lowest. At most 8 bytes fit in
    // the result.
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
  }

  TResult<std::uint8_t> Byte(std::string_view what) {
    return static_cast<std::uint8_t>(KM_TRY(Unsigned(1, what)));
  }

  // Looks without moving. A caller that finds the closing zero steps over it with its own
  // ++FOffset; otherwise the byte is left to be read as the length or type that opens the next
  // element.
  TResult<std::uint8_t> PeekByte(std::string_view what) const {
    if (FOffset >= FBytes.size()) return Error(FOffset, "the form ends where " + std::string(what) + " was expected");
    return static_cast<std::uint8_t>(FBytes[FOffset]);
  }

  // The bytes of a short string, within the form's.
  TResult<std::string_view> Short(std::string_view what) {
    const std::size_t length = KM_TRY(Byte(what));
    return KM_TRY(Take(length, what));
  }

  // A name the text format can hold (with "."s when `dotted`).
  TResult<std::string_view> Name(std::string_view what, bool dotted, bool mayBeEmpty = false) {
    // The place is remembered before the length byte is read, so an error points at the start of
    // the name and not behind it.
    const std::size_t at = FOffset;
    const std::string_view name = KM_TRY(Short(what));
    // An empty name is accepted where the caller asks for it: for an object without a name, and
    // for the empty string that closes a set.
    if (mayBeEmpty && name.empty()) return name;
    if (!(dotted ? IsDottedName(name) : IsName(name)))
      return Error(at, std::string(what) + " \"" + Quote(name) + "\" is not a name: a letter or \"_\", then letters, digits and \"_\"");
    return name;
  }

  TResult<std::int64_t> SignedOf(std::size_t count, std::string_view what) {
    const std::uint64_t raw = KM_TRY(Unsigned(count, what));
    const std::uint64_t signBit = std::uint64_t{1} << (8 * count - 1);
    // With the sign bit clear the raw bits are the value. One byte $FE has it set: 256 - 254 is 2,
    // so the result is -2.
    if ((raw & signBit) == 0) return static_cast<std::int64_t>(raw);
    // Two's complement, without overflow: -(2^(8n) - raw).
    const std::uint64_t magnitude = count == 8 ? ~raw + 1 : (signBit << 1) - raw;
    // The magnitude 2^63 has no positive 64-bit counterpart, so the smallest value is returned
    // directly.
    if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }

  // An integer value of one of the integer types, as an index.
  TResult<long long> Index(std::string_view what) {
    const std::size_t at = FOffset;
    const std::uint8_t type = KM_TRY(Byte(what));
    std::int64_t index = 0;
    // The 8-byte integer type is not accepted for an index, so the largest one is 2147483647, the
    // same limit the writer puts on an object's index.
    switch (type) {
      case vaInt8: index = KM_TRY(SignedOf(1, what)); break;
      case vaInt16: index = KM_TRY(SignedOf(2, what)); break;
      case vaInt32: index = KM_TRY(SignedOf(4, what)); break;
      default: return Error(at, "expected an integer for " + std::string(what) + ", found value type " + std::to_string(type));
    }
    if (index < 0) return Error(at, std::string(what) + " is negative (" + std::to_string(index) + ")");
    return static_cast<long long>(index);
  }

  TResult<TObjectHeader> Header() {
    TObjectHeader header;
    header.Place = Here();
    const std::uint8_t first = KM_TRY(PeekByte("an object"));
    // A prefix is told from the length byte of the class name by its high half being $F. Without
    // one, the object is a plain one with no index.
    if ((first & 0xF0) == 0xF0) {
      ++FOffset;
      const std::uint8_t flags = first & 0x0F;
      if ((flags & ~(FlagInherited | FlagChildPos | FlagInline)) != 0)
        return Error(header.Place.Offset, "unknown object flags " + std::to_string(flags));
      // Inline wins when both flags are set, so a header with inline and inherited together is
      // handed on as inline.
      header.Kind = (flags & FlagInline) != 0      ? TObjectKind::Inline
                    : (flags & FlagInherited) != 0 ? TObjectKind::Inherited
                                                   : TObjectKind::Object;
      if ((flags & FlagChildPos) != 0) {
        header.HasIndex = true;
        header.Index = KM_TRY(Index("the object's order index"));
      }
    }
    header.ClassPlace = Here();
    header.ClassName.assign(KM_TRY(Name("the class name", false)));
    header.NamePlace = Here();
    header.Name.assign(KM_TRY(Name("the object's name", false, true)));
    return header;
  }

  // The sink sees BeginObject, the object's properties, its child objects in full, then EndObject.
  // The root has depth 1.
  TStatus Object(TFormSink& sink, int depth) {
    const TObjectHeader header = KM_TRY(Header());
    KM_TRY(sink.BeginObject(header));
    // One line is refilled for every property of the object, so its contents don't last beyond the
    // sink's call.
    TPropertyLine line;
    while (KM_TRY(PeekByte("a property or the end of the properties")) != 0) {
      KM_TRY(Property(line, depth));
      KM_TRY(sink.Property(line));
    }
    ++FOffset;
    while (KM_TRY(PeekByte("an object or the end of the objects")) != 0) {
      // Checked before going down, so input can't drive the recursion deeper than the limit. With
      // a MaxDepth of 2, the root's children are read and a grandchild is refused.
      if (depth >= FLimits.MaxDepth)
        return ErrorAt(TErrorKind::Limit, FFileName, Here(),
                       "objects nest more than " + std::to_string(FLimits.MaxDepth) + " deep");
      KM_TRY(Object(sink, depth + 1));
    }
    ++FOffset;
    return sink.EndObject();
  }

  // The line's strings keep their room from one line to the next.
  TStatus Property(TPropertyLine& line, int depth) {
    const TPlace place = Here();
    const std::string_view name = KM_TRY(Name("the property's name", true));
    std::size_t start = 0;
    std::size_t parts = 0;
    for (;;) {
      const std::size_t dot = name.find('.', start);
      const std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // Parts left by the previous property are overwritten in place, and new ones are appended
      // when this path is longer. Every part gets the place of the whole name, since the form
      // stores the path as one string.
      if (parts < line.Path.size()) {
        line.Path[parts].assign(part);
        line.PathPlaces[parts] = TPlace{0, 0, place.Offset};
      } else {
        line.Path.emplace_back(part);
        line.PathPlaces.push_back(TPlace{0, 0, place.Offset});
      }
      ++parts;
      if (static_cast<int>(parts) > FLimits.MaxDepth)
        return ErrorAt(TErrorKind::Limit, FFileName, place,
                       "a property's path has more than " + std::to_string(FLimits.MaxDepth) + " parts");
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Cuts off what an earlier, longer path left behind: after "AnalogOut.Output01", the name
    // "Font" must leave one part, not two.
    line.Path.resize(parts);
    line.PathPlaces.resize(parts);
    line.Value.Clear();
    return Value(line.Value, depth);
  }

  TStatus Value(TValue& value, int depth) {
    // Values count on from the depth of their object, so nesting of objects, lists and collections
    // shares one limit. A list in an object of depth 3 is at depth 3, and its elements are at 4.
    if (depth > FLimits.MaxDepth)
      return ErrorAt(TErrorKind::Limit, FFileName, Here(), "values nest more than " + std::to_string(FLimits.MaxDepth) + " deep");
    value.Place = Here();
    const std::uint8_t type = KM_TRY(Byte("a value"));
    const auto integer = [&](std::size_t count) -> TStatus {
      value.Kind = TValueKind::Integer;
      value.Text = std::to_string(KM_TRY(SignedOf(count, "an integer")));
      return {};
    };
    // Shared by the extended, single, double and date types. Currency doesn't come through here:
    // it is kept as exact decimal text even for a sink that takes numbers.
    const auto number = [&](double held, char suffix) {
      value.Kind = TValueKind::Float;
      value.Suffix = suffix;
      // A NaN goes as its text, which reads as the one NaN the text format knows.
      if (FNumbers && !std::isnan(held)) {
        value.HasNumber = true;
        value.Number = held;
        value.Text.clear();
      } else {
        value.Text = FormatDouble(held);
      }
    };
    const auto length = [&](std::string_view what) -> TResult<std::size_t> {
      return static_cast<std::size_t>(KM_TRY(Unsigned(4, what)));
    };
    switch (type) {
      case vaList:
        value.Kind = TValueKind::List;
        // Peeking is enough to find the end because no value has type 0. The new element's
        // reference stays good during the recursion, which adds to that element's own lists and
        // not to this one.
        while (KM_TRY(PeekByte("a value or the end of the list")) != vaNull)
          KM_TRY(Value(value.Items.emplace_back(), depth + 1));
        ++FOffset;
        return {};
      case vaInt8: return integer(1);
      case vaInt16: return integer(2);
      case vaInt32: return integer(4);
      case vaInt64: return integer(8);
      case vaExtended: {
        const std::string_view bytes = KM_TRY(Take(10, "an extended number"));
        double held = 0;
        if (!GetExtended(reinterpret_cast<const unsigned char*>(bytes.data()), held))
          return Error(value.Place.Offset, "the extended number is out of the range of a double");
        number(held, '\0');
        return {};
      }
      case vaSingle: {
        const auto bits = static_cast<std::uint32_t>(KM_TRY(Unsigned(4, "a single number")));
        float held = 0;
        std::memcpy(&held, &bits, sizeof held);
        // Every single is exactly a double, so widening loses nothing. The suffix lets the writer
        // choose the 4-byte type again.
        number(static_cast<double>(held), 's');
        return {};
      }
      case vaDouble:
      case vaDate: number(BitsDouble(KM_TRY(Unsigned(8, "a double number"))), type == vaDate ? 'd' : '\0'); return {};
      case vaCurrency:
        value.Kind = TValueKind::Float;
        value.Text = CurrencyText(KM_TRY(SignedOf(8, "a currency number")));
        value.Suffix = 'c';
        return {};
      case vaString:
        value.Kind = TValueKind::String;
        value.Text.assign(KM_TRY(Short("a string")));
        return {};
      case vaLString:
      case vaUTF8String: {
        const std::size_t count = KM_TRY(length("a string's length"));
        value.Kind = TValueKind::String;
        value.Text = std::string(KM_TRY(Take(count, "a string")));
        return {};
      }
      case vaWString: {
        const std::size_t units = KM_TRY(length("a wide string's length"));
        // Dividing what is left avoids doubling a length from the form, which could overflow a
        // 32-bit size. It also means the loop below can't run beyond the bytes present.
        if (units > (FBytes.size() - FOffset) / 2)
          return Error(FOffset, "the form ends within a wide string (" + std::to_string(units) + " characters)");
        const std::string_view bytes = KM_TRY(Take(units * 2, "a wide string"));
        value.Kind = TValueKind::String;
        for (std::size_t i = 0; i < units; ++i) {
          std::uint32_t code = static_cast<unsigned char>(bytes[2 * i]) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
          // A high surrogate joins the low one after it: $D83D and $DE00 give $10000 + ($3D << 10)
          // + $200 = $1F600. The extra ++i skips the second unit. A surrogate that finds no
          // partner falls through to the error below.
          if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = static_cast<unsigned char>(bytes[2 * i + 2]) |
                                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 3])) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
              ++i;
            }
          }
          if (code >= 0xD800 && code <= 0xDFFF)
            return Error(value.Place.Offset, "the wide string holds an unpaired surrogate");
          // This case appends to the text where the others assign it, so it depends on the value
          // being empty on entry. Property clears its line's value first, and list elements are
          // newly made.
          Platform::AppendUtf8(value.Text, code);
        }
        return {};
      }
      case vaIdent:
        value.Kind = TValueKind::Identifier;
        value.Text.assign(KM_TRY(Name("an identifier", true)));
        return {};
      case vaFalse:
      case vaTrue:
      case vaNil:
        value.Kind = TValueKind::Identifier;
        // These type bytes become plain identifiers, the same as if the words had been stored. The
        // writer turns the words back into the single bytes.
        value.Text = type == vaFalse ? "False" : type == vaTrue ? "True" : "nil";
        return {};
      case vaBinary: {
        const std::size_t count = KM_TRY(length("binary data's length"));
        value.Kind = TValueKind::Binary;
        value.Text = std::string(KM_TRY(Take(count, "binary data")));
        return {};
      }
      case vaSet:
        value.Kind = TValueKind::Set;
        for (;;) {
          const TPlace at = Here();
          const std::string_view element = KM_TRY(Name("a set's element", false, true));
          // The empty name is the set's closing mark and has already been consumed, so there is no
          // zero left to step over as in a list.
          if (element.empty()) return {};
          TValue& item = value.Items.emplace_back();
          item.Text.assign(element);
          item.Place = at;
        }
      case vaCollection:
        value.Kind = TValueKind::Collection;
        while (KM_TRY(PeekByte("an item or the end of the collection")) != vaNull) {
          TCollectionItem& item = value.Entries.emplace_back();
          item.Place = Here();
          // An item opens either with its start mark 1 or with an integer index ahead of it.
          // Anything else goes to Index, which reports the type it found.
          if (KM_TRY(PeekByte("an item")) != vaList) {
            item.HasIndex = true;
            item.Index = KM_TRY(Index("the item's index"));
          }
          const std::size_t at = FOffset;
          if (KM_TRY(Byte("an item")) != vaList) return Error(at, "expected the start of an item (value type 1)");
          while (KM_TRY(PeekByte("a property or the end of the item")) != vaNull)
            KM_TRY(Property(item.Properties.emplace_back(), depth + 1));
          ++FOffset;
        }
        ++FOffset;
        return {};
      default: return Error(value.Place.Offset, "unknown value type " + std::to_string(type));
    }
  }

  std::string_view FBytes;
  std::string_view FFileName;
  TLimits FLimits;
  std::size_t FOffset = 0;
  bool FNumbers = false;  // whether the sink takes a double's number without its text
};

// Picks the shortest signed type that holds the value. 200 doesn't fit a signed byte, so it goes
// out as type 3 with bytes $C8 $00; -2 goes out as type 2 with $FE. The low bytes of the two's
// complement are enough, as the reader extends the sign.
void PutInteger(std::string& out, long long value) {
  const auto put = [&out](std::uint8_t type, std::uint64_t bits, int count) {
    out.push_back(static_cast<char>(type));
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  };
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -128 && value <= 127)
    put(vaInt8, bits, 1);
  else if (value >= -32768 && value <= 32767)
    put(vaInt16, bits, 2);
  else if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
    put(vaInt32, bits, 4);
  else
    put(vaInt64, bits, 8);
}

// A currency written as plain decimal digits with at most four after the point, in
// ten-thousandths exactly; false for any other spelling (which goes through a double).
bool ExactCurrency(std::string_view text, std::int64_t& scaled) {
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::uint64_t magnitude = 0;
  // Minus 1 means no point has been seen; from then on it counts the digits after the point. A
  // second point isn't matched here and fails the digit test below.
  int fractionDigits = -1;
  bool digits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && fractionDigits < 0) {
      fractionDigits = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    // A fifth digit is refused even if it is zero, so "1.50000" takes the way through a double.
    if (fractionDigits >= 0 && ++fractionDigits > 4) return false;
    // Leaves room for the multiplication by ten and any digit added to it, so the magnitude can't
    // wrap around.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  if (!digits) return false;
  // Scales by the decimals that weren't written: "1.5" has magnitude 15 and one decimal, so three
  // more tens give 15000.
  for (int k = fractionDigits < 0 ? 0 : fractionDigits; k < 4; ++k) {
    if (magnitude > std::numeric_limits<std::uint64_t>::max() / 10) return false;
    magnitude *= 10;
  }
  // A negative number may reach one further than a positive one. The result is formed as
  // -(magnitude - 1) - 1, so that 2^63 becomes the smallest integer without overflow.
  const std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > most) return false;
  scaled = negative ? (magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Longer than a 4-byte length holds (never on a 32-bit target).
bool TooLong(std::size_t size) { return size / 2 > 0x7FFFFFFFu; }

void PutFixed(std::string& out, std::uint64_t bits, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

}  // namespace

TStatus ReadBinary(std::string_view bytes, std::string_view fileName, TFormSink& sink, const TLimits& limits) {
  return TBinaryReader(bytes, fileName, limits).Form(sink);
}

TResult<TObjectHeader> ReadBinaryRootHeader(std::string_view bytes, std::string_view fileName) {
  return TBinaryReader(bytes, fileName, TLimits{}).RootHeader();
}

TStatus TBinaryWriter::Passed(TStatus written) {
  // A failure to write an element is returned as it is, without calling Spill. Otherwise the
  // answer is FPassed as it stands after Spill. BeginObject, Property and EndObject test FPassed
  // first, so once it holds a failure they write nothing more and repeat it.
  if (!written) return written;
  Spill();
  return FPassed;
}

// Long bytes are passed on in pieces as they are written.
void TBinaryWriter::Bytes(std::string_view bytes) {
  // The last piece, up to PieceBytes long, stays in FOut for the caller's Passed. Nothing is
  // returned here: a failure kept in FPassed shows when the enclosing Property ends.
  while (bytes.size() > PieceBytes) {
    FOut.append(bytes.data(), PieceBytes);
    bytes.remove_prefix(PieceBytes);
    Spill();
  }
  FOut.append(bytes);
}

TStatus TBinaryWriter::ShortString(std::string_view text, std::string_view what) {
  // The length is a single byte, so a longer text can't be stored and is refused before anything
  // of it is written.
  if (text.size() > 255)
    return TError(TErrorKind::Limit, std::string(what) + " \"" + Quote(text) + "\" is longer than the binary form's 255 bytes");
  FOut.push_back(static_cast<char>(text.size()));
  FOut.append(text);
  return {};
}

void TBinaryWriter::CloseProperties() {
  // FPropertiesOpen has one entry for each object begun and not ended, true until the zero behind
  // its properties is written. Clearing the entry keeps a second child or EndObject from writing
  // that zero again.
  if (!FPropertiesOpen.empty() && FPropertiesOpen.back()) {
    FOut.push_back(static_cast<char>(vaNull));
    FPropertiesOpen.back() = false;
  }
}

TStatus TBinaryWriter::BeginObject(const TObjectHeader& header) {
  if (!FPassed) return FPassed;
  // No open object means this one is the root, so the signature goes ahead of it. For a child,
  // CloseProperties ends the parent's properties, and so all of an object's properties must be
  // written before its first child.
  if (FPropertiesOpen.empty()) FOut += "TPF0";
  CloseProperties();
  std::uint8_t flags = 0;
  if (header.Kind == TObjectKind::Inherited) flags |= FlagInherited;
  if (header.Kind == TObjectKind::Inline) flags |= FlagInline;
  if (header.HasIndex) flags |= FlagChildPos;
  if (flags != 0) {
    FOut.push_back(static_cast<char>(0xF0 | flags));
    if (header.HasIndex) {
      // The reader takes an index of at most 4 bytes that isn't negative, so anything outside that
      // range is refused here.
      if (header.Index < 0 || header.Index > std::numeric_limits<std::int32_t>::max())
        return TError(TErrorKind::Invalid, "an order index is 0 to 2147483647");
      PutInteger(FOut, header.Index);
    }
  }
  KM_TRY(ShortString(header.ClassName, "the class name"));
  KM_TRY(ShortString(header.Name, "the object's name"));
  FPropertiesOpen.push_back(true);
  return Passed({});
}

TStatus TBinaryWriter::Property(const TPropertyLine& line) {
  if (!FPassed) return FPassed;
  std::string name;
  for (std::size_t i = 0; i < line.Path.size(); ++i) {
    if (i > 0) name += '.';
    name += line.Path[i];
  }
  KM_TRY(ShortString(name, "the property's name"));
  return Passed(Value(line.Value));
}

TStatus TBinaryWriter::EndObject() {
  if (!FPassed) return FPassed;
  // An object without children still has its property run open, so it gets two zeros: one for the
  // properties and one for the child objects. With children, the first was written when the first
  // child began.
  CloseProperties();
  FOut.push_back(static_cast<char>(vaNull));
  // Needs an object still open: each EndObject must answer one BeginObject, or there is no entry
  // to take away.
  FPropertiesOpen.pop_back();
  return Passed({});
}

TStatus TBinaryWriter::Value(const TValue& value) {
  switch (value.Kind) {
    case TValueKind::Identifier:
      // The words are compared without regard to case, so "TRUE" is stored as the byte 9 too and
      // reads back as "True".
      if (SameName(value.Text, "True")) {
        FOut.push_back(static_cast<char>(vaTrue));
      } else if (SameName(value.Text, "False")) {
        FOut.push_back(static_cast<char>(vaFalse));
      } else if (SameName(value.Text, "nil")) {
        FOut.push_back(static_cast<char>(vaNil));
      } else {
        FOut.push_back(static_cast<char>(vaIdent));
        KM_TRY(ShortString(value.Text, "the identifier"));
      }
      return {};
    case TValueKind::Integer: {
      const long long held = KM_TRY(ParseInteger(value.Text));
      PutInteger(FOut, held);
      return {};
    }
    case TValueKind::Float: {
      // The text must parse as a number for every suffix, currency included, before any byte of
      // the value is written.
      const double held = KM_TRY(ParseDouble(value.Text));
      switch (value.Suffix) {
        case 's': {
          // Outside a single's range it is infinite, as the conversion makes it.
          const float single = std::isfinite(held) && std::fabs(held) > std::numeric_limits<float>::max()
                                   ? static_cast<float>(std::copysign(std::numeric_limits<double>::infinity(), held))
                                   : static_cast<float>(held);
          std::uint32_t bits = 0;
          std::memcpy(&bits, &single, sizeof bits);
          FOut.push_back(static_cast<char>(vaSingle));
          PutFixed(FOut, bits, 4);
          return {};
        }
        case 'c': {
          std::int64_t scaled = 0;
          // Plain decimals keep all their digits this way, where a double would lose some beyond
          // 2^53 ten-thousandths. Other spellings are rounded: "1.23456" becomes 12345.6 and then
          // 12346.
          if (!ExactCurrency(value.Text, scaled)) {
            const double rounded = std::nearbyint(held * 10000.0);
            // Written as a negated test so that a NaN, for which both comparisons are false, is
            // refused too. The upper bound is 2^63, itself already too large, hence the strict
            // comparison.
            if (!(rounded >= -9.2233720368547758e18 && rounded < 9.2233720368547758e18))
              return TError(TErrorKind::Invalid, "the currency " + Quote(value.Text) + " is out of range");
            scaled = static_cast<std::int64_t>(rounded);
          }
          FOut.push_back(static_cast<char>(vaCurrency));
          PutFixed(FOut, static_cast<std::uint64_t>(scaled), 8);
          return {};
        }
        case 'd':
          FOut.push_back(static_cast<char>(vaDate));
          PutFixed(FOut, DoubleBits(held), 8);
          return {};
        default:
          // A number without a suffix goes out as an extended, even if it was read from a double.
          // PutExtended is exact, so the value is the same when read back.
          FOut.push_back(static_cast<char>(vaExtended));
          PutExtended(FOut, held);
          return {};
      }
    }
    case TValueKind::String:
      if (TooLong(value.Text.size())) return TError(TErrorKind::Limit, "a string is longer than 4 GB");
      // Text with characters outside ASCII is marked as UTF-8 whatever its length. Bytes that
      // aren't valid UTF-8 go out unchanged as a plain string, short up to 255 bytes and long
      // above.
      if (IsWideUtf8(value.Text)) {
        FOut.push_back(static_cast<char>(vaUTF8String));
        PutFixed(FOut, value.Text.size(), 4);
        Bytes(value.Text);
      } else if (value.Text.size() <= 255) {
        FOut.push_back(static_cast<char>(vaString));
        FOut.push_back(static_cast<char>(value.Text.size()));
        FOut += value.Text;
      } else {
        FOut.push_back(static_cast<char>(vaLString));
        PutFixed(FOut, value.Text.size(), 4);
        Bytes(value.Text);
      }
      return {};
    case TValueKind::Binary:
      if (TooLong(value.Text.size())) return TError(TErrorKind::Limit, "binary data is longer than 4 GB");
      FOut.push_back(static_cast<char>(vaBinary));
      PutFixed(FOut, value.Text.size(), 4);
      Bytes(value.Text);
      return {};
    case TValueKind::Set:
      FOut.push_back(static_cast<char>(vaSet));
      for (const TValue& element : value.Items) {
        // An empty element would look like the end of the set to a reader, which would then take
        // the remaining elements for something else.
        if (element.Text.empty()) return TError(TErrorKind::Invalid, "a set's element has no name");
        KM_TRY(ShortString(element.Text, "the set's element"));
      }
      FOut.push_back(0);
      return {};
    case TValueKind::List:
      FOut.push_back(static_cast<char>(vaList));
      for (const TValue& item : value.Items) KM_TRY(Value(item));
      FOut.push_back(static_cast<char>(vaNull));
      return {};
    case TValueKind::Collection:
      FOut.push_back(static_cast<char>(vaCollection));
      for (const TCollectionItem& item : value.Entries) {
        if (item.HasIndex) PutInteger(FOut, item.Index);
        FOut.push_back(static_cast<char>(vaList));
        // The item's lines go through Property and so through Passed, which calls Spill in the
        // middle of this value. Code added here can't count on earlier bytes still being in FOut.
        for (const TPropertyLine& line : item.Properties) KM_TRY(Property(line));
        FOut.push_back(static_cast<char>(vaNull));
      }
      FOut.push_back(static_cast<char>(vaNull));
      return {};
  }
  return {};
}

}  // namespace Vcl::FormText
