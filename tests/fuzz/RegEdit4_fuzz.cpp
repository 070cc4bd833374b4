// RegEdit4_fuzz.cpp - libFuzzer target for the registry file reader (REGEDIT4 and version 5).
// Errors have a place, bytes, text and values survive edits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/RegEdit4.h"

namespace {

namespace R = Platform::RegEdit4;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every (key, name) that the document mentions, for comparing what an import would give.
std::vector<std::pair<std::string, std::string>> Mentioned(const R::TDocument& document) {
  std::vector<std::pair<std::string, std::string>> names;
  std::string key;
  for (const R::TEntry& entry : document.Entries) {
    if (entry.Kind == R::TEntryKind::Key) key = entry.KeyPath;
    if (entry.Kind == R::TEntryKind::Value && names.size() < 64) names.emplace_back(key, entry.Name);
  }
  return names;
}

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const char l = left[i] >= 'A' && left[i] <= 'Z' ? static_cast<char>(left[i] + 32) : left[i];
    const char r = right[i] >= 'A' && right[i] <= 'Z' ? static_cast<char>(right[i] + 32) : right[i];
    if (l != r) return false;
  }
  return true;
}

bool SameValue(const R::TEntry* left, const R::TEntry* right) {
  if (left == nullptr || right == nullptr) return left == right;
  return left->Type == right->Type && left->Data == right->Data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As a file in any encoding: read then written, the same bytes.
  if (const auto file = R::ParseFile(text); file) {
    const auto written = R::WriteFile(*file);
    Check(written.HasValue() && *written == text);
  }
  Platform::TResult<R::TDocument> parsed = R::Parse(text);
  if (!parsed) {
    Check(parsed.Error().Line >= 1 && parsed.Error().Column >= 1 && !parsed.Error().Message.empty());
    return 0;
  }
  R::TDocument& document = parsed.Value();
  // Reading then writing gives back the text.
  Check(R::Write(document) == text);

  // Setting one value, in our key and in the first key of the file, changes nothing else that
  // an import would see, and the result reads back.
  const std::string ours = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK";
  std::string theirs = ours;
  for (const R::TEntry& entry : document.Entries)
    if (entry.Kind == R::TEntryKind::Key) {
      theirs = entry.KeyPath;
      break;
    }
  const std::vector<std::uint8_t> bytes(data, data + (size < 40 ? size : 40));
  const auto mentioned = Mentioned(document);
  R::TDocument edited = document;
  const bool setOurs = R::SetValue(edited, ours, "DACrange0", R::TypeBinary, bytes);
  const bool setTheirs = R::SetValue(edited, theirs, "Fuzz", R::TypeString, bytes);
  Check(setOurs);
  Platform::TResult<R::TDocument> reread = R::Parse(R::Write(edited));
  Check(reread.HasValue());
  const R::TEntry* value = R::FindValue(reread.Value(), ours, "DACrange0");
  Check(value != nullptr && value->Type == R::TypeBinary && value->Data == bytes);
  if (setTheirs) {
    value = R::FindValue(reread.Value(), theirs, "Fuzz");
    Check(value != nullptr && value->Type == R::TypeString && value->Data == bytes);
  }
  for (const auto& [key, name] : mentioned) {
    const R::TEntry* before = R::FindValue(document, key, name);
    const R::TEntry* after = R::FindValue(reread.Value(), key, name);
    const bool touched = EqualsIgnoringCase(name, "DACrange0") || EqualsIgnoringCase(name, "Fuzz");
    if (!touched) Check(SameValue(before, after));
  }
  return 0;
}
