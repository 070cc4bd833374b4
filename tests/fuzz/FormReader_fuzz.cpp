// FormReader_fuzz.cpp - libFuzzer target for the form reader.
// Errors have a place, a bad form changes nothing, what loads stores and loads again alike.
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Vcl::FormText::TLimits limits;
  limits.MaxBytes = 1 << 16;

  // The format alone: an error has a place in the file; a tree that reads writes a text that
  // reads back as itself.
  const auto parsed = Vcl::FormText::Parse(text, "fuzz.txt", limits);
  if (!parsed) {
    Check(parsed.Error().File == "fuzz.txt");
    // A text that begins with the binary signature is read as a binary form: its place is an offset.
    Check(parsed.Error().Kind == Platform::TErrorKind::Limit || parsed.Error().Line > 0 ||
          (Vcl::FormText::IsBinary(text) && parsed.Error().Message.rfind("offset ", 0) == 0));
  } else {
    const std::string formatted = Vcl::FormText::Format(*parsed);
    const auto again = Vcl::FormText::Parse(formatted, "fuzz.txt", limits);
    Check(static_cast<bool>(again));
    Check(Vcl::FormText::Format(*again) == formatted);
  }

  // Loaded into a form of the test classes: a bad form leaves it as it was; a good one stores a
  // text that loads into another form and stores as the same text.
  Testing::TTestForm form(nullptr);
  form.SetName("Before");
  const Platform::TStatus loaded = Vcl::ReadFormText(form, text, "fuzz.txt", limits);
  if (!loaded) {
    Check(!loaded.Error().Message.empty());
    Check(form.GetName() == "Before" && form.GetComponentCount() == 0 && form.GetCaption().empty());
    return 0;
  }
  // Every name came from the text and every handler from the form's table: it stores.
  const auto stored = Vcl::WriteFormText(form);
  Check(static_cast<bool>(stored));
  Testing::TTestForm copy(nullptr);
  Check(static_cast<bool>(Vcl::ReadFormText(copy, *stored, "stored.txt")));
  const auto storedAgain = Vcl::WriteFormText(copy);
  Check(static_cast<bool>(storedAgain) && *storedAgain == *stored);
  return 0;
}
