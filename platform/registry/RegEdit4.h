// RegEdit4.h - the registry editor's text format, REGEDIT4 and version 5.
// Parser, look-ups, edits and writer, byte-exact.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"

/* A REGEDIT4 file is what the registry editor exports and imports:
 *
 *   REGEDIT4
 *
 *   [HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\DRAVIK]
 *   "DACrange0"=hex:00,01,02,00,00,00,00,00,00,00,00,00,00,00,00,00
 *   "Text"="with \"quotes\" and \\ backslashes"
 *   "Count"=dword:0000000a
 *   "List"=hex(7):61,00,00,\
 *     00
 *   @="the default value"
 *   ; a comment
 *   [-HKEY_LOCAL_MACHINE\SOFTWARE\Gone]
 *   "Removed"=-
 *
 * The document keeps every line exactly as it was read; look-ups read it the way an import
 * would (in order: a later value replaces an earlier one, "[-key]" removes a key and its
 * subkeys, "name"=- removes a value), and edits change only the lines they must. So reading
 * then writing gives back the same text, and text that is written reads back as the same values.
 * Keys and value names compare without regard to ASCII case, as the registry's do.
 */
namespace Platform::RegEdit4 {

// Value types by their registry numbers.
inline constexpr std::uint32_t TypeNone = 0;
inline constexpr std::uint32_t TypeString = 1;
inline constexpr std::uint32_t TypeExpandString = 2;
inline constexpr std::uint32_t TypeBinary = 3;
inline constexpr std::uint32_t TypeDword = 4;
inline constexpr std::uint32_t TypeMultiString = 7;

enum class TEntryKind {
  Header,   // the first line, "REGEDIT4"
  Blank,    // only spaces and tabs
  Comment,  // starts with ';'
  Key,      // "[path]" or "[-path]"
  Value,    // "name"=data, @=data, or "name"=-
};

// One logical line of the file: one physical line, or several when hex data continues.
struct TEntry {
  TEntryKind Kind = TEntryKind::Blank;
  std::string Text;  // the lines exactly as in the file, line endings included
  int Line = 0;      // the first line's number in the file; 0 for a line made by an edit

  // Key: the path between the brackets, without the '-' of a removal.
  // Value: Name is "" for the default value (@).
  std::string KeyPath;
  std::string Name;
  bool Removes = false;  // "[-path]" or "name"=-
  std::uint32_t Type = TypeNone;
  std::vector<std::uint8_t> Data;  // a string's data ends with its terminating zero byte
};

// The two versions of the format. Version 5 ("Windows Registry Editor Version 5.00", as the
// registry editor exports today) has the same lines; its text is Unicode, and the data of
// hex(1):, hex(2): and hex(7): values is UTF-16LE in the file (UTF-8 in a document, as its
// strings are).
enum class TVersion { Regedit4, Version5 };

// How the file's text is stored: its bytes as they are (REGEDIT4, or version 5 in UTF-8),
// UTF-8 after a byte-order mark, or UTF-16LE after a byte-order mark (what the editor writes).
enum class TEncoding { Bytes, Utf8WithMark, Utf16Le };

struct TDocument {
  std::vector<TEntry> Entries;    // the header first
  std::string LineEnding = "\r\n";  // of the first line; used for every line an edit makes
  TVersion Version = TVersion::Regedit4;
  TEncoding Encoding = TEncoding::Bytes;
};

// What made a text unreadable, and where: the one error type of our code. A parse error has
// the kind Format, its line (1-based) and column (1-based, in bytes) and, when the text came
// from a file, the file; Describe() gives "file:line:column: message".
using TError = Platform::TError;

// Reads a whole file's text (UTF-8, or 8-bit bytes), either version: the document, or the first
// thing that was wrong.
Platform::TResult<TDocument> Parse(std::string_view text);

// The document's text: every entry's Text in order.
std::string Write(const TDocument& document);

// A whole file's bytes in any of the encodings, told apart by the byte-order mark; an error
// names what was found ("a version 5 file in UTF-16LE"). WriteFile gives the bytes back in
// the document's own encoding, so that reading then writing gives the same bytes; an error
// when an edit put bytes in that UTF-16LE cannot hold (text that is not UTF-8).
Platform::TResult<TDocument> ParseFile(std::string_view bytes);
Platform::TResult<std::string> WriteFile(const TDocument& document);

// A document with the header line only, its lines ending in `lineEnding` ("\r\n" or "\n").
TDocument NewDocument(std::string_view lineEnding = "\r\n");

// The line(s) the writer makes for a key or a value; strings as "text" when they can be read
// back exactly, DWORDs as dword:, everything else as hex: or hex(N): with continued lines.
std::string FormatKey(std::string_view keyPath, std::string_view lineEnding);
std::string FormatValue(std::string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
                        std::string_view lineEnding, TVersion version = TVersion::Regedit4);

// True when the key is there after an import of the document: it has a section, or one of its
// subkeys has.
bool KeyExists(const TDocument& document, std::string_view keyPath);

// The entry that holds the value after an import, or null when it is absent.
const TEntry* FindValue(const TDocument& document, std::string_view keyPath, std::string_view name);

// True when a key line can carry the path: not empty, no line feed, and no '-' first (that
// would read as a removal).
bool IsWritableKeyPath(std::string_view keyPath);

// Adds a section for the key at the end when it does not exist. False, and nothing changed,
// when the path is not writable.
bool CreateKey(TDocument& document, std::string_view keyPath);

// Replaces the value where it stands, or adds it after the last value of the key's last section
// (adding a section at the end when the key has none). False, and nothing changed, when the
// key's path is not writable, or when a version 5 document is to hold a string (type 1, 2 or 7)
// whose bytes are not UTF-8.
bool SetValue(TDocument& document, std::string_view keyPath, std::string_view name, std::uint32_t type,
              std::span<const std::uint8_t> data);

// Removes every line of the value in the key's sections; true when the value was there.
bool DeleteValue(TDocument& document, std::string_view keyPath, std::string_view name);

// Removes the key's sections with all their lines; false, and nothing changed, when the key is
// absent or has a subkey section.
bool DeleteKey(TDocument& document, std::string_view keyPath);

}  // namespace Platform::RegEdit4
