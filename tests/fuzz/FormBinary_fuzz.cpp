// FormBinary_fuzz.cpp - libFuzzer target for the binary form reader.
// Errors have an offset, a form that reads converts to text and back to the same, and loads as its text does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TestClasses.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/form/FormText.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Testing::TTestClassesRegistered registered;
  namespace F = Vcl::FormText;
  // Every input is a binary form: the signature is put in front when it is missing.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!F::IsBinary(bytes)) bytes.insert(0, "TPF0");
  F::TLimits limits;
  limits.MaxBytes = 1 << 16;

  const auto parsed = F::Parse(bytes, "fuzz.dfm", limits);
  if (!parsed) {
    Check(parsed.Error().File == "fuzz.dfm");
    Check(parsed.Error().Kind == Platform::TErrorKind::Limit ||
          parsed.Error().Message.rfind("offset ", 0) == 0);
  } else {
    // As text, then binary again, then text: the same text both times.
    const std::string text = F::Format(*parsed);
    // Text is larger than the bytes (binary data as hexadecimal): the default limit.
    const auto fromText = F::Parse(text, "fuzz.txt");
    Check(static_cast<bool>(fromText));
    Check(F::Format(*fromText) == text);
    std::string binary;
    F::TBinaryWriter writer(binary);
    if (F::Emit(*fromText, writer)) {
      const auto again = F::Parse(binary, "again.dfm");
      Check(static_cast<bool>(again));
      Check(F::Format(*again) == text);
    }
  }

  // Loaded into a form of the test classes: a bad form leaves it as it was; a good one stores
  // in binary a form that loads into another and stores the same.
  Testing::TTestForm form(nullptr);
  form.SetName("Before");
  const Platform::TStatus loaded = Vcl::ReadFormText(form, bytes, "fuzz.dfm", limits);
  if (!loaded) {
    Check(form.GetName() == "Before" && form.GetComponentCount() == 0 && form.GetCaption().empty());
    return 0;
  }
  const auto stored = Vcl::WriteForm(form, F::TFormat::Binary);
  Check(static_cast<bool>(stored));
  Testing::TTestForm copy(nullptr);
  Check(static_cast<bool>(Vcl::ReadFormText(copy, *stored, "stored.dfm")));
  const auto storedAgain = Vcl::WriteForm(copy, F::TFormat::Binary);
  Check(static_cast<bool>(storedAgain) && *storedAgain == *stored);
  return 0;
}
