// FormFormatter.cpp - the text of a form's syntax tree, and the writer's numbers and strings.
#include <charconv>
#include <cmath>

#include "vcl/form/FormText.h"

namespace Vcl::FormText {

namespace {

void Object(const TObject& object, int depth, std::string& text) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  text += indent + "object " + object.Name + ": " + object.ClassName + "\n";
  for (const TPropertyLine& line : object.Properties) {
    text += indent + "  ";
    for (std::size_t i = 0; i < line.Path.size(); ++i) {
      if (i > 0) text += '.';
      text += line.Path[i];
    }
    text += " = ";
    text += line.Value.Kind == TValueKind::String ? QuoteString(line.Value.Text) : line.Value.Text;
    text += '\n';
  }
  for (const TObject& child : object.Children) Object(child, depth + 1, text);
  text += indent + "end\n";
}

}  // namespace

std::string Format(const TObject& root) {
  std::string text;
  Object(root, 0, text);
  return text;
}

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  std::string text(digits, result.ptr);
  // A double always shows that it is one, so that it reads as a number with a fraction.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string QuoteString(std::string_view bytes) {
  std::string text;
  bool quoted = false;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      if (quoted) text += '\'';
      quoted = false;
      text += '#' + std::to_string(byte);
      continue;
    }
    if (!quoted) text += '\'';
    quoted = true;
    text += c;
    if (c == '\'') text += '\'';
  }
  if (quoted) text += '\'';
  if (text.empty()) text = "''";
  return text;
}

}  // namespace Vcl::FormText
