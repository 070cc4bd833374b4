// FormFormatter.cpp - the text writer, a tree handed to a sink.
// And the writer's numbers and strings.
#include <charconv>
#include <cmath>

#include "vcl/form/FormText.h"

namespace Vcl::FormText {

namespace {

using Platform::TStatus;

void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Part of a string value as the writer writes it ('it''s'#13#10), appended: runs of plain bytes
// at once. `quoted` says whether a quoted run is open, before and after; the caller closes it.
void AppendQuotedPart(std::string& out, std::string_view bytes, bool& quoted) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[run]);
      if (byte < 32 || byte == 127 || byte == '\'') break;
      ++run;
    }
    if (run > i) {
      if (!quoted) out += '\'';
      quoted = true;
      out.append(bytes.data() + i, run - i);
      i = run;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i++]);
    if (byte == '\'') {
      if (!quoted) out += '\'';
      quoted = true;
      out += "''";
      continue;
    }
    if (quoted) out += '\'';
    quoted = false;
    out += '#';
    if (byte >= 100) out += static_cast<char>('0' + byte / 100);
    if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
    out += static_cast<char>('0' + byte % 10);
  }
}

void AppendQuoted(std::string& out, std::string_view bytes) {
  if (bytes.empty()) {
    out += "''";
    return;
  }
  bool quoted = false;
  AppendQuotedPart(out, bytes, quoted);
  if (quoted) out += '\'';
}

const char* KindWord(TObjectKind kind) {
  switch (kind) {
    case TObjectKind::Object: return "object";
    case TObjectKind::Inherited: return "inherited";
    case TObjectKind::Inline: return "inline";
  }
  return "object";
}

}  // namespace

void TWriterOutput::Spill() {
  if (!FPass || FOut.size() < PieceBytes || !FPassed) return;
  FPassed = FPass(FOut);
  FOut.clear();
}

TStatus TWriterOutput::Finish() {
  if (FPass && FPassed && !FOut.empty()) FPassed = FPass(FOut);
  FOut.clear();
  return FPassed;
}

// A long string is passed on in pieces as it is written.
void TTextWriter::Quoted(std::string_view bytes) {
  if (bytes.empty()) {
    FOut += "''";
    return;
  }
  // A byte takes at most five in the text ("'#1'"): a part an eighth of a piece keeps each
  // piece within about a piece and a half.
  constexpr std::size_t Part = PieceBytes / 8;
  bool quoted = false;
  while (bytes.size() > Part) {
    AppendQuotedPart(FOut, bytes.substr(0, Part), quoted);
    bytes.remove_prefix(Part);
    Spill();
  }
  AppendQuotedPart(FOut, bytes, quoted);
  if (quoted) FOut += '\'';
}

TStatus TTextWriter::BeginObject(const TObjectHeader& header) {
  Indent(FOut, FDepth);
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
  Spill();
  return FPassed;
}

TStatus TTextWriter::Property(const TPropertyLine& line) {
  if (!FPassed) return FPassed;
  Line(line, FDepth);
  Spill();
  return FPassed;
}

TStatus TTextWriter::EndObject() {
  --FDepth;
  Indent(FOut, FDepth);
  FOut += "end\n";
  Spill();
  return FPassed;
}

void TTextWriter::Line(const TPropertyLine& line, int depth) {
  Indent(FOut, depth);
  for (std::size_t i = 0; i < line.Path.size(); ++i) {
    if (i > 0) FOut += '.';
    FOut += line.Path[i];
  }
  FOut += " = ";
  Value(line.Value, depth);
  FOut += '\n';
}

void TTextWriter::Value(const TValue& value, int depth) {
  switch (value.Kind) {
    case TValueKind::Identifier: FOut += value.Text; return;
    case TValueKind::Integer: FOut += value.Text; return;
    case TValueKind::Float:
      if (value.HasNumber) {
        AppendDouble(FOut, value.Number);
      } else {
        FOut += value.Text;
      }
      // Not after NaN or Inf, which would make another word of them.
      if (value.Suffix != '\0' && FOut.back() >= '0' && FOut.back() <= '9') FOut += value.Suffix;
      return;
    case TValueKind::String: Quoted(value.Text); return;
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
      for (const TValue& item : value.Items) {
        FOut += '\n';
        Indent(FOut, depth + 1);
        Value(item, depth + 1);
      }
      FOut += ')';
      return;
    case TValueKind::Collection:
      FOut += '<';
      for (const TCollectionItem& item : value.Entries) {
        FOut += '\n';
        Indent(FOut, depth + 1);
        FOut += "item";
        if (item.HasIndex) FOut += " [" + std::to_string(item.Index) + "]";
        FOut += '\n';
        for (const TPropertyLine& line : item.Properties) Line(line, depth + 2);
        Indent(FOut, depth + 1);
        FOut += "end";
      }
      FOut += '>';
      return;
    case TValueKind::Binary: {
      static const char Digits[] = "0123456789ABCDEF";
      FOut += '{';
      for (std::size_t i = 0; i < value.Text.size(); ++i) {
        if (i % 32 == 0) {
          Spill();
          FOut += '\n';
          Indent(FOut, depth + 1);
        }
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

void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Inf" : "-Inf";
    return;
  }
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
  out += text;
  // A double always shows that it is one, so that it reads as a number with a fraction.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string FormatDouble(double value) {
  std::string text;
  AppendDouble(text, value);
  return text;
}

std::string QuoteString(std::string_view bytes) {
  std::string text;
  AppendQuoted(text, bytes);
  return text;
}

TStatus Convert(std::string_view bytes, std::string_view fileName, TFormat to, const TPassBytes& append,
                const TLimits& limits) {
  if (to == TFormat::Binary) {
    TBinaryWriter writer(append);
    KM_TRY(Read(bytes, fileName, writer, limits));
    return writer.Finish();
  }
  TTextWriter writer(append);
  KM_TRY(Read(bytes, fileName, writer, limits));
  return writer.Finish();
}

}  // namespace Vcl::FormText
