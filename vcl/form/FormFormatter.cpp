// FormFormatter.cpp - the text writer, a tree handed to a sink, and the writer's numbers and strings.
#include <charconv>
#include <cmath>

#include "vcl/form/FormText.h"

namespace Vcl::FormText {

namespace {

using Platform::TStatus;

void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// A string value as the writer writes it ('it''s'#13#10), appended: runs of plain bytes at once.
void AppendQuoted(std::string& out, std::string_view bytes) {
  if (bytes.empty()) {
    out += "''";
    return;
  }
  bool quoted = false;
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
  return {};
}

TStatus TTextWriter::Property(const TPropertyLine& line) {
  Line(line, FDepth);
  return {};
}

TStatus TTextWriter::EndObject() {
  --FDepth;
  Indent(FOut, FDepth);
  FOut += "end\n";
  return {};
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
    case TValueKind::String: AppendQuoted(FOut, value.Text); return;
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

namespace {

// A writer's output handed on whenever a piece of it is large enough, and at the end.
class TPassingSink final : public TFormSink {
public:
  TPassingSink(TFormSink& writer, std::string& out, const std::function<TStatus(std::string_view)>& append)
      : FWriter(writer), FOut(out), FAppend(append) {}
  TStatus BeginObject(const TObjectHeader& header) override {
    KM_TRY(FWriter.BeginObject(header));
    return Pass(false);
  }
  TStatus Property(const TPropertyLine& line) override {
    KM_TRY(FWriter.Property(line));
    return Pass(false);
  }
  TStatus EndObject() override {
    KM_TRY(FWriter.EndObject());
    return Pass(false);
  }
  bool TakesNumbers() const override { return FWriter.TakesNumbers(); }

  TStatus Pass(bool all) {
    if (FOut.empty() || (!all && FOut.size() < PieceBytes)) return {};
    KM_TRY(FAppend(FOut));
    FOut.clear();
    return {};
  }

private:
  static constexpr std::size_t PieceBytes = std::size_t{1} << 20;
  TFormSink& FWriter;
  std::string& FOut;
  const std::function<TStatus(std::string_view)>& FAppend;
};

}  // namespace

TStatus Convert(std::string_view bytes, std::string_view fileName, TFormat to,
                const std::function<TStatus(std::string_view)>& append, const TLimits& limits) {
  std::string out;
  if (to == TFormat::Binary) {
    TBinaryWriter writer(out);
    TPassingSink sink(writer, out, append);
    KM_TRY(Read(bytes, fileName, sink, limits));
    return sink.Pass(true);
  }
  TTextWriter writer(out);
  TPassingSink sink(writer, out, append);
  KM_TRY(Read(bytes, fileName, sink, limits));
  return sink.Pass(true);
}

}  // namespace Vcl::FormText
