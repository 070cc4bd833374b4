// FormText.h - the text form format: its syntax tree, the reader (lexer and parser) and the writer, with their limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

/* A stored form is one object, the form, with the components it holds nested inside:
 *
 *   object Form1: TMainForm
 *     Left = 0
 *     Caption = 'Cards'
 *     object KM22081: TKM2208
 *       Left = 8
 *       Active = True
 *       SelectedCard = 2
 *       Hint = 'Card '#39'2'#39
 *       AnalogOut.Output01 = 1.5
 *       OnActivate = KM22081Activate
 *     end
 *   end
 *
 * - An object is "object Name: TClass", its property lines, then its nested objects, then "end".
 * - A property line is "Name = value", or "Name.Name = value" for a property of an object that a
 *   property holds (AnalogOut.Output01).
 * - A value is an identifier (True, False, a handler's name, NaN, Inf, -Inf), an integer
 *   (-12), a number with a fraction or an exponent (1.5, -0.0, 1e-300), or a string: quoted
 *   parts ('it''s' holds "it's") and #N characters (#13#10) written one after the other.
 * - Spaces, tabs and line ends separate tokens and are otherwise free. Identifiers, and so the
 *   words object and end, compare without regard to case.
 *
 * This header is the format alone; FormStreams.h reads it into objects and writes objects as
 * it, driven by the classes' published-property tables.
 */
namespace Vcl::FormText {

struct TPlace {
  int Line = 0;    // 1-based
  int Column = 0;  // 1-based, in bytes
};

enum class TValueKind { Identifier, Integer, Float, String };

struct TValue {
  TValueKind Kind = TValueKind::Identifier;
  // Identifier: the name as written; Integer and Float: the number as written; String: the
  // bytes it stands for.
  std::string Text;
  TPlace Place;
};

struct TPropertyLine {
  std::vector<std::string> Path;  // "AnalogOut", "Output01"
  std::vector<TPlace> PathPlaces; // where each part of the path stands
  TValue Value;
};

struct TObject {
  std::string Name;
  std::string ClassName;
  TPlace Place;       // of the word object
  TPlace NamePlace;
  TPlace ClassPlace;
  std::vector<TPropertyLine> Properties;
  std::vector<TObject> Children;
};

struct TLimits {
  std::size_t MaxBytes = std::size_t{64} << 20;  // a form of 10,000 cards is about 14 MB
  int MaxDepth = 32;                             // objects in objects, and parts of a path
};

// Reads a whole form's text. An error names `fileName`, the line and column, and what was
// expected there: "form.txt:3:14: expected \"=\" after the property's name, found \":\"".
Platform::TResult<TObject> Parse(std::string_view text, std::string_view fileName, const TLimits& limits = {});

// The text of the form, two spaces of indentation a level, every line ended by "\n". Parse
// gives the same tree back, and gives a text that Format wrote back as the same text.
std::string Format(const TObject& root);

// The shortest text that reads back as exactly `value` (sign of zero included), always with a
// fraction or an exponent ("10.0", "-0.0", "1e-300"); NaN, Inf and -Inf for the others.
std::string FormatDouble(double value);
// The double that an Integer or Float value's text stands for; an error for a number that a
// double cannot hold (1e999).
Platform::TResult<double> ParseDouble(std::string_view text);
// The integer that an Integer value's text stands for, within -2^63 to 2^63 - 1.
Platform::TResult<long long> ParseInteger(std::string_view text);
// A string value's text as the writer writes it: 'it''s'#13#10.
std::string QuoteString(std::string_view bytes);

}  // namespace Vcl::FormText
