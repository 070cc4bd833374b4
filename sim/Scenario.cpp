// Scenario.cpp - lexer, parser and writer of the simulated driver's scenario files.
#include "Scenario.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "ScenarioFile.h"

namespace Sim {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;

// Used for a setting's key or value that is refused. Lines and section names that cannot be placed
// get TErrorKind::Format in ApplyScenario and CheckSection instead.
TError Invalid(std::string message) { return TError(TErrorKind::Invalid, std::move(message)); }

// ---- Lexer: lines into sections and key = value pairs; values into words. ----

std::string_view Trim(std::string_view text) {
  // '\r' counts as a blank because ApplyScenario cuts lines at '\n' alone: a file with CRLF line
  // ends leaves a '\r' at the end of each line.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// There is no quoting: the first '#' or ';' ends the content wherever it stands, so no value can
// hold either character.
std::string_view StripComment(std::string_view line) {
  const std::size_t at = line.find_first_of("#;");
  return at == std::string_view::npos ? line : line.substr(0, at);
}

// The words are views into `text`, not copies, and must not outlive it.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    // Blanks at the end of the text leave `end` equal to `at`; the test keeps them from adding an
    // empty word, so "a  b " gives two words.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Text from the file, for a message: bytes that are not printable ASCII (a zero byte among
// them, which would cut the message short) and the backslash are escaped.
std::string Escaped(std::string_view text) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte from 0x80 up would be negative and the
    // shift below would index outside Digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      // Doubling the backslash keeps the text's own "\x09" distinct from an escaped tab, which is
      // written as \x09.
      escaped.append("\\\\");
    } else if (byte >= 0x20 && byte < 0x7F) {
      escaped.push_back(c);
    } else {
      escaped.append("\\x");
      escaped.push_back(Digits[byte >> 4]);
      escaped.push_back(Digits[byte & 15]);
    }
  }
  return escaped;
}

std::string Quoted(std::string_view text) {
  // Built by appends: GCC 12 at -O3 warns falsely (-Wrestrict) about "'" + std::string(...).
  std::string quoted;
  quoted.push_back('\'');
  quoted.append(Escaped(text));
  quoted.push_back('\'');
  return quoted;
}

// ---- Numbers. ----

std::optional<double> ParseDouble(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  // Requiring `ptr` at the end refuses trailing text such as "5V", and empty text already fails in
  // from_chars. The finite test is needed because from_chars accepts "inf" and "nan".
  if (error != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Decimal, or hexadecimal after 0x; at most `limit`.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t limit) {
  int base = 10;
  // At least one character must follow the prefix: a bare "0x" stays decimal, stops at the 'x' and
  // is refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value, base);
  // from_chars takes no minus sign for an unsigned type, so "-1" fails here, as does a number too
  // large for 64 bits. Callers pass the largest value of their target as `limit`, which is what
  // makes their narrowing casts lossless.
  if (text.empty() || error != std::errc() || ptr != end || value > limit) return std::nullopt;
  return value;
}

// The shortest text that reads back as the same double (std::to_chars without a precision).
std::string WriteDouble(double value) {
  // The shortest form of a double needs far fewer than 64 characters, so the "0" below is only a
  // formal fallback.
  char buffer[64];
  const auto [ptr, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, ptr) : std::string("0");
}

// "KEY 'TEXT' is not EXPECTED", naming the setting as it was shown to the user.
TError NumberError(std::string_view what, std::string_view text, std::string_view expected) {
  // For example: frequency '-1' is not a rate from 0 to 1e9. An empty `what` leaves out the
  // leading blank as well.
  std::string message(what);
  if (!message.empty()) message += " ";
  return Invalid(message + Quoted(text) + " is not " + std::string(expected));
}

// `out` is written only on success. This limit is just for a single number; whether a generator
// stays within the inputs' range is decided by CheckInputRange once all its keys are read.
TStatus Volts(std::string_view key, std::string_view text, double& out) {
  const auto value = ParseDouble(text);
  if (!value || std::fabs(*value) > MaxVolts) return NumberError(key, text, "a number of volts within 1e6");
  out = *value;
  return {};
}

// Zero is accepted for a generator's frequency and for pulse_rate, but not for the steps per
// second of a digital count or walk.
TStatus Rate(std::string_view key, std::string_view text, double& out, bool allowZero) {
  const auto value = ParseDouble(text);
  if (!value || *value > MaxRate || *value < 0.0 || (!allowZero && *value == 0.0))
    return NumberError(key, text, allowZero ? "a rate from 0 to 1e9" : "a rate above 0, at most 1e9");
  out = *value;
  return {};
}

// ---- Generators. ----

struct TWaveName {
  const char* Name;
  TWaveKind Kind;
  const char* Keys;  // the keys that apply, space-separated
};

// This table serves both directions: ApplyGenerator finds the kind and the permitted keys here,
// and WriteGenerator takes the name from it. A new kind needs a row here, a branch in GeneratorKey
// for each new key, and cases in CheckInputRange and WriteGenerator.
constexpr TWaveName WaveNames[] = {
    {"constant", TWaveKind::Constant, "volts"},
    {"sine", TWaveKind::Sine, "amplitude frequency offset phase"},
    {"square", TWaveKind::Square, "amplitude frequency offset phase"},
    {"ramp", TWaveKind::Ramp, "amplitude frequency offset phase"},
    {"noise", TWaveKind::Noise, "amplitude offset seed"},
    {"loopback", TWaveKind::Loopback, "range"},
};

const TWaveName& WaveName(TWaveKind kind) {
  for (const TWaveName& name : WaveNames)
    if (name.Kind == kind) return name;
  // A kind without a row would be written under the name of the first one, "constant".
  return WaveNames[0];
}

// Compares whole words, so a part of a key such as "amp" does not match "amplitude".
bool KeyApplies(const TWaveName& wave, std::string_view key) {
  for (std::string_view word : Words(wave.Keys))
    if (word == key) return true;
  return false;
}

// ApplyGenerator asks KeyApplies first, so the error at the end is reached only for a key that
// WaveNames lists but that has no branch here.
TStatus GeneratorKey(TGenerator& g, std::string_view key, std::string_view value) {
  if (key == "volts") return Volts(key, value, g.Volts);
  if (key == "amplitude") return Volts(key, value, g.Amplitude);
  if (key == "offset") return Volts(key, value, g.Offset);
  if (key == "frequency") return Rate(key, value, g.Frequency, true);
  if (key == "phase") {
    const auto phase = ParseDouble(value);
    if (!phase || std::fabs(*phase) > 1.0e6) return NumberError(key, value, "a number of degrees within 1e6");
    g.Phase = *phase;
    return {};
  }
  if (key == "seed") {
    const auto seed = ParseUnsigned(value, 0xFFFFFFFFu);
    if (!seed) return NumberError(key, value, "an integer from 0 to 4294967295");
    g.Seed = static_cast<std::uint32_t>(*seed);
    return {};
  }
  if (key == "range") {
    const auto range = ParseUnsigned(value, 255);
    if (!range) return NumberError(key, value, "a range code from 0 to 255");
    g.Range = static_cast<std::uint8_t>(*range);
    return {};
  }
  return Invalid("unknown generator key " + Quoted(key));
}

// The analog inputs measure -10 to +10 V: a generator that would go beyond cannot be simulated.
constexpr double InputLimitVolts = 10.0;

TStatus CheckInputRange(const TGenerator& g) {
  const char* const range = " outside the inputs' range of -10 to +10 V";
  switch (g.Kind) {
    case TWaveKind::Constant:
      if (std::fabs(g.Volts) > InputLimitVolts) return Invalid(WriteDouble(g.Volts) + " V is" + range);
      return {};
    case TWaveKind::Sine:
    case TWaveKind::Square:
    case TWaveKind::Ramp:
    case TWaveKind::Noise: {
      // The signs are dropped because the signal is taken to swing to both sides of the offset:
      // offset -6 with amplitude 5 counts as 11 V and is refused, while offset 6 with amplitude 4
      // gives exactly 10 V and passes.
      const double peak = std::fabs(g.Offset) + std::fabs(g.Amplitude);
      if (peak > InputLimitVolts)
        return Invalid("offset " + WriteDouble(g.Offset) + " and amplitude " + WriteDouble(g.Amplitude) + " reach " +
                       WriteDouble(peak) + " V," + range);
      return {};
    }
    case TWaveKind::Loopback:
      // A loopback takes a range code and no volts, so there is no level to compare.
      return {};
  }
  return {};
}

// ---- Settings. ----

// The name that errors give a setting.
std::string_view Shown(std::string_view key, TShownAs shownAs) { return shownAs ? *shownAs : key; }

// `key` selects the setting, while `shownAs` changes only the name in some messages. Errors from
// ApplyDigIn and ApplyGenerator name their own words and keys.
TStatus CardSetting(TCardConfig& card, std::string_view key, std::string_view value, TShownAs shownAs) {
  if (key == "pulse_rate") return Rate(Shown(key, shownAs), value, card.PulseRate, true);
  if (key == "scan_start" || key == "pulse_start") {
    const auto start = ParseUnsigned(value, 0xFFFFFFFFu);
    if (!start) return NumberError(Shown(key, shownAs), value, "a counter value from 0 to 4294967295");
    (key == "scan_start" ? card.ScanStart : card.PulseStart) = static_cast<std::uint32_t>(*start);
    return {};
  }
  if (key == "digin") return ApplyDigIn(card.DigIn, value);
  if (key == "ad") {
    // The text is parsed once into a local generator, so a faulty one leaves all the inputs as
    // they were. Order matters: "ad" after "ad3" overwrites input 3, while "ad3" after "ad" makes
    // an exception of it.
    TGenerator generator;
    KM_TRY(ApplyGenerator(generator, value));
    card.Inputs.fill(generator);
    return {};
  }
  if (key.size() > 2 && key.substr(0, 2) == "ad") {
    // The limit keeps the index inside Inputs: "ad15" is the last input, and "ad16" yields no
    // channel.
    const auto channel = ParseUnsigned(key.substr(2), ChannelCount - 1);
    if (!channel || key.substr(2, 2) == "0x")
      return Invalid("unknown key " + Quoted(key) + " (analog inputs are ad0 to ad15)");
    return ApplyGenerator(card.Inputs[*channel], value);
  }
  return Invalid("unknown key " + Quoted(key) + " in a card section");
}

TStatus DriverSetting(TSimConfig& config, std::string_view key, std::string_view value, TShownAs shownAs) {
  const std::string_view shown = Shown(key, shownAs);
  if (key == "fscan") {
    const auto fscan = ParseUnsigned(value, 65535);
    if (!fscan || *fscan == 0) return NumberError(shown, value, "a scan rate from 1 to 65535");
    config.Fscan = static_cast<std::uint16_t>(*fscan);
    return {};
  }
  if (key == "mainsf") {
    const auto mainsf = ParseUnsigned(value, 65535);
    if (!mainsf) return NumberError(shown, value, "a 16-bit value");
    config.Mainsf = static_cast<std::uint16_t>(*mainsf);
    return {};
  }
  if (key == "ncards") {
    const auto cards = ParseUnsigned(value, CardCount);
    if (!cards || *cards == 0) return NumberError(shown, value, "a number of cards from 1 to 4");
    config.NCards = static_cast<std::uint16_t>(*cards);
    return {};
  }
  if (key == "tick_rate") {
    if (value == "fscan") {  // the default: at the scan rate, at most 1000 per second
      // 0.0 is the stored mark for following fscan; WriteScenario turns it back into the word.
      config.TickRate = 0.0;
      return {};
    }
    // One message for both ends of the one range that is accepted.
    const auto rate = ParseDouble(value);
    // A typed 0 has to be refused, since storing it would silently mean "fscan".
    if (!rate || !(*rate > 0.0) || *rate > MaxTickRate)
      return NumberError(shown, value, "a rate above 0, at most 10000, or fscan");
    config.TickRate = *rate;
    return {};
  }
  if (key == "move_block") {
    // The words are matched exactly, in lower case; WriteScenario writes yes or no.
    if (value == "yes" || value == "true" || value == "1") config.MoveBlock = true;
    else if (value == "no" || value == "false" || value == "0") config.MoveBlock = false;
    else return NumberError(shown, value, "yes or no");
    return {};
  }
  return Invalid("unknown key " + Quoted(key) + " in [driver]");
}

}  // namespace

// Replaces the generator as a whole: keys left out take TGenerator's defaults, not the values it
// had before. On an error `generator` is unchanged.
TStatus ApplyGenerator(TGenerator& generator, std::string_view text) {
  const std::vector<std::string_view> words = Words(text);
  if (words.empty()) return Invalid("missing generator (constant, sine, square, ramp, noise or loopback)");
  const TWaveName* wave = nullptr;
  for (const TWaveName& name : WaveNames)
    if (words[0] == name.Name) wave = &name;
  if (wave == nullptr)
    return Invalid("unknown generator " + Quoted(words[0]) + " (constant, sine, square, ramp, noise or loopback)");
  TGenerator g;
  g.Kind = wave->Kind;
  // The keys may come in any order, and a repeated one takes its last value. No blanks may
  // surround the '=': "amplitude = 5" splits into three words and fails at the first.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t equals = words[i].find('=');
    if (equals == std::string_view::npos) {
      // A bare number is the volts of a constant.
      if (wave->Kind == TWaveKind::Constant && i == 1) {
        // Makes "constant 2.5" the same as "constant volts=2.5". It applies to the first word
        // after the name, so "constant 1 2" fails at the 2.
        KM_TRY(Volts("volts", words[i], g.Volts));
        continue;
      }
      return Invalid("expected key=value, found " + Quoted(words[i]));
    }
    const std::string_view key = words[i].substr(0, equals);
    const std::string_view value = words[i].substr(equals + 1);
    if (!KeyApplies(*wave, key))
      return Invalid("key " + Quoted(key) + " does not apply to " + wave->Name + " (it takes " + wave->Keys + ")");
    KM_TRY(GeneratorKey(g, key, value));
  }
  // This has to wait until the loop is done: the peak depends on offset and amplitude together,
  // and either may be given first.
  KM_TRY(CheckInputRange(g));
  generator = g;
  return {};
}

// Like ApplyGenerator, builds a fresh source and assigns it at the end, so an error leaves
// `source` unchanged and a new kind inherits nothing from the old one.
TStatus ApplyDigIn(TDigInSource& source, std::string_view text) {
  const std::vector<std::string_view> words = Words(text);
  const char* const expected = "expected pattern BITS, count RATE, walk RATE or loopback";
  if (words.empty()) return Invalid(expected);
  TDigInSource s;
  if (words[0] == "loopback") {
    if (words.size() != 1) return Invalid("loopback takes no value");
    s.Kind = TDigInKind::Loopback;
  } else if (words[0] == "pattern") {
    if (words.size() != 2) return Invalid("pattern takes one value, the bits");
    const auto bits = ParseUnsigned(words[1], 255);
    if (!bits) return NumberError("pattern", words[1], "a value from 0 to 255 (0xFF)");
    s.Kind = TDigInKind::Pattern;
    s.Bits = static_cast<std::uint8_t>(*bits);
  } else if (words[0] == "count" || words[0] == "walk") {
    if (words.size() != 2) return Invalid(std::string(words[0]) + " takes one value, the steps per second");
    s.Kind = words[0] == "count" ? TDigInKind::Count : TDigInKind::Walk;
    // The word itself serves as the setting's name in the message: count '0' is not a rate above
    // 0, at most 1e9.
    KM_TRY(Rate(words[0], words[1], s.Rate, false));
  } else {
    return Invalid(std::string(expected) + ", found " + Quoted(words[0]));
  }
  source = s;
  return {};
}

namespace {

// The card of a section "card N", or nothing.
std::optional<int> SectionCard(std::string_view section) {
  const std::vector<std::string_view> words = Words(section);
  // The number must be a single character: ParseUnsigned alone would also take "card 01" or "card
  // 0x1". Extra blanks between the two words do no harm, as Words skips them.
  if (words.size() != 2 || words[0] != "card" || words[1].size() != 1) return std::nullopt;
  const auto card = ParseUnsigned(words[1], CardCount - 1);
  if (!card) return std::nullopt;
  return static_cast<int>(*card);
}

TStatus CheckSection(std::string_view section) {
  // SectionCard is tested for holding a value, not for its number, so card 0 counts as known.
  if (section == "driver" || section == "cards" || SectionCard(section)) return {};
  return TError(TErrorKind::Format,
                "unknown section [" + Escaped(section) + "] (expected [driver], [card 0] to [card 3] or [cards])");
}

}  // namespace

TStatus ApplySetting(TSimConfig& config, std::string_view section, std::string_view key, std::string_view value,
                     TShownAs shownAs) {
  // This check comes first because the last line dereferences SectionCard's result: any section
  // that is neither "driver" nor "cards" is by then known to name a card.
  KM_TRY(CheckSection(section));
  if (section == "driver") return DriverSetting(config, key, value, shownAs);
  if (section == "cards") {
    // The text is parsed anew for each card, but whether it is accepted does not depend on the
    // card, so a faulty value fails at the first one and changes none.
    for (TCardConfig& card : config.Cards) KM_TRY(CardSetting(card, key, value, shownAs));
    return {};
  }
  return CardSetting(config.Cards[*SectionCard(section)], key, value, shownAs);
}

// Settings go straight into `config` in the order of their lines: a later line overrides an
// earlier one, settings not mentioned keep their values, and on an error the lines before it
// remain applied.
TStatus ApplyScenario(std::string_view text, TSimConfig& config) {
  std::string section;
  int line = 0;
  std::size_t at = 0;
  // Only the line is known here; LoadScenarioFile adds the file's name.
  const auto onLine = [&line](TError error) { return std::move(error).At("", line); };
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    ++line;
    const std::string_view content = Trim(StripComment(text.substr(at, end - at)));
    // After a last line without '\n' this becomes one more than the size, which ends the loop.
    // Text that ends in '\n' gives one more, empty line, which is skipped.
    at = end + 1;
    if (content.empty()) continue;
    if (content.front() == '[') {
      // This also refuses a lone "[", so the content has at least two characters when the brackets
      // are cut off below.
      if (content.back() != ']') return onLine(TError(TErrorKind::Format, "section header without ']'"));
      section = std::string(Trim(content.substr(1, content.size() - 2)));
      // Checking at the header reports a wrong name on its own line, even when no setting follows
      // it.
      if (TStatus known = CheckSection(section); !known) return onLine(std::move(known).Error());
      continue;
    }
    // Only the first '=' separates key from value; in "ad0 = sine amplitude=5" the second one
    // stays in the value for ApplyGenerator.
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos)
      return onLine(TError(TErrorKind::Format, "expected key = value, found " + Quoted(content)));
    const std::string_view key = Trim(content.substr(0, equals));
    const std::string_view value = Trim(content.substr(equals + 1));
    if (key.empty()) return onLine(TError(TErrorKind::Format, "missing key before '='"));
    // CheckSection refuses "[]", so an empty name here means that no header has been read yet.
    if (section.empty())
      return onLine(TError(TErrorKind::Format, "setting " + Quoted(key) + " before any [section]"));
    if (TStatus applied = ApplySetting(config, section, key, value); !applied)
      return onLine(std::move(applied).Error());
  }
  // The configuration as a whole is checked after the last line, and an error from this check gets
  // no line number here.
  return CheckConfig(config);
}

// Writes the keys that WaveNames lists for the kind, in the form that ApplyGenerator reads; a key
// added there has to be added here too, or saving a scenario loses it.
std::string WriteGenerator(const TGenerator& g) {
  std::string text = WaveName(g.Kind).Name;
  switch (g.Kind) {
    case TWaveKind::Constant:
      return text + " " + WriteDouble(g.Volts);
    case TWaveKind::Sine:
    case TWaveKind::Square:
    case TWaveKind::Ramp:
      return text + " amplitude=" + WriteDouble(g.Amplitude) + " frequency=" + WriteDouble(g.Frequency) +
             " offset=" + WriteDouble(g.Offset) + " phase=" + WriteDouble(g.Phase);
    case TWaveKind::Noise:
      return text + " amplitude=" + WriteDouble(g.Amplitude) + " offset=" + WriteDouble(g.Offset) +
             " seed=" + std::to_string(g.Seed);
    case TWaveKind::Loopback:
      // std::to_string takes the 8-bit code as an integer, so it is written as digits and not as a
      // character.
      return text + " range=" + std::to_string(g.Range);
  }
  return text;
}

std::string WriteDigIn(const TDigInSource& s) {
  switch (s.Kind) {
    case TDigInKind::Pattern: {
      // "0xFF" and its closing zero take five of the eight bytes.
      char bits[8];
      std::snprintf(bits, sizeof bits, "0x%02X", s.Bits);
      return std::string("pattern ") + bits;
    }
    case TDigInKind::Count: return "count " + WriteDouble(s.Rate);
    case TDigInKind::Walk: return "walk " + WriteDouble(s.Rate);
    case TDigInKind::Loopback: return "loopback";
  }
  return "loopback";
}

// Writes every setting the parser knows, defaults included, so the result of reading the text back
// does not depend on what the configuration held before. Numbers go through WriteDouble and keep
// their exact values.
std::string WriteScenario(const TSimConfig& config) {
  std::ostringstream out;
  out << "[driver]\n"
      << "fscan = " << config.Fscan << "\n"
      << "mainsf = " << config.Mainsf << "\n"
      << "ncards = " << config.NCards << "\n"
      << "tick_rate = " << (config.TickRate == 0.0 ? std::string("fscan") : WriteDouble(config.TickRate)) << "\n"
      << "move_block = " << (config.MoveBlock ? "yes" : "no") << "\n";
  // Each card gets its section whatever NCards says, so the settings of cards not in use are kept
  // as well.
  for (int card = 0; card < CardCount; ++card) {
    const TCardConfig& c = config.Cards[card];
    out << "\n[card " << card << "]\n"
        << "pulse_rate = " << WriteDouble(c.PulseRate) << "\n"
        << "scan_start = " << c.ScanStart << "\n"
        << "pulse_start = " << c.PulseStart << "\n"
        << "digin = " << WriteDigIn(c.DigIn) << "\n";
    for (int channel = 0; channel < ChannelCount; ++channel)
      out << "ad" << channel << " = " << WriteGenerator(c.Inputs[channel]) << "\n";
  }
  return out.str();
}

// `config` may be partly changed when this fails, as ApplyScenario works on it directly; a text
// that cannot be read leaves it untouched.
TStatus LoadScenarioFile(const std::string& path, TSimConfig& config) {
  std::string text;
  KM_TRY(ReadScenarioText(path, text));
  if (TStatus applied = ApplyScenario(text, config); !applied) {
    TError error = std::move(applied).Error();
    // Completes the place of the error: ApplyScenario has set the line, if there is one, and the
    // path is known here.
    error.File = path;
    return error;
  }
  return {};
}

}  // namespace Sim
