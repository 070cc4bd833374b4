// FormText.h - the stored form's two formats, text and binary.
// Their syntax, readers that hand each object and property line to a sink, writers that are sinks, and a
// syntax tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"

/* A stored form is one object, the form, with the components it holds nested inside. As text:
 *
 *   object Form1: TMainForm
 *     Left = 0
 *     Caption = 'Cards'
 *     object KM22081: TKM2208
 *       Left = $10
 *       Active = True
 *       Hint = 'Card '#39'2'#39' in '#8364 +
 *         ' and more'
 *       AnalogOut.Output01 = 1.5
 *       OnActivate = KM22081Activate
 *     end
 *   end
 *
 * - An object is "object Name: TClass", "object TClass" (no name), or the same with the word
 *   inherited or inline for an object that an ancestor form or a frame holds; an order index
 *   may follow the class: "object KM22081: TKM2208 [0]". Then its property lines, then its
 *   nested objects, then "end".
 * - A property line is "Name = value", or "Name.Name = value" for a property of an object that a
 *   property holds (AnalogOut.Output01).
 * - A value is
 *     an identifier, or several joined by "." (True, False, nil, a handler's name, NaN, Inf, -Inf);
 *     an integer (-12, $1F, -$10);
 *     a number with a fraction or an exponent (1.5, -0.0, 1e-300), or any number with a suffix
 *       that names its kind: s single, d date, c currency, f the widest (2s, 1.5c);
 *     a string: quoted parts ('it''s' holds "it's") and #N or #$H characters (#13#10, #8364)
 *       one after the other, and several such joined by "+", across lines; a character above
 *       255 is held as its UTF-8 bytes;
 *     a set of identifiers [akLeft, akTop] or [];
 *     a list of values ( 'a' 'b' ) or ();
 *     a collection < item ... end item [2] ... end > or <>, each item holding property lines;
 *     binary data { 00FF ... }, an even number of hexadecimal digits, spaces and lines free.
 * - Spaces, tabs and line ends separate tokens and are otherwise free. A UTF-8 byte-order mark
 *   may begin the text. Identifiers, and so the format's words, compare without regard to case.
 *
 * The binary format holds the same: it begins with the signature TPF0 and is described in
 * FormBinary.cpp. Both readers hand the form to a sink, object by object and line by line, and
 * never hold more than one property line's value; the writers are sinks. FormStreams.h reads a
 * form into objects and writes objects as a form, driven by the classes' published-property
 * tables.
 */
namespace Vcl::FormText {

struct TPlace {
  int Line = 0;            // 1-based; 0 in a binary form
  int Column = 0;          // 1-based, in bytes
  std::size_t Offset = 0;  // in a binary form, the byte's offset from the start of the file
};

// An error at a place: "form.txt:3:14: message" for text, "form.dfm: offset 120: message" for
// a binary form.
Platform::TError ErrorAt(Platform::TErrorKind kind, std::string_view fileName, TPlace place, std::string message);

// `text` as a message quotes it: at most about 60 bytes (cut before a UTF-8 character that
// would not fit), then "..." when there is more.
std::string Quote(std::string_view text);

enum class TValueKind { Identifier, Integer, Float, String, Set, List, Collection, Binary };

struct TPropertyLine;

struct TCollectionItem {
  bool HasIndex = false;
  long long Index = 0;
  TPlace Place;
  std::vector<TPropertyLine> Properties;
};

struct TValue {
  TValueKind Kind = TValueKind::Identifier;
  // Identifier: the name as written (with its "."s); Integer and Float: the number as written,
  // without its suffix; String: the bytes it stands for; Binary: the bytes.
  std::string Text;
  char Suffix = '\0';  // Float: 's', 'd', 'c', 'f' or none
  TPlace Place;
  std::vector<TValue> Items;             // Set: identifiers; List: values
  std::vector<TCollectionItem> Entries;  // Collection
  // Float, from a binary form to a sink that takes numbers (TFormSink::TakesNumbers): the
  // number held, which FormatDouble spells; Text is then empty. Never for a NaN or a currency.
  bool HasNumber = false;
  double Number = 0;

  // As a new value, keeping the room its text and lists have: a reader fills one value line
  // after line.
  void Clear();
};

struct TPropertyLine {
  std::vector<std::string> Path;  // "AnalogOut", "Output01"
  std::vector<TPlace> PathPlaces; // where each part of the path stands
  TValue Value;
};

// Here, where a collection's lines are complete.
inline void TValue::Clear() {
  Kind = TValueKind::Identifier;
  Text.clear();
  Suffix = '\0';
  Place = TPlace{};
  Items.clear();
  Entries.clear();
  HasNumber = false;
  Number = 0;
}

enum class TObjectKind { Object, Inherited, Inline };

struct TObjectHeader {
  TObjectKind Kind = TObjectKind::Object;
  std::string Name;  // "" for an object without a name
  std::string ClassName;
  bool HasIndex = false;
  long long Index = 0;
  TPlace Place;  // of the word object
  TPlace NamePlace;
  TPlace ClassPlace;
};

// The syntax tree of a whole form, for those who need it whole (tests, tools); loading and
// storing go through sinks.
struct TObject : TObjectHeader {
  std::vector<TPropertyLine> Properties;
  std::vector<TObject> Children;
};

struct TLimits {
  std::size_t MaxBytes = std::size_t{64} << 20;  // a form of 10,000 cards is about 14 MB
  int MaxDepth = 32;                             // objects in objects, parts of a path, values in values
};

// What a reader hands on, in the file's order: an object's header, its property lines, its
// nested objects, its end. An error from the sink ends the reading and is its result.
class TFormSink {
public:
  virtual ~TFormSink() = default;
  virtual Platform::TStatus BeginObject(const TObjectHeader& header) = 0;
  virtual Platform::TStatus Property(const TPropertyLine& line) = 0;
  virtual Platform::TStatus EndObject() = 0;
  // Whether the sink takes a binary form's doubles as TValue::Number, their text left unmade
  // (FormatDouble gives it); otherwise every Float value comes as its text.
  virtual bool TakesNumbers() const { return false; }
};

enum class TFormat { Text, Binary };

// Whether `bytes` begin with the binary format's signature.
bool IsBinary(std::string_view bytes);

// Reads a whole form, in the format its first bytes name, into `sink`. An error names
// `fileName`, the place, and what was expected there:
// "form.txt:3:14: expected \"=\" after the property's name, found \":\"".
Platform::TStatus Read(std::string_view bytes, std::string_view fileName, TFormSink& sink, const TLimits& limits = {});
// The form's own header (its kind, name and class), read without the rest.
Platform::TResult<TObjectHeader> ReadRootHeader(std::string_view bytes, std::string_view fileName,
                                                const TLimits& limits = {});

// Writers: what they are handed, as text (two spaces of indentation a level, every line ended
// by "\n") or as the binary format, appended to `out`. An error for what the format cannot
// hold (a name longer than 255 bytes in binary, a number that is no number).
//
// Given a function to pass their output to instead, they hand it on whenever about a megabyte
// is made, in the middle of a long value too, so that the output is never held whole; Finish
// hands on the rest. An error of that function is the result of the call that met it, and of
// every call after.
using TPassBytes = std::function<Platform::TStatus(std::string_view)>;

// The output of either writer: `out`, or the piece not yet passed on to a pass function.
class TWriterOutput {
public:
  Platform::TStatus Finish();

protected:
  static constexpr std::size_t PieceBytes = std::size_t{1} << 20;  // passed on at once
  explicit TWriterOutput(std::string& out) : FOut(out) {}
  explicit TWriterOutput(TPassBytes pass) : FOut(FPiece), FPass(std::move(pass)) {}
  // The piece passed on once it is PieceBytes long.
  void Spill();
  std::string FPiece;  // the output not yet passed on, with a pass function
  std::string& FOut;
  TPassBytes FPass;
  Platform::TStatus FPassed;
};

class TTextWriter final : public TFormSink, public TWriterOutput {
public:
  explicit TTextWriter(std::string& out) : TWriterOutput(out) {}
  explicit TTextWriter(TPassBytes pass) : TWriterOutput(std::move(pass)) {}
  Platform::TStatus BeginObject(const TObjectHeader& header) override;
  Platform::TStatus Property(const TPropertyLine& line) override;
  Platform::TStatus EndObject() override;
  bool TakesNumbers() const override { return true; }

private:
  void Value(const TValue& value, int depth);
  void Line(const TPropertyLine& line, int depth);
  void Quoted(std::string_view bytes);
  int FDepth = 0;
};

class TBinaryWriter final : public TFormSink, public TWriterOutput {
public:
  explicit TBinaryWriter(std::string& out) : TWriterOutput(out) {}
  explicit TBinaryWriter(TPassBytes pass) : TWriterOutput(std::move(pass)) {}
  Platform::TStatus BeginObject(const TObjectHeader& header) override;
  Platform::TStatus Property(const TPropertyLine& line) override;
  Platform::TStatus EndObject() override;

private:
  Platform::TStatus Value(const TValue& value);
  Platform::TStatus ShortString(std::string_view text, std::string_view what);
  void CloseProperties();
  void Bytes(std::string_view bytes);
  Platform::TStatus Passed(Platform::TStatus written);
  std::vector<bool> FPropertiesOpen;  // for each object begun and not ended
};

// The form in `bytes` (either format) in the format `to`, handed to `append` in pieces of
// about a megabyte as they are made, so that neither the output nor a tree of the form is ever
// held whole. Only the syntax is checked: no class of the form need be known. An error of the
// reader or of `append` ends it; what was handed on before is then no form.
Platform::TStatus Convert(std::string_view bytes, std::string_view fileName, TFormat to, const TPassBytes& append,
                          const TLimits& limits = {});

// The tree of a whole form, and the tree handed to a sink.
Platform::TResult<TObject> Parse(std::string_view bytes, std::string_view fileName, const TLimits& limits = {});
Platform::TStatus Emit(const TObject& root, TFormSink& sink);

// The text of a tree. Parse gives the same tree back, and gives a text that Format wrote back as
// the same text.
std::string Format(const TObject& root);

// The shortest text that reads back as exactly `value` (sign of zero included), always with a
// fraction or an exponent ("10.0", "-0.0", "1e-300"); NaN, Inf and -Inf for the others.
std::string FormatDouble(double value);
// The same, appended to `out`.
void AppendDouble(std::string& out, double value);
// The double that an Integer or Float value's text stands for; a number too small for a double
// is zero or the nearest subnormal, as the class library reads it; an error for a number that a
// double cannot hold (1e999).
Platform::TResult<double> ParseDouble(std::string_view text);
// The integer that an Integer value's text stands for (decimal, or hexadecimal after "$"),
// within -2^63 to 2^63 - 1.
Platform::TResult<long long> ParseInteger(std::string_view text);
// A string value's text as the writer writes it: 'it''s'#13#10.
std::string QuoteString(std::string_view bytes);

}  // namespace Vcl::FormText
