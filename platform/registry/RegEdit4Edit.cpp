// RegEdit4Edit.cpp - reading a document the way an import would.
// And edits that change only their own lines.
#include <algorithm>
#include <optional>
#include <string>

#include "RegEdit4Lexer.h"
#include "platform/registry/RegEdit4.h"

namespace Platform::RegEdit4 {

namespace {

using Detail::EqualsIgnoringCase;

// "A\B\" names the same key as "A\B".
std::string_view Trimmed(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

bool SameKey(std::string_view left, std::string_view right) { return EqualsIgnoringCase(Trimmed(left), Trimmed(right)); }

// True when `path` names a key below `key`.
bool IsBeneath(std::string_view path, std::string_view key) {
  path = Trimmed(path);
  key = Trimmed(key);
  return path.size() > key.size() + 1 && path[key.size()] == '\\' && EqualsIgnoringCase(path.substr(0, key.size()), key);
}

// A removal "[-removed]" takes away `key` when it is the key itself or one of its parents.
bool RemovalTakes(std::string_view removed, std::string_view key) { return SameKey(removed, key) || IsBeneath(key, removed); }

bool EndsWithLine(const TEntry& entry) { return !entry.Text.empty() && entry.Text.back() == '\n'; }

// The last entry of a file may lack a line ending; anything put after it needs one.
void EndLine(TDocument& document, std::size_t index) {
  if (!EndsWithLine(document.Entries[index])) document.Entries[index].Text += document.LineEnding;
}

TEntry MadeEntry(TEntryKind kind, std::string text) {
  TEntry entry;
  entry.Kind = kind;
  entry.Text = std::move(text);
  return entry;
}

// The index of the key's last section that an import keeps, if any.
std::optional<std::size_t> LastSection(const TDocument& document, std::string_view keyPath) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < document.Entries.size(); ++i) {
    const TEntry& entry = document.Entries[i];
    if (entry.Kind != TEntryKind::Key) continue;
    if (entry.Removes) {
      if (RemovalTakes(entry.KeyPath, keyPath)) last.reset();
    } else if (SameKey(entry.KeyPath, keyPath)) {
      last = i;
    }
  }
  return last;
}

// Adds "[key]" at the end, after a blank line, followed by a blank line, as the registry
// editor lays out its sections. Returns the key line's index.
std::size_t AppendSection(TDocument& document, std::string_view keyPath) {
  EndLine(document, document.Entries.size() - 1);
  if (document.Entries.back().Kind != TEntryKind::Blank)
    document.Entries.push_back(MadeEntry(TEntryKind::Blank, document.LineEnding));
  TEntry key = MadeEntry(TEntryKind::Key, FormatKey(keyPath, document.LineEnding));
  key.KeyPath = std::string(keyPath);
  document.Entries.push_back(std::move(key));
  const std::size_t index = document.Entries.size() - 1;
  document.Entries.push_back(MadeEntry(TEntryKind::Blank, document.LineEnding));
  return index;
}

// Removes the entries for which `remove`, called once for each entry in order, says so.
template <typename TPredicate>
void RemoveEntries(TDocument& document, TPredicate remove) {
  std::vector<TEntry> kept;
  kept.reserve(document.Entries.size());
  for (TEntry& entry : document.Entries)
    if (!remove(entry)) kept.push_back(std::move(entry));
  document.Entries = std::move(kept);
}

// Any section below the key, even one that a later line removes: deleting the key's own
// sections would leave it standing as that section's parent.
bool HasSubkeySection(const TDocument& document, std::string_view keyPath) {
  for (const TEntry& entry : document.Entries)
    if (entry.Kind == TEntryKind::Key && !entry.Removes && IsBeneath(entry.KeyPath, keyPath)) return true;
  return false;
}

}  // namespace

bool KeyExists(const TDocument& document, std::string_view keyPath) {
  bool exists = false;
  for (const TEntry& entry : document.Entries) {
    if (entry.Kind != TEntryKind::Key) continue;
    if (entry.Removes) {
      if (RemovalTakes(entry.KeyPath, keyPath)) exists = false;
    } else if (SameKey(entry.KeyPath, keyPath) || IsBeneath(entry.KeyPath, keyPath)) {
      exists = true;
    }
  }
  return exists;
}

const TEntry* FindValue(const TDocument& document, std::string_view keyPath, std::string_view name) {
  const TEntry* found = nullptr;
  bool inKey = false;
  for (const TEntry& entry : document.Entries) {
    if (entry.Kind == TEntryKind::Key) {
      // The values under a removal line belong to no key: an import skips them.
      inKey = !entry.Removes && SameKey(entry.KeyPath, keyPath);
      if (entry.Removes && RemovalTakes(entry.KeyPath, keyPath)) found = nullptr;
    } else if (entry.Kind == TEntryKind::Value && inKey && EqualsIgnoringCase(entry.Name, name)) {
      found = entry.Removes ? nullptr : &entry;
    }
  }
  return found;
}

bool IsWritableKeyPath(std::string_view keyPath) {
  return !keyPath.empty() && keyPath.front() != '-' && keyPath.find('\n') == std::string_view::npos;
}

bool CreateKey(TDocument& document, std::string_view keyPath) {
  if (!IsWritableKeyPath(keyPath)) return false;
  if (!KeyExists(document, keyPath)) AppendSection(document, keyPath);
  return true;
}

bool SetValue(TDocument& document, std::string_view keyPath, std::string_view name, std::uint32_t type,
              std::span<const std::uint8_t> data) {
  if (!IsWritableKeyPath(keyPath)) return false;
  // Version 5 text is Unicode: a string's bytes that are no UTF-8 have no place in it.
  std::vector<std::uint8_t> wide;
  if (document.Version == TVersion::Version5 && Detail::IsTextType(type) &&
      !Detail::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), wide))
    return false;
  TEntry value = MadeEntry(TEntryKind::Value, FormatValue(name, type, data, document.LineEnding, document.Version));
  value.Name = std::string(name);
  value.Type = type;
  value.Data.assign(data.begin(), data.end());

  if (const TEntry* found = FindValue(document, keyPath, name); found != nullptr) {
    TEntry& old = document.Entries[static_cast<std::size_t>(found - document.Entries.data())];
    // The last line of the file keeps having no line ending.
    if (!EndsWithLine(old)) value.Text.resize(value.Text.size() - document.LineEnding.size());
    old = std::move(value);
    return true;
  }

  const std::optional<std::size_t> section = LastSection(document, keyPath);
  std::size_t after = section ? *section : AppendSection(document, keyPath);
  for (std::size_t i = after + 1; i < document.Entries.size() && document.Entries[i].Kind != TEntryKind::Key; ++i)
    if (document.Entries[i].Kind == TEntryKind::Value) after = i;
  EndLine(document, after);
  document.Entries.insert(document.Entries.begin() + static_cast<std::ptrdiff_t>(after + 1), std::move(value));
  return true;
}

bool DeleteValue(TDocument& document, std::string_view keyPath, std::string_view name) {
  const bool present = FindValue(document, keyPath, name) != nullptr;
  bool inKey = false;
  RemoveEntries(document, [&](const TEntry& entry) {
    if (entry.Kind == TEntryKind::Key) inKey = !entry.Removes && SameKey(entry.KeyPath, keyPath);
    return entry.Kind == TEntryKind::Value && inKey && EqualsIgnoringCase(entry.Name, name);
  });
  return present;
}

bool DeleteKey(TDocument& document, std::string_view keyPath) {
  if (!KeyExists(document, keyPath) || HasSubkeySection(document, keyPath)) return false;
  bool inKey = false;
  RemoveEntries(document, [&](const TEntry& entry) {
    if (entry.Kind == TEntryKind::Key) inKey = !entry.Removes && SameKey(entry.KeyPath, keyPath);
    return inKey;
  });
  return true;
}

}  // namespace Platform::RegEdit4
