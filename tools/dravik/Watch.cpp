// Watch.cpp - dravik watch.
// Four TKM2208, one per card, drawn on the terminal several times a second, and the keys that act through
// them.
#include "Watch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BlockAccess.h"
#include "CardView.h"
#include "CommandLine.h"
#include "Dravik.h"
#include "Driver.h"
#include "DriverLink.h"
#include "DriverRoutes.h"
#include "KM2208.h"
#include "ServedCard.h"
#include "ViewConsole.h"

namespace Tool {

namespace {

constexpr int Failed = 1;
// The size Draw() fills: 4 heading lines, 4 cards, a blank, the port line, 8 input rows, 3 lines
// of outputs, the keys and the message make 23. A line added there must be added to ViewRows too.
constexpr int ViewColumns = 80;
constexpr int ViewRows = 23;
constexpr int BarWidth = 20;
constexpr std::size_t LongestInput = 40;

// The text is cut at 255 characters. The values go straight to snprintf, so strings must be passed
// as c_str() and each type must match its conversion.
std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// The wall clock's time of day, to the millisecond.
std::string TimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  LocalTime(std::chrono::system_clock::to_time_t(now), local);
  return Format("%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(milliseconds));
}

// `line` cut to `columns` bytes, never inside a UTF-8 sequence.
std::string Fitted(std::string line, int columns) {
  // The size counts bytes, not characters, so a line with multi-byte characters may be cut before
  // it fills the width. If a two-byte character lies at bytes 4 and 5 and the limit is 5, line[5]
  // is a continuation byte, so the cut moves back to 4 and drops the whole character.
  if (static_cast<int>(line.size()) <= columns) return line;
  std::size_t size = static_cast<std::size_t>(columns);
  while (size > 0 && (static_cast<unsigned char>(line[size]) & 0xC0) == 0x80) --size;
  line.resize(size);
  return line;
}

// The view's state: a component for each card, the card shown in full, and the line at the
// bottom, which is either a message or a prompt being typed.
class TWatchView {
public:
  // Component n selects card n, so an index into FComponents is a card number from here on. The
  // view keeps a reference to the link, which has to outlive it.
  TWatchView(std::int32_t card, const TDriverLink& link) : FSelected(card), FLink(link) {
    for (int each = 0; each < Rtd::CardCount; ++each) {
      FComponents[static_cast<std::size_t>(each)] = std::make_unique<KM2208::TKM2208>(nullptr);
      FComponents[static_cast<std::size_t>(each)]->SelectCard(each);
    }
    FRoute = DriverRouteText();
    FMessage = "Keys act on the card marked >.";
  }

  // The whole screen, each line cleared to its end.
  std::string Frame(TTerminalSize size) const {
    std::vector<std::string> lines;
    if (size.Columns < ViewColumns || size.Rows < ViewRows) {
      lines.push_back(Format("The terminal is %d x %d; the view needs %d x %d.", size.Columns, size.Rows, ViewColumns,
                             ViewRows));
      lines.push_back("Make it larger, or press q to leave.");
    } else {
      Draw(lines);
    }
    // The cursor goes home and each line overwrites the old one, clearing just what remains of it;
    // the last sequence clears what is below. The old picture stays until it is overwritten, and
    // the whole frame goes out as one string.
    std::string frame = "\x1b[H";
    for (const std::string& line : lines) frame += Fitted(line, size.Columns) + "\x1b[K\r\n";
    frame += "\x1b[J";
    return frame;
  }

  // One refresh in plain lines: the header, then a line for each card.
  std::string Plain() const {
    // Without a live driver the output is a single line with the time and the reason, so no old
    // readings are printed as if they were current.
    if (!FLink.Live()) return TimeOfDay() + "  " + FLink.WaitingText() + "\n";
    const THeaderReading header = ReadHeader();
    std::string text = Format("%s  State %d  RunFlag %u  lamp %s  Fscan %u\n", TimeOfDay().c_str(), header.State,
                              unsigned{header.RunFlag}, LampName(header.Block && header.RunFlag != 0),
                              unsigned{header.Fscan});
    for (const auto& component : FComponents) {
      const TCardReading card = ReadCard(*component);
      if (!card.Served) continue;
      text += Format("card %d  Active %s  DI %s  DO %s  pulses %d  time %.3f s  AI", card.Card, card.Active ? "on" : "off",
                     Bits(card.DigitalIn, 8).c_str(), Bits(card.DigitalOut, 16).c_str(), card.Pulses, card.Seconds);
      for (double volts : card.AnalogIn) text += Format(" %+.3f", volts);
      text += "\n";
    }
    return text;
  }

  // Acts on one key; false when the key leaves the view.
  bool OnKey(unsigned char key) {
    // The order of these tests matters: bytes of an escape sequence are dropped first, an open
    // prompt then takes the key as text, and what is left is looked up as a command. With a prompt
    // open, q is therefore a typed character and does not leave.
    if (SkipEscape(key)) return true;
    if (FPrompt != TPrompt::None) {
      OnPromptKey(key);
      return true;
    }
    // These letters act on the cards and are refused while no driver answers; q, the digits and
    // Tab still go on to the switch.
    if (!FLink.Live() && std::string("aAoOdDrR").find(static_cast<char>(key)) != std::string::npos) {
      FMessage = "Nothing sent: " + FLink.WaitingText() + ".";
      return true;
    }
    switch (key) {
      case 'q': case 'Q': case 0x03: return false;  // 0x03: Ctrl-C where the terminal sends no signal
      case '0': case '1': case '2': case '3': Select(key - '0'); break;
      // Steps round the served cards: with four of them, card 3 gives (3 + 1) % 4 = 0. The test
      // for a count above 0 avoids a division by zero.
      case '\t': Select(ServedCardCount() > 0 ? (FSelected + 1) % ServedCardCount() : 0); break;
      case 'a': case 'A': ToggleActive(); break;
      case 'o': case 'O': StartPrompt(TPrompt::Analog); break;
      case 'd': case 'D': StartPrompt(TPrompt::Digital); break;
      case 'r': case 'R':
        Selected().ResetCount();
        FMessage = Format("Card %d: counters reset.", FSelected);
        break;
      // Esc alone does nothing; it just arms SkipEscape() for the byte that follows.
      case 0x1b: FEscape = TEscape::Started; break;
      default: break;
    }
    return true;
  }

private:
  enum class TPrompt { None, Analog, Digital };
  enum class TEscape { None, Started, Sequence };

  KM2208::TKM2208& Selected() { return *FComponents[static_cast<std::size_t>(FSelected)]; }

  void Draw(std::vector<std::string>& lines) const {
    lines.push_back("dravik watch: " + FRoute);
    if (!FLink.Live()) {
      // No value of a block that no driver updates is shown.
      lines.push_back("Driver: " + FLink.WaitingText() + "  at " + TimeOfDay());
      lines.push_back("");
      lines.push_back("No values are shown until a driver answers again, with a block of its own.");
      while (lines.size() < ViewRows - 2) lines.push_back("");
      lines.push_back("Keys: q quit (nothing is sent to the cards while no driver answers)");
      lines.push_back(FMessage);
      return;
    }
    const THeaderReading header = ReadHeader();
    lines.push_back(Format("Driver: State %d  RunFlag %u  Fscan %u scans/s  NCards %u  at %s", header.State,
                           unsigned{header.RunFlag}, unsigned{header.Fscan}, unsigned{header.NCards},
                           TimeOfDay().c_str()));
    lines.push_back("Active is one switch for the whole driver: a on any card enables or disables all.");
    lines.push_back(Format("  %-4s %-7s %-6s %-8s  %-16s  %11s  %12s", "Card", "Lamp", "Active", "DI 7..0", "DO 15..0",
                           "Pulses", "Time s"));
    for (const auto& component : FComponents) {
      const TCardReading card = ReadCard(*component);
      if (!card.Served) {
        lines.push_back(Format("  %-4d %s", card.Card, CardRefusal(card.Card).c_str()));
        continue;
      }
      lines.push_back(Format("%c %-4d %-7s %-6s %-8s  %-16s  %11d  %12.3f", card.Card == FSelected ? '>' : ' ',
                             card.Card, LampName(card.YellowLamp), card.Active ? "on" : "off",
                             Bits(card.DigitalIn, 8).c_str(), Bits(card.DigitalOut, 16).c_str(), card.Pulses,
                             card.Seconds));
    }
    const TCardReading card = ReadCard(*FComponents[static_cast<std::size_t>(FSelected)]);
    lines.push_back("");
    lines.push_back(Format("Card %d, port 0x%03X: analog inputs in volts (-10 to +10 V)", card.Card, unsigned{card.Port}));
    for (int row = 0; row < 8; ++row) {
      std::string line;
      for (int channel : {row, row + 8}) {
        const double volts = card.AnalogIn[channel];
        line += Format("%2d %s [%s]", channel, Volts(volts).c_str(), VoltsBar(volts, BarWidth).c_str());
        if (channel < 8) line += "    ";
      }
      lines.push_back(line);
    }
    // What the card holds (DACounts by the range codes); where this view wrote an output and the
    // card now holds another value (another program set it since), what was written here
    // follows, marked *. An output this view never wrote has nothing written here to show.
    std::string written;
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel)
      if (Differs(card, channel)) written += Format(" %d:%+.2f", channel, card.AnalogOutWritten[channel]);
    lines.push_back(Format("Card %d: analog outputs in volts (DACounts by range code)", card.Card) +
                    (written.empty() ? std::string() : "; * written here:" + written));
    for (int row = 0; row < 2; ++row) {
      std::string line;
      for (int channel = row * 8; channel < row * 8 + 8; ++channel)
        line += Format("%s%2d:%+6.2f%s", channel % 8 == 0 ? "" : "", channel, card.AnalogOut[channel],
                       Differs(card, channel) ? "*" : " ");
      lines.push_back(line);
    }
    lines.push_back("Keys: 0-3/Tab card, a Active, o/d analog/digital out, r reset counters, q quit");
    switch (FPrompt) {
      case TPrompt::Analog:
        lines.push_back(Format("Card %d analog output, CHANNEL VOLTS (Enter sets, Esc cancels): ", FSelected) + FInput + "_");
        break;
      case TPrompt::Digital:
        lines.push_back(Format("Card %d digital output to switch, CHANNEL (Enter, Esc cancels): ", FSelected) + FInput + "_");
        break;
      case TPrompt::None: lines.push_back(FMessage); break;
    }
  }

  // This view wrote the output, and the card's volts differ from those written by more than a
  // count's rounding.
  bool Differs(const TCardReading& card, int channel) const {
    return ((FWrittenHere[static_cast<std::size_t>(card.Card)] >> channel) & 1u) != 0 &&
           std::fabs(card.AnalogOut[channel] - card.AnalogOutWritten[channel]) > 0.001;
  }

  // The bytes of an escape sequence (arrows, function keys) after ESC are not keys of ours.
  bool SkipEscape(unsigned char key) {
    // Up arrow is ESC [ A: OnKey() sets Started at ESC, '[' moves to Sequence, and 'A' (0x41) ends
    // it. In ESC [ 1 5 ~ the digits lie below 0x40 and are dropped until '~' (0x7E) ends it. True
    // means the byte is used up.
    switch (FEscape) {
      case TEscape::None: return false;
      case TEscape::Started:
        if (key == '[' || key == 'O') {
          FEscape = TEscape::Sequence;
          return true;
        }
        // The Esc stood alone, so this byte is an ordinary key and goes back to OnKey(): Esc and
        // then q leaves the view.
        FEscape = TEscape::None;
        return false;
      case TEscape::Sequence:
        if (key >= 0x40 && key <= 0x7E) FEscape = TEscape::None;
        return true;
    }
    return false;
  }

  // A card that is not served leaves the choice as it was and puts the reason in the message.
  void Select(int card) {
    if (!CardServed(card)) {
      FMessage = CardRefusal(card) + ".";
      return;
    }
    FSelected = card;
    FMessage = Format("Card %d chosen.", card);
  }

  void ToggleActive() {
    KM2208::TKM2208& component = Selected();
    const bool wanted = !component.GetActive();
    component.SetActive(wanted);
    // The value is read back, because setting it may have no effect; the message then names the
    // state that remains, the opposite of the one wanted.
    if (component.GetActive() != wanted) {
      FMessage = Format("Card %d: Active stays %s: no shared block.", FSelected, wanted ? "off" : "on");
      return;
    }
    const THeaderReading header = ReadHeader();
    FMessage = Format("Card %d: Active %s; State %d, RunFlag %u.", FSelected, wanted ? "on" : "off", header.State,
                      unsigned{header.RunFlag});
  }

  void StartPrompt(TPrompt prompt) {
    FPrompt = prompt;
    FInput.clear();
  }

  // The prompt's line editor: Enter closes it and runs the command, Esc closes it without one,
  // Backspace takes off the last character, and printable ASCII is added up to LongestInput. Other
  // bytes are ignored.
  void OnPromptKey(unsigned char key) {
    if (key == '\r' || key == '\n') {
      // The exchange closes the prompt and keeps which one it was, so the next frame shows the
      // result instead of the prompt.
      const TPrompt prompt = std::exchange(FPrompt, TPrompt::None);
      FMessage = prompt == TPrompt::Analog ? SetAnalog(FInput) : SwitchDigital(FInput);
    } else if (key == 0x1b) {
      FPrompt = TPrompt::None;
      // An arrow key also begins with ESC. It cancels the prompt as Esc does, and with this state
      // set its remaining bytes are dropped instead of being taken as commands.
      FEscape = TEscape::Started;
      FMessage = "Cancelled.";
    } else if (key == 0x7F || key == 0x08) {
      if (!FInput.empty()) FInput.pop_back();
    } else if (key >= 0x20 && key < 0x7F && FInput.size() < LongestInput) {
      FInput += static_cast<char>(key);
    }
  }

  // A channel 0 to 15 at the start of `text`; what follows it goes to `rest`.
  static std::optional<int> Channel(const std::string& text, const char** rest) {
    char* end = nullptr;
    errno = 0;
    // For "12 2.5" this gives 12 and leaves `rest` at " 2.5". Text without a leading number leaves
    // `end` at the start and is refused, as is a number that overflows, which sets errno; hence
    // errno is cleared first.
    const long channel = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || channel < 0 || channel > 15) return std::nullopt;
    *rest = end;
    return static_cast<int>(channel);
  }

  static bool OnlySpaces(const char* text) {
    for (; *text != '\0'; ++text)
      if (*text != ' ') return false;
    return true;
  }

  std::string SetAnalog(const std::string& text) {
    const char* rest = nullptr;
    const std::optional<int> channel = Channel(text, &rest);
    if (!channel) return "CHANNEL: give 0 to 15, then the volts: \"" + text + "\"";
    char* end = nullptr;
    const double volts = std::strtod(rest, &end);
    if (end == rest || !OnlySpaces(end) || !std::isfinite(volts)) return "VOLTS: not a finite number: \"" + text + "\"";
    KM2208::TAnalogOut& outputs = *Selected().GetAnalogOut();
    outputs.SetOutput(*channel, volts);
    FWrittenHere[static_cast<std::size_t>(FSelected)] |= static_cast<std::uint16_t>(1u << *channel);
    TRTDBlock* block = RTD;
    return Format("Card %d analog output %d: %s V; DACounts %u, reads %s V.", FSelected, *channel,
                  Number(outputs.GetOutPut(*channel)).c_str(),
                  block != nullptr ? unsigned{Rtd::DACounts(block, FSelected, *channel).Load()} : 0u,
                  Number(DAVoltage(FSelected, *channel)).c_str());
  }

  std::string SwitchDigital(const std::string& text) {
    const char* rest = nullptr;
    const std::optional<int> channel = Channel(text, &rest);
    if (!channel || !OnlySpaces(rest)) return "CHANNEL: give 0 to 15: \"" + text + "\"";
    TRTDBlock* block = RTD;
    // The present state comes from the bits in the block, not from what this component last wrote.
    // With bits 0x0005 and channel 2, 5 >> 2 is 1, so the output is on and gets switched off.
    const bool now = block != nullptr && ((Rtd::DigOutBits(block, FSelected).Load() >> *channel) & 1u) != 0;
    Selected().GetDigitalOut()->SetOutput(*channel, !now);
    return Format("Card %d digital output %d: %s.", FSelected, *channel, now ? "off" : "on");
  }

  std::array<std::unique_ptr<KM2208::TKM2208>, Rtd::CardCount> FComponents;
  std::array<std::uint16_t, Rtd::CardCount> FWrittenHere{};  // the analog outputs this view wrote, by card
  std::int32_t FSelected = 0;
  // Not owned; Watch() declares the link before the view, so it is destroyed after it.
  const TDriverLink& FLink;
  std::string FRoute;
  std::string FMessage;
  TPrompt FPrompt = TPrompt::None;
  // Kept between calls, so a sequence split over two reads is still dropped whole.
  TEscape FEscape = TEscape::None;
  std::string FInput;

public:
  // Says what came of a look at the driver that changed its state.
  void OnLinkChanged() {
    if (!FLink.Live()) {
      // The full stop added here means there is a first character to capitalise on the next line,
      // whatever the text. The cast to unsigned char is needed because toupper() is undefined for
      // negative values.
      FMessage = FLink.WaitingText() + ".";
      FMessage[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(FMessage[0])));
      return;
    }
    const THeaderReading header = ReadHeader();
    // With no comeback counted this is the first contact; later ones also give the new block's
    // state, and say that Active was not sent again.
    FMessage = FLink.Comebacks() == 0
                   ? Format("Driver reached at %s.", TDriverLink::Clock().c_str())
                   : Format("Driver back at %s: new block, State %d, RunFlag %u; Active not resent to it.",
                            TDriverLink::Clock().c_str(), header.State, unsigned{header.RunFlag});
    // The new block may not serve the card chosen under the old one; the view then falls back to
    // card 0.
    if (!CardServed(FSelected)) FSelected = 0;
  }
};

bool Fits(const std::optional<TTerminalSize>& size) {
  return size && size->Columns >= ViewColumns && size->Rows >= ViewRows;
}

}  // namespace

int Watch(const TWatchOptions& options) {
  TUnits units;
  if (RTD == nullptr) return Failed;
  auto installed = TViewConsole::Install();
  if (!installed) {
    std::fprintf(stderr, "dravik: watch: %s\n", installed.Error().Describe().c_str());
    return Failed;
  }
  TViewConsole& console = **installed;
  if (!CheckServedCard(options.Card)) return Failed;
  TDriverLink link;
  TWatchView view(options.Card, link);

  const std::optional<TTerminalSize> size = console.OutputSize();
  if (!options.Plain && Fits(size)) {
    if (console.TakeView() == TViewTaken::NoViewMode)
      std::fprintf(stderr, "dravik watch: the console has no virtual-terminal mode, which the view needs: plain lines "
                           "instead\n");
  } else if (!options.Plain && size) {
    std::fprintf(stderr, "dravik watch: the terminal is %d x %d, the view needs %d x %d: plain lines instead\n",
                 size->Columns, size->Rows, ViewColumns, ViewRows);
  }
  using Clock = std::chrono::steady_clock;
  const double seconds = options.Interval > 0.0 ? options.Interval : console.HasView() ? 0.2 : 1.0;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = Clock::now();
  long refreshes = 0;
  bool drawNow = true;
  for (;;) {
    if (link.Check()) {
      view.OnLinkChanged();
      drawNow = true;
    }
    const auto now = Clock::now();
    if (drawNow || now >= next) {
      if (console.HasView()) {
        console.Write(view.Frame(console.OutputSize().value_or(TTerminalSize{})));
      } else {
        std::fputs(view.Plain().c_str(), stdout);
        std::fflush(stdout);
      }
      drawNow = false;
      if (options.Count > 0 && ++refreshes >= options.Count) break;
      next += interval;
      if (next < now) next = now + interval;
    }
    // Woken at least every look at the driver's period, so that a driver gone or back is told
    // within a second whatever the refresh interval.
    const auto wait = std::min<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1,
        TDriverLink::RetryPeriod.count());
    const TViewEvents events = console.Wait(std::chrono::milliseconds(std::max<long long>(0, wait)));
    if (events.Ended) break;
    bool leave = events.Interrupt;
    if (events.Redraw) drawNow = true;
    for (std::size_t i = 0; i < events.Keys.size() && !leave; ++i) {
      leave = !view.OnKey(static_cast<unsigned char>(events.Keys[i]));
      drawNow = true;
    }
    if (leave) break;
  }
  console.EndView();
  return 0;
}

void AddWatchCommand(CLI::App& app, std::function<int()>& run) {
  // Static because the options are filled in during parsing and read when `run` is called, both
  // after this function has returned.
  static TWatchOptions options;
  CLI::App* watch = app.add_subcommand("watch", "the cards live: inputs, bits, counters; keys set Active and outputs");
  watch->add_option("--card", options.Card, "the card shown in full at first, 0 to 3")->transform(WholeNumber(0, 3));
  watch->add_option("--interval", options.Interval,
                    "seconds between refreshes, 0.02 to 60 (default 0.2 on the terminal, 1 in plain print)")
      ->check(NumberFrom(0.02, 60.0));
  watch->add_option("--count", options.Count, "end after N refreshes (default: at q, Ctrl-C or a signal)")
      ->transform(WholeNumber(1, 1000000000));
  watch->add_flag("--plain", options.Plain, "plain lines even on a terminal");
  // Parsing just stores the work in `run`; the caller starts it later. `run` is held by reference
  // and must still exist when the command line is parsed.
  watch->callback([&run] { run = [] { return Watch(options); }; });
}

}  // namespace Tool
