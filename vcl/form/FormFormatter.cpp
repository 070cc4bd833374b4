// FormFormatter.cpp - the text writer, a tree handed to a sink, and the writer's numbers and strings.
#include <charconv>
#include <cmath>

#include "vcl/form/FormText.h"

namespace Vcl::FormText {

namespace {

using Platform::TStatus;

// Two spaces for each level. The depth must not be negative, as the cast would turn it into a huge
// length.
std::string Indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

const char* KindWord(TObjectKind kind) {
  switch (kind) {
    case TObjectKind::Object: return "object";
    case TObjectKind::Inherited: return "inherited";
    case TObjectKind::Inline: return "inline";
  }
  return "object";
}

}  // namespace

// Writes a line such as "object Button1: TButton [2]", or "object TButton" without name and index.
// The depth rises only after the line, so each call needs its EndObject to bring it back.
TStatus TTextWriter::BeginObject(const TObjectHeader& header) {
  FOut += Indent(FDepth);
  FOut += KindWord(header.Kind);
  FOut += ' ';
  if (!header.Name.empty()) {
    FOut += header.Name;
    FOut += ": ";
  }
  FOut += header.ClassName;
  if (header.HasIndex) FOut += " [" + std::to_string(header.Index) + "]";
  FOut += '\n';
  ++FDepth;
  return {};
}

// Goes through Lines, as the properties of collection items do, so both are written alike.
TStatus TTextWriter::Property(const TPropertyLine& line) {
  Lines({line}, FDepth);
  return {};
}

TStatus TTextWriter::EndObject() {
  // Lowered before the indent is made, so that "end" stands under the line that opened the object.
  --FDepth;
  FOut += Indent(FDepth);
  FOut += "end\n";
  return {};
}

// The depth is a parameter and not FDepth because the lines of a collection item stand deeper than
// the object that holds them. A path of Font and Name becomes "Font.Name = ".
void TTextWriter::Lines(const std::vector<TPropertyLine>& lines, int depth) {
  for (const TPropertyLine& line : lines) {
    FOut += Indent(depth);
    for (std::size_t i = 0; i < line.Path.size(); ++i) {
      if (i > 0) FOut += '.';
      FOut += line.Path[i];
    }
    FOut += " = ";
    Value(line.Value, depth);
    FOut += '\n';
  }
}

// Writes no line break after the value; Lines adds it. The depth is that of the property's line,
// and nested parts are indented from there.
void TTextWriter::Value(const TValue& value, int depth) {
  switch (value.Kind) {
    case TValueKind::Identifier: FOut += value.Text; return;
    case TValueKind::Integer: FOut += value.Text; return;
    case TValueKind::Float:
      FOut += value.Text;
      // Not after NaN or Inf, which would make another word of them.
      if (value.Suffix != '\0' && !value.Text.empty() && value.Text.back() >= '0' && value.Text.back() <= '9')
        FOut += value.Suffix;
      return;
    case TValueKind::String: FOut += QuoteString(value.Text); return;
    case TValueKind::Set:
      FOut += '[';
      for (std::size_t i = 0; i < value.Items.size(); ++i) {
        if (i > 0) FOut += ", ";
        FOut += value.Items[i].Text;
      }
      FOut += ']';
      return;
    case TValueKind::List:
      FOut += '(';
      // Each item starts on its own line and the closing bracket follows the last one directly, so
      // an empty list is "()".
      for (const TValue& item : value.Items) {
        FOut += '\n' + Indent(depth + 1);
        Value(item, depth + 1);
      }
      FOut += ')';
      return;
    case TValueKind::Collection:
      FOut += '<';
      for (const TCollectionItem& item : value.Entries) {
        FOut += '\n' + Indent(depth + 1) + "item";
        if (item.HasIndex) FOut += " [" + std::to_string(item.Index) + "]";
        FOut += '\n';
        // With the property at depth 1, "item" and its "end" stand at depth 2 and the item's own
        // properties at depth 3.
        Lines(item.Properties, depth + 2);
        FOut += Indent(depth + 1) + "end";
      }
      FOut += '>';
      return;
    case TValueKind::Binary: {
      static const char Digits[] = "0123456789ABCDEF";
      FOut += '{';
      for (std::size_t i = 0; i < value.Text.size(); ++i) {
        // Breaks the line before every 32nd byte, which gives 64 digits a line; empty data stays
        // "{}".
        if (i % 32 == 0) FOut += '\n' + Indent(depth + 1);
        // Unsigned, since a negative char would give an index outside Digits. Byte 167 gives 10
        // and 7, written "A7".
        const auto byte = static_cast<unsigned char>(value.Text[i]);
        FOut += Digits[byte >> 4];
        FOut += Digits[byte & 15];
      }
      FOut += '}';
      return;
    }
  }
}

namespace {

// Properties go out before children, and the first call that fails ends the walk, leaving the
// objects open at that point without their EndObject.
TStatus EmitObject(const TObject& object, TFormSink& sink) {
  KM_TRY(sink.BeginObject(object));
  for (const TPropertyLine& line : object.Properties) KM_TRY(sink.Property(line));
  for (const TObject& child : object.Children) KM_TRY(EmitObject(child, sink));
  return sink.EndObject();
}

}  // namespace

TStatus Emit(const TObject& root, TFormSink& sink) { return EmitObject(root, sink); }

std::string Format(const TObject& root) {
  std::string text;
  TTextWriter writer(text);
  (void)Emit(root, writer);  // the text writer fails at nothing
  return text;
}

std::string FormatDouble(double value) {
  // NaN and the infinities are sorted out first: to_chars spells them in its own way, and the ".0"
  // below would be added to them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char digits[64];
  // Gives the shortest digits that read back as the same double, with no terminating zero, hence
  // the use of result.ptr. 1 comes out as "1" and becomes "1.0"; 1e+22 stays as it is.
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  std::string text(digits, result.ptr);
  // A double always shows that it is one, so that it reads as a number with a fraction.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Printable runs go in quotes and control bytes as numbers between them: a, line feed, b becomes
// 'a'#10'b'. Bytes from 128 up are copied unchanged inside the quotes.
std::string QuoteString(std::string_view bytes) {
  std::string text;
  bool quoted = false;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // A raw line break inside quotes would not read back, since the lexer wants a string closed on
    // its line.
    if (byte < 32 || byte == 127) {
      if (quoted) text += '\'';
      quoted = false;
      text += '#' + std::to_string(byte);
      continue;
    }
    if (!quoted) text += '\'';
    quoted = true;
    text += c;
    // A quote inside the text is doubled, so it's becomes 'it''s'.
    if (c == '\'') text += '\'';
  }
  if (quoted) text += '\'';
  // Without this an empty string would leave nothing after the equals sign.
  if (text.empty()) text = "''";
  return text;
}

}  // namespace Vcl::FormText
