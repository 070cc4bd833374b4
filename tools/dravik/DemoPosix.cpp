// DemoPosix.cpp - dravik demo.
// The example form loaded onto the in-process simulated driver, card 2 live, the lamp's picture, and what to
// try next.
#include "Demo.h"

#include <CLI/CLI.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BlockAccess.h"
#include "CardView.h"
#include "CommandLine.h"
#include "Commands.h"
#include "DesignForm.h"
#include "Dravik.h"
#include "Driver.h"
#include "DriverLink.h"
#include "KM2208.h"
#include "PngFile.h"
#include "Register.h"
#include "ServedCard.h"
#include "TerminalPosix.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/form/FormText.h"

namespace Tool {

namespace {

constexpr int Failed = 1;

// A private temporary directory, removed with what is in it.
class TDemoDirectory {
public:
  TDemoDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravik-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) FPath = pattern;
  }
  ~TDemoDirectory() {
    std::error_code ignored;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ignored);
  }
  TDemoDirectory(const TDemoDirectory&) = delete;
  TDemoDirectory& operator=(const TDemoDirectory&) = delete;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

// The demo's own file `name`: beside the tool in a build tree (tools/demo), or in the data
// folder of an installed one (share/dravik/demo); "" when neither has it.
std::string DemoFile(const std::string& name) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  for (const std::filesystem::path& folder :
       {program.parent_path() / "demo", program.parent_path().parent_path() / "share" / "dravik" / "demo"}) {
    const std::filesystem::path file = folder / name;
    if (std::filesystem::is_regular_file(file, error)) return file.string();
  }
  return "";
}

// How to run the program at `besideTool` (a path from the tool's folder) from here, as a build
// tree has it; `installed` when it is not there.
std::string Program(const std::string& besideTool, const std::string& installed) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return installed;
  const std::filesystem::path path = (program.parent_path() / besideTool).lexically_normal();
  if (program.parent_path().filename() != "tools" || !std::filesystem::is_regular_file(path, error)) return installed;
  const std::filesystem::path here = std::filesystem::current_path(error);
  const std::filesystem::path relative = error ? path : path.lexically_relative(here);
  if (relative.empty() || *relative.begin() == "..") return path.string();
  return "./" + relative.string();
}

// The handlers a stored form names (its On... properties), which its own class must publish;
// none for a form of a class the class library has (TForm), which publishes none.
Platform::TResult<std::vector<std::string>> HandlersOf(const std::string& path) {
  const std::string text = KM_TRY(Vcl::ReadFormFileText(path));
  const Vcl::FormText::TObject form = KM_TRY(Vcl::FormText::Parse(text, path));
  std::vector<std::string> handlers;
  if (Vcl::FindClass(form.ClassName) != nullptr) return handlers;
  std::vector<const Vcl::FormText::TObject*> objects{&form};
  while (!objects.empty()) {
    const Vcl::FormText::TObject* object = objects.back();
    objects.pop_back();
    for (const Vcl::FormText::TPropertyLine& line : object->Properties) {
      const bool event = line.Path.size() == 1 && line.Path[0].size() > 2 && (line.Path[0][0] == 'O' || line.Path[0][0] == 'o') &&
                         (line.Path[0][1] == 'n' || line.Path[0][1] == 'N');
      if (!event || line.Value.Kind != Vcl::FormText::TValueKind::Identifier) continue;
      bool known = false;
      for (const std::string& handler : handlers) known = known || Vcl::SameName(handler, line.Value.Text);
      if (!known) handlers.push_back(line.Value.Text);
    }
    for (const Vcl::FormText::TObject& child : object->Children) objects.push_back(&child);
  }
  return handlers;
}

// The units with the component registered, as the form designer has them once it has loaded
// the package; the registration is taken back at the end.
class TDemoUnits {
public:
  TDemoUnits() : FUnits(/*quiet=*/false, /*checkSettings=*/false) {
    Register();
    for (const Platform::TError& error : Vcl::TakeRegistrationErrors())
      std::fprintf(stderr, "dravik: registration: %s\n", error.Message.c_str());
  }
  ~TDemoUnits() { Vcl::UnRegisterClass(KM2208::TKM2208::ClassInfo); }
  TDemoUnits(const TDemoUnits&) = delete;
  TDemoUnits& operator=(const TDemoUnits&) = delete;

private:
  TUnits FUnits;
};

std::string HeaderText() {
  const THeaderReading header = ReadHeader();
  char text[96];
  std::snprintf(text, sizeof text, "State %d, RunFlag %u: the lamp is %s", header.State, unsigned{header.RunFlag},
                LampName(header.Block && header.RunFlag != 0));
  return text;
}

// What loading wrote into the selected card's record, from the channel sets' values.
void PrintOutputs(const KM2208::TKM2208& card) {
  const int selected = card.GetSelectedCard();
  std::printf("  analog outputs of card %d in volts (their counts by the range code):", selected);
  bool any = false;
  for (int channel = 0; channel < Rtd::ChannelCount; ++channel)
    if (const double volts = card.GetAnalogOut()->GetOutPut(channel); volts != 0.0) {
      std::printf(" %d: %s V (%u)", channel, Number(volts).c_str(), unsigned{Rtd::DACounts(RTD, selected, channel).Load()});
      any = true;
    }
  std::printf("%s\n  digital outputs 15..0 of card %d: %s\n", any ? "" : " all 0 V", selected,
              Bits(Rtd::DigOutBits(RTD, selected).Load(), 16).c_str());
}

TCardReading PrintReading(const KM2208::TKM2208& card, double seconds) {
  const TCardReading reading = ReadCard(card);
  std::printf("%.1f s after loading: lamp %s, %d pulses, counting time %.3f s, digital inputs 7..0 %s\n", seconds,
              LampName(reading.YellowLamp), reading.Pulses, reading.Seconds, Bits(reading.DigitalIn, 8).c_str());
  for (int first : {0, 8}) {
    std::printf("  inputs %d-%d in volts:%s", first, first + 7, first == 0 ? " " : "");
    for (int channel = first; channel < first + 8; ++channel) std::printf(" %+7.3f", reading.AnalogIn[channel]);
    std::printf("\n");
  }
  return reading;
}

// What the readings of the card showed moving, and what stood still, from the first reading on.
class TMotion {
public:
  void Add(const TCardReading& reading) {
    if (!FFirst) {
      FFirst = reading;
      return;
    }
    FMore = true;
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel)
      FAnalog = FAnalog || std::fabs(reading.AnalogIn[channel] - FFirst->AnalogIn[channel]) > 0.0005;
    FDigital = FDigital || reading.DigitalIn != FFirst->DigitalIn;
    FPulses = FPulses || reading.Pulses != FFirst->Pulses;
    FTime = FTime || std::fabs(reading.Seconds - FFirst->Seconds) > 0.0005;
  }

  // ", its analog inputs, pulse count and counting time move" and " Its digital inputs stood
  // still." as the readings had it; with one reading, that nothing could be seen to move.
  std::string Moved() const {
    if (!FMore) return "";
    return List(true).empty() ? "" : ", its " + List(true) + " move";
  }
  std::string Still() const {
    if (!FMore) return " One reading only (--seconds 0): nothing could be seen to move.";
    return List(false).empty() ? "" : " Its " + List(false) + " stood still.";
  }

private:
  std::string List(bool moved) const {
    std::vector<std::string> names;
    if (FAnalog == moved) names.emplace_back("analog inputs");
    if (FDigital == moved) names.emplace_back("digital inputs");
    if (FPulses == moved) names.emplace_back("pulse count");
    if (FTime == moved) names.emplace_back("counting time");
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
      text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
  }

  std::optional<TCardReading> FFirst;
  bool FMore = false, FAnalog = false, FDigital = false, FPulses = false, FTime = false;
};

// Where the lamp's picture goes without --png: a new file of the temporary folder, named on
// screen and left there, so that the folder the demo is run in gets nothing.
Platform::TResult<std::string> TemporaryPicture() {
  std::string path = (std::filesystem::temp_directory_path() / "dravik-demo-lamp-XXXXXX.png").string();
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return Platform::TError::FromErrno(Platform::TErrorKind::Io, "a file for the lamp's picture", errno);
  close(fd);
  return path;
}

}  // namespace

// The demo in its own directory; a signal that ends it early (Ctrl-C, a closed pipe) is left in
// `endedBy` once everything of the demo's is let go of, so that the caller ends the process by it
// after removing the directory.
static int DemoIn(const TDemoOptions& options, const std::string& directory, int& endedBy) {
  const std::string form = options.Form.empty() ? DemoFile("Card2.form") : options.Form;
  if (form.empty()) {
    std::fprintf(stderr, "dravik: the example form Card2.form is neither in demo/ beside the tool nor in "
                         "share/dravik/demo/ of its installation: give one with --form FILE\n");
    return Failed;
  }
  setenv("DRAVIK_DEVICE_DIR", directory.c_str(), 1);
  setenv("DRAVIK_REGISTRY", (directory + "/registry.reg").c_str(), 1);
  auto signals = TSignalEvents::Install();
  if (!signals) {
    std::fprintf(stderr, "dravik: demo: %s\n", signals.Error().Describe().c_str());
    return Failed;
  }
  TSignalEvents& events = **signals;
  // A signal that ends the demo, taken from the events: true once one came.
  const auto ended = [&events, &endedBy] {
    for (const int signal : events.Take())
      if (signal == SIGTSTP)
        events.Default(SIGTSTP);  // stopped until continued
      else if (signal != SIGCONT && signal != SIGWINCH && endedBy == 0)
        endedBy = signal;
    // A reader that went away (a closed pipe): writing more is no use.
    if (endedBy == 0 && std::ferror(stdout) != 0) endedBy = SIGPIPE;
    return endedBy != 0;
  };
  setenv("DRAVIK_SIMULATE", "1", 1);
  if (const char* scenario = std::getenv("DRAVIK_SCENARIO"); scenario == nullptr || scenario[0] == '\0')
    if (const std::string own = DemoFile("Demo.scenario"); !own.empty()) setenv("DRAVIK_SCENARIO", own.c_str(), 1);

  std::printf("dravik demo: the KM2208 cards on the simulated driver inside this process; no hardware, and\n"
              "nothing of yours is used (the settings and the device directory are the demo's own).\n\n");
  int result = 0;
  bool started = false, yellow = false;
  int shownCard = 0;
  std::string moved, still;
  {
    const TDemoUnits units;
    if (RTD == nullptr) return Failed;
    std::printf("The driver: %s.\n", DriverRouteText().c_str());
    std::printf("Before the form: %s.\n\n", HeaderText().c_str());

    std::printf("Loading the stored form %s through the class library's streaming:\n", form.c_str());
    auto handlers = HandlersOf(form);
    if (!handlers) {
      std::fprintf(stderr, "dravik: %s\n", handlers.Error().Describe().c_str());
      return Failed;
    }
    auto loaded = Tool::LoadFormFile(form, *handlers, stdout);
    if (!loaded) {
      std::fprintf(stderr, "dravik: %s\n", loaded.Error().Describe().c_str());
      return Failed;
    }
    KM2208::TKM2208* card = nullptr;
    for (int index = 0; index < loaded->Form->GetComponentCount() && card == nullptr; ++index)
      card = dynamic_cast<KM2208::TKM2208*>(loaded->Form->GetComponent(index));
    if (card == nullptr) {
      std::fprintf(stderr, "dravik: %s holds no TKM2208\n", form.c_str());
      return Failed;
    }
    const bool active = card->GetActive();
    const int selected = card->GetSelectedCard();
    if (!CardServed(selected)) {
      // Loaded as the component's rule says; nothing of the card is read or shown.
      std::printf("  %s: Active %s, SelectedCard %d: %s.\n", card->GetName().c_str(), active ? "True" : "False",
                  selected, SelectedCardMeaning(selected).c_str());
      std::fflush(stdout);
      std::fprintf(stderr, "dravik: %s\n", CardRefusal(selected).c_str());
      return Failed;
    }
    std::printf("  %s: Active %s, SelectedCard %d. %s\n", card->GetName().c_str(), active ? "True" : "False",
                card->GetSelectedCard(),
                active ? "Active came first: the enable and activate requests started acquisition;\n"
                         "  then the card was selected and the outputs written to it."
                       : "The form asks for no acquisition; the outputs were written to the card.");
    PrintOutputs(*card);
    if (card->GetOnActivate().Assigned())
      std::printf("  OnActivate (%s) was bound after Active, so loading did not call it.\n",
                  card->GetOnActivate().HandlerName().c_str());
    std::printf("After the form: %s.\n\n", HeaderText().c_str());
    started = RTD != nullptr && Rtd::RunFlag(RTD).Load() != 0;
    shownCard = card->GetSelectedCard();

    std::printf("Card %d, read through %s every second:\n", card->GetSelectedCard(), card->GetName().c_str());
    using Clock = std::chrono::steady_clock;
    // From the driver's next refresh on, which brings the inputs that read the outputs back.
    const auto loadedAt = Clock::now();
    const auto start = loadedAt + std::chrono::milliseconds(100);
    TDriverLink link;
    TMotion motion;
    for (int second = 0;; ++second) {
      // Waits for the reading's moment, looking at the driver and for a signal meanwhile.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::min<double>(second, options.Seconds)));
      for (auto now = Clock::now(); now < due && !ended(); now = Clock::now()) {
        if (link.Check() && !link.Live()) std::printf("  %s\n", link.WaitingText().c_str());
        pollfd wait{events.Fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        poll(&wait, 1, static_cast<int>(std::min<long long>(left, TDriverLink::RetryPeriod.count())));
      }
      if (ended()) return Failed;
      const double elapsed = std::chrono::duration<double>(Clock::now() - loadedAt).count();
      if (link.Check() || !link.Live())
        std::printf("  %s\n", link.Live() ? link.ComebackText().c_str() : link.WaitingText().c_str());
      else
        motion.Add(PrintReading(*card, elapsed));
      std::fflush(stdout);
      if (ended()) return Failed;
      if (second >= options.Seconds) break;
    }

    if (card->GetOnActivate().Assigned()) {
      std::printf("\nActive off and on again: the bound handler runs now.\n");
      card->SetActive(false);
      card->SetActive(true);
    }

    // The picture goes where --png asks, else into a new temporary file: nothing is written into
    // the folder the demo runs in.
    auto picture = options.Png.empty() ? TemporaryPicture() : Platform::TResult<std::string>(options.Png);
    const Platform::TStatus written =
        picture ? WritePng(*picture, Scaled(PaintedPicture(*card), 4)) : Platform::TStatus(picture.Error());
    if (!written) {
      if (picture && options.Png.empty()) unlink(picture->c_str());
      std::fprintf(stderr, "dravik: %s\n", written.Error().Describe().c_str());
      result = Failed;
    } else {
      std::printf("The lamp, as the component paints it: %s (96 x 96, %s).\n", picture->c_str(),
                  LampName(RTD != nullptr && Rtd::RunFlag(RTD).Load() != 0));
    }
    yellow = RTD != nullptr && Rtd::RunFlag(RTD).Load() != 0;
    moved = motion.Moved();
    still = motion.Still();
  }
  if (started)
    std::printf("\nYou saw: a stored form start acquisition on card %d through a TKM2208%s%s.%s\n", shownCard,
                moved.c_str(), yellow ? ", its lamp turn yellow" : "", still.c_str());
  else
    std::printf("\nYou saw: a stored form load onto card %d through a TKM2208; it asked for no acquisition, so the "
                "lamp stayed red and the counters still.\n",
                shownCard);
  std::printf("Next: %s in one terminal, %s watch in another: the simulated cards shared by every program of yours.\n",
              Program("../sim/dravikd", "dravikd").c_str(), Program("dravik", "dravik").c_str());
  return result;
}

int Demo(const TDemoOptions& options) {
  // Nothing of the user's is used: no daemon can answer in a new directory, and the settings
  // are a file of the demo's own. Written to a closed pipe, the demo ends as by Ctrl-C: its
  // directory goes first.
  signal(SIGPIPE, SIG_IGN);
  int endedBy = 0;
  int result = Failed;
  {
    const TDemoDirectory directory;
    if (directory.Path().empty()) {
      std::fprintf(stderr, "dravik: no temporary directory for the demo\n");
      return Failed;
    }
    result = DemoIn(options, directory.Path(), endedBy);
  }
  if (endedBy != 0) {
    std::fflush(stdout);
    signal(endedBy, SIG_DFL);
    raise(endedBy);
  }
  return result;
}

const char* const FirstStepsHelp = "First steps: dravik demo.";

void AddDemoCommand(CLI::App& app, std::function<int()>& run) {
  static TDemoOptions options;
  CLI::App* demo = app.add_subcommand(
      "demo", "the first steps: a stored form starts the simulated cards, card 2 shown live, the lamp's picture");
  demo->add_option("--form", options.Form, "the stored form to load (default: the example form)")
      ->check(ExistingFile());
  demo->add_option("--png", options.Png,
                   "where the lamp's picture goes (default: a new file in the temporary folder, named at the end)");
  demo->add_option("--seconds", options.Seconds, "how long card 2 is shown, 0 to 60 (default 3)")
      ->check(NumberFrom(0.0, 60.0));
  demo->callback([&run] { run = [] { return Demo(options); }; });
}

}  // namespace Tool
