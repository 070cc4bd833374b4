// Settings.cpp - settings, settings range, settings default and save.
// The settings the library loaded, from which file, and what kept it from reading them.
#include "Settings.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "BlockJson.h"
#include "CommandLine.h"
#include "Dravik.h"
#include "Driver.h"
#include "SettingsFile.h"
#include "SettingsStore.h"
#include "platform/registry/RegEdit4.h"

namespace Tool {

namespace {

namespace RegEdit4 = Platform::RegEdit4;

constexpr int Failed = 1;
constexpr const char* KeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK";
// One byte for each of a card's 16 channels. A value of another length is not read in part but
// counts as absent.
constexpr int RangeRowSize = 16;
constexpr int WordSize = 2;

const char* RangeMeaning(unsigned code) {
  switch (code) {
    case 0: return "-10 to +10 V";
    case 1: return "0 to +10 V";
    case 2: return "-5 to +5 V";
    default: return "no output range: SetDAVoltage writes nothing";
  }
}

// The card number is appended to the stem: "DACrange" and 2 give "DACrange2".
std::string CardName(const char* stem, int card) { return stem + std::to_string(card); }

// Says on standard error that the settings cannot be read, and what follows from it.
int Unreadable(const TRegistryView& view) {
  // view.Error is dereferenced without a test, so callers come here only after finding it set.
  // They return the result as their exit code.
  std::fprintf(stderr, "dravik: the settings cannot be read: %s\n", view.Error->Describe().c_str());
  std::fprintf(stderr,
               "dravik: until the file is mended the library loads every range code and default output as 0 "
               "and refuses to save\n");
  return Failed;
}

std::string TypeName(std::uint32_t type) {
  switch (type) {
    case RegEdit4::TypeString: return "a string";
    case RegEdit4::TypeExpandString: return "an expandable string";
    case RegEdit4::TypeBinary: return "binary data";
    case RegEdit4::TypeDword: return "a dword";
    case RegEdit4::TypeMultiString: return "a multi-string";
    default: return "a value of type " + std::to_string(type);
  }
}

// The value's bytes when it is binary data of exactly `size` bytes, as the library reads it.
const RegEdit4::TEntry* Binary(const TRegistryView& view, const std::string& name, std::size_t size) {
  if (!view.Document) return nullptr;
  const RegEdit4::TEntry* entry = RegEdit4::FindValue(*view.Document, KeyPath, name);
  // Absent, of another type and of another size all look the same to the caller. PassedOver tells
  // them apart.
  if (entry == nullptr || entry->Type != RegEdit4::TypeBinary || entry->Data.size() != size) return nullptr;
  return entry;
}

// Value is the name of the registry value, not its content. Why is a full explanation, ready to
// print: where it stands, what was found, what was expected and what the library did instead.
struct TPassedOver {
  std::string Value;
  std::string Why;
};

// The values that the library loads but found of another type or size: it read them as absent.
std::vector<TPassedOver> PassedOver(const TRegistryView& view) {
  std::vector<TPassedOver> found;
  if (!view.Document) return found;
  auto check = [&](const std::string& name, std::size_t size, const std::string& consequence) {
    const RegEdit4::TEntry* entry = RegEdit4::FindValue(*view.Document, KeyPath, name);
    // An absent value is normal and not reported; only one that is present in the wrong form is. A
    // DACrange1 of 8 binary bytes is reported as "binary data of 8 bytes", where 16 are needed,
    // with the consequence that card 1's range codes are 0.
    if (entry == nullptr || (entry->Type == RegEdit4::TypeBinary && entry->Data.size() == size)) return;
    std::string why = TypeName(entry->Type) + " of " + std::to_string(entry->Data.size()) +
                      " bytes; the library reads only binary data of " + std::to_string(size) +
                      " bytes, so it took the value as absent: " + consequence;
    // The place is put in front only when the entry has a line number above 0.
    if (entry->Line > 0) why = view.Path + ":" + std::to_string(entry->Line) + ": " + why;
    found.push_back({name, why});
  };
  for (int card = 0; card < Rtd::CardCount; ++card) {
    check(CardName("DACrange", card), RangeRowSize, "card " + std::to_string(card) + "'s range codes are 0");
    check(CardName("Output", card), WordSize, "card " + std::to_string(card) + "'s default output is 0");
  }
  return found;
}

// The driver's values that a save writes and the library never reads, those present.
std::vector<std::pair<std::string, unsigned>> SavedDriverValues(const TRegistryView& view) {
  std::vector<std::string> names{"Fscan", "Mainsf", "NCards"};
  for (int card = 0; card < Rtd::CardCount; ++card) names.push_back(CardName("Port", card));
  std::vector<std::pair<std::string, unsigned>> values;
  // Values absent or of the wrong form are left out, so the list can be shorter than `names`. The
  // word is stored low byte first: bytes 2C 01 give 0x2C + 0x01 x 256 = 300.
  for (const std::string& name : names)
    if (const RegEdit4::TEntry* entry = Binary(view, name, WordSize))
      values.emplace_back(name, entry->Data[0] | (unsigned{entry->Data[1]} << 8));
  return values;
}

// Two sources meet here: DACRanges and DefOutput are the library's variables in memory, while
// Saved and PassedOver are read from the registry view. Without a document in the view those two
// are present but empty, so a reader finds the same keys either way.
nlohmann::ordered_json SettingsJson(const TRegistryView& view) {
  nlohmann::ordered_json json;
  json["RegistryFile"] = view.Path;
  json["Key"] = KeyPath;
  json["Readable"] = !view.Error.has_value();
  // Null when there is no error, so the key is present in both cases.
  json["Error"] = view.Error ? nlohmann::ordered_json(view.Error->Describe()) : nullptr;
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (int card = 0; card < Rtd::CardCount; ++card) {
    nlohmann::ordered_json row = nlohmann::ordered_json::array();
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) row.push_back(DACRanges[card][channel]);
    ranges.push_back(row);
  }
  json["DACRanges"] = ranges;
  json["DefOutput"] = {DefOutput[0], DefOutput[1], DefOutput[2], DefOutput[3]};
  nlohmann::ordered_json saved = nlohmann::ordered_json::object();
  for (const auto& [name, word] : SavedDriverValues(view)) saved[name] = word;
  json["Saved"] = saved;
  nlohmann::ordered_json passed = nlohmann::ordered_json::array();
  // The inner braces are two pairs that each start with a string, which the JSON library turns
  // into one object with the keys Value and Why, not into a nested array.
  for (const TPassedOver& value : PassedOver(view)) passed.push_back({{"Value", value.Value}, {"Why", value.Why}});
  json["PassedOver"] = passed;
  return json;
}

// Callers must have ruled out view.Error first: the codes and outputs printed come from the
// library's variables, and this text does not say that a read failed.
void PrintSettings(const TRegistryView& view) {
  std::printf("%s: %s\n", SettingsPlaceName, view.Path.c_str());
  if (view.Path != KeyPath) std::printf("Key: %s\n", KeyPath);  // in the file; on Windows the place is the key
  std::printf("Range codes (DACRanges), channels 0 to 15; 0: %s, 1: %s, 2: %s, 3 to 255: no output range\n",
              RangeMeaning(0), RangeMeaning(1), RangeMeaning(2));
  for (int card = 0; card < Rtd::CardCount; ++card) {
    std::printf("  card %d:", card);
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %u", DACRanges[card][channel]);
    std::printf("\n");
  }
  std::printf("Default outputs (DefOutput):");
  for (int card = 0; card < Rtd::CardCount; ++card)
    std::printf("%s card %d 0x%04X", card > 0 ? "," : "", card, DefOutput[card]);
  std::printf("\n");
  const auto saved = SavedDriverValues(view);
  std::printf("Saved from the driver (written by save, never read):");
  if (saved.empty()) std::printf(" nothing yet");
  for (std::size_t i = 0; i < saved.size(); ++i) {
    // rfind with position 0 can match only at the start, so this tests for the prefix "Port".
    // Ports are printed in hex and the others in decimal: 768 shows as 0x300 for Port0 but as 768
    // for Fscan.
    const bool port = saved[i].first.rfind("Port", 0) == 0;
    // Both formats take the same arguments in the same order, so they must be changed together.
    std::printf(port ? "%s %s 0x%03X" : "%s %s %u", i > 0 ? "," : "", saved[i].first.c_str(), saved[i].second);
  }
  std::printf("\n");
  for (const TPassedOver& value : PassedOver(view))
    std::printf("Passed over: \"%s\": %s\n", value.Value.c_str(), value.Why.c_str());
}

// DravikSaveRegistry, with what it wrote, once the file is known to read. The values of the
// file that this command did not change are read again first, under the store's lock, so that
// a save by another program since the library's load is not reverted (SettingsFile.h).
int Save(const TRegistryView& view, const std::string& what, const TSettingsValues& loaded, const TOwnChanges& own) {
  // `loaded` holds the values before this command's change and `own` marks which of them it
  // changed; the merge needs both to tell its own change from another program's.
  if (const Platform::TStatus saved = SaveMerged(loaded, own); !saved) {
    // A reason found for the path is printed in place of the status's own text; the status is
    // described only when there is none.
    if (const std::string why = WhyNotSaved(view.Path); !why.empty())
      std::fprintf(stderr, "dravik: the settings were not saved in %s%s\n", view.Path.c_str(), why.c_str());
    else
      std::fprintf(stderr, "dravik: %s\n", saved.Error().Describe().c_str());
    return Failed;
  }
  std::printf("%s; saved in %s%s\n", what.c_str(), view.Path.c_str(),
              RTD != nullptr ? ", with the driver's Fscan, Mainsf, NCards and ports"
                             : "; no block, so the driver's Fscan, Mainsf, NCards and ports were left as they were");
  return 0;
}

}  // namespace

int ShowSettings(bool json) {
  // The settings need no driver: none is opened.
  const TQuietLoad quiet(/*openDriver=*/false);
  TUnits units(/*quiet=*/true, /*checkSettings=*/false);
  const TRegistryView view = ReadSettingsRegistry();
  // JSON is printed even when the settings cannot be read, since it carries Readable and Error
  // itself. The plain text is not, and in both cases the message on standard error and exit 1
  // follow.
  if (json) std::printf("%s\n", ReadableJson(SettingsJson(view)).c_str());
  if (view.Error) return Unreadable(view);
  if (!json) PrintSettings(view);
  return 0;
}

// `card` and `channel` index the arrays directly, with no check here. The command line limits them
// to 0 to 3 and 0 to 15, and any other caller must do the same.
int SetRangeCode(std::int32_t card, std::int32_t channel, std::uint8_t code) {
  // The driver's values are saved too when it is there; none is no failure, and not said.
  const TQuietLoad quiet(/*openDriver=*/true);
  TUnits units(/*quiet=*/true, /*checkSettings=*/false);
  const TRegistryView view = ReadSettingsRegistry();
  // Returns before DACRanges is touched, so with unreadable settings nothing is changed and no
  // save is tried.
  if (view.Error) return Unreadable(view);
  // Taken before the new code is stored, so it holds what the library loaded. For card 1, channel
  // 2, only own.Range[1][2] becomes true, and every other value counts as not changed by this
  // command.
  const TSettingsValues loaded = TSettingsValues::Library();
  TOwnChanges own;
  own.Range[card][channel] = true;
  DACRanges[card][channel] = code;
  return Save(view, "card " + std::to_string(card) + " analog output " + std::to_string(channel) + ": range code " +
                        std::to_string(code) + " (" + RangeMeaning(code) + ")",
              loaded, own);
}

int SetDefaultOutput(std::int32_t card, std::uint16_t word) {
  const TQuietLoad quiet(/*openDriver=*/true);
  TUnits units(/*quiet=*/true, /*checkSettings=*/false);
  const TRegistryView view = ReadSettingsRegistry();
  if (view.Error) return Unreadable(view);
  // As in SetRangeCode, the snapshot must come before DefOutput is changed; `own` then marks this
  // card's word alone.
  const TSettingsValues loaded = TSettingsValues::Library();
  TOwnChanges own;
  own.Default[card] = true;
  DefOutput[card] = word;
  char text[64];
  // The longest text, "card 3: default output 0xFFFF", has 29 characters, so it fits for the cards
  // 0 to 3 that the command line allows.
  std::snprintf(text, sizeof text, "card %d: default output 0x%04X", card, unsigned{word});
  return Save(view, text, loaded, own);
}

int SaveSettings() {
  const TQuietLoad quiet(/*openDriver=*/true);
  TUnits units(/*quiet=*/true, /*checkSettings=*/false);
  const TRegistryView view = ReadSettingsRegistry();
  if (view.Error) return Unreadable(view);
  // Nothing of this command's own: the file's present values are written back as they are.
  const TSettingsValues loaded = TSettingsValues::Library();
  const TOwnChanges none;
  return Save(view, "DACRanges and DefOutput as the file holds them", loaded, none);
}

// Nothing is done while the command line is parsed: each callback only stores in `run` what the
// caller is to execute later. `run` is captured by reference, so it must outlive the parsing.
void AddSettingsCommands(CLI::App& app, std::function<int()>& run) {
  struct TArguments {
    bool Json = false;
    std::int32_t Card = 0, Channel = 0;
    int Code = 0, Word = 0;
  };
  // Static, because the options write into it during parsing and the stored functions read it
  // later, both after this function has returned. That is also why those lambdas need no capture.
  // `range` and `default` share Card, which works because at most one of them can be given.
  static TArguments arguments;

  // "from which registry file" on POSIX, "from which registry key" on Windows.
  std::string place = SettingsPlaceName;
  // The name is used in the middle of a sentence, so its first letter is made small. The cast to
  // unsigned char is needed because tolower is undefined for negative values other than EOF.
  place[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(place[0])));
  CLI::App* settings = app.add_subcommand(
      "settings", "the range codes and default outputs the library loaded, and from which " + place);
  settings->add_flag("--json", arguments.Json, "as JSON");
  settings->require_subcommand(0, 1);
  settings->callback([&run, settings] {
    // Plain "settings" shows the settings. When `range` or `default` was given, `run` is left to
    // that subcommand's callback.
    if (settings->get_subcommands().empty()) run = [] { return ShowSettings(arguments.Json); };
  });

  CLI::App* range = settings->add_subcommand(
      "range", "set the range code of analog output CHANNEL of CARD and save (read at the library's next load)");
  // The limits here and on CHANNEL are what keep the array indexes in SetRangeCode within bounds.
  range->add_option("CARD", arguments.Card, "card 0 to 3")->required()->transform(WholeNumber(0, 3));
  range->add_option("CHANNEL", arguments.Channel, "channel 0 to 15")->required()->transform(WholeNumber(0, 15));
  range->add_option("CODE", arguments.Code, "0: -10 to +10 V, 1: 0 to +10 V, 2: -5 to +5 V, 3 to 255: no output")
      ->required()
      ->transform(WholeNumber(0, 255));
  range->callback([&run] {
    // The cast loses nothing, because CODE was limited to 0 to 255 above.
    run = [] { return SetRangeCode(arguments.Card, arguments.Channel, static_cast<std::uint8_t>(arguments.Code)); };
  });

  CLI::App* defaults =
      settings->add_subcommand("default", "set the default output word of CARD (DefOutput) and save");
  defaults->add_option("CARD", arguments.Card, "card 0 to 3")->required()->transform(WholeNumber(0, 3));
  defaults->add_option("WORD", arguments.Word, "0 to 65535, or 0x0000 to 0xFFFF")->required()->transform(WholeNumber(0, 65535));
  defaults->callback([&run] {
    // WORD was limited to 0 to 65535, so it fits the 16 bits whole.
    run = [] { return SetDefaultOutput(arguments.Card, static_cast<std::uint16_t>(arguments.Word)); };
  });

  CLI::App* save = app.add_subcommand(
      "save", "DravikSaveRegistry: the settings as loaded and, with a block, the driver's Fscan, Mainsf, NCards, ports");
  save->callback([&run] { run = [] { return SaveSettings(); }; });
}

}  // namespace Tool
