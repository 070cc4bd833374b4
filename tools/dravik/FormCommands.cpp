// FormCommands.cpp - form store and load through the class library's streaming.
// The palette after Register, and the package's resources.
#include "FormCommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "CommandLine.h"
#include "DesignForm.h"
#include "Dravik.h"
#include "Driver.h"
#include "KM2208.h"
#include "Register.h"
#include "ServedCard.h"
#include "platform/base/FileReplace.h"
#include "vcl/ClassRegistry.h"
#include "vcl/Forms.h"
#include "vcl/PackageInfo.h"
#include "vcl/Packages.h"
#include "vcl/form/FormStreams.h"
#include "vcl/form/FormText.h"

#if !defined(KM_PACKAGE_INSTALLED) || !defined(KM_PACKAGE_BUILT) || !defined(KM_PACKAGE_FILE)
#error "KM_PACKAGE_INSTALLED, KM_PACKAGE_BUILT and KM_PACKAGE_FILE must place the designer package"
#endif

namespace Tool {

namespace {

// The units, and the component registered, for the length of one command. Without `driver`
// (a new form stored, the palette) no driver is opened, and nothing is said of one; with it
// (a form loaded, which acts on the cards) a missing driver is said as by every command.
class TUnitsAndRegistration {
public:
  explicit TUnitsAndRegistration(bool driver) {
    if (!driver) FQuiet.emplace(/*openDriver=*/false);
    FUnits.emplace(/*quiet=*/!driver);
    Register();
    for (const Platform::TError& error : Vcl::TakeRegistrationErrors())
      std::fprintf(stderr, "dravik: registration: %s\n", error.Message.c_str());
  }
  ~TUnitsAndRegistration() {
    Vcl::UnRegisterClass(KM2208::TKM2208::ClassInfo);
    FUnits.reset();
  }
  TUnitsAndRegistration(const TUnitsAndRegistration&) = delete;
  TUnitsAndRegistration& operator=(const TUnitsAndRegistration&) = delete;

private:
  std::optional<TQuietLoad> FQuiet;  // made first, ended last
  std::optional<TUnits> FUnits;
};

int Failed(const Platform::TError& error) {
  std::fprintf(stderr, "dravik: %s\n", error.Describe().c_str());
  return 1;
}

struct TFormOptions {
  std::string Path;
  std::string Output;
  std::string To;
  std::string Store;
  std::vector<std::string> Handlers;
  std::string Package;  // empty: DefaultPackage()
};

// The designer package beside this tool: where the install puts it (the library folder's
// dravik/), else where the build made it, each relative to the tool's own folder; the
// installed place when there is neither, so that the error names it.
std::string DefaultPackage() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path folder = error ? std::filesystem::path(".") : self.parent_path();
  const std::filesystem::path installed = (folder / KM_PACKAGE_INSTALLED / KM_PACKAGE_FILE).lexically_normal();
  const std::filesystem::path built = (folder / KM_PACKAGE_BUILT / KM_PACKAGE_FILE).lexically_normal();
  if (!std::filesystem::exists(installed, error) && std::filesystem::exists(built, error)) return built.string();
  return installed.string();
}

TFormOptions& Options() {
  static TFormOptions options;
  return options;
}

bool SaysTrue(const Vcl::FormText::TValue& value) {
  if (value.Kind != Vcl::FormText::TValueKind::Identifier || value.Text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((value.Text[i] | 0x20) != "true"[i]) return false;
  return true;
}

// The objects of the form that set Active = True, by name, read line by line as loading reads
// them (no tree of the form is held); the file was loaded already.
class TActiveFinder final : public Vcl::FormText::TFormSink {
public:
  Platform::TStatus BeginObject(const Vcl::FormText::TObjectHeader& header) override {
    FObjects.push_back(header.Name);
    return {};
  }
  Platform::TStatus Property(const Vcl::FormText::TPropertyLine& line) override {
    if (line.Path.size() == 1 && line.Path[0].size() == 6 && SaysTrue(line.Value)) {
      std::string name = line.Path[0];
      for (char& c : name) c = static_cast<char>(c | 0x20);
      if (name == "active") Names += (Names.empty() ? "" : ", ") + FObjects.back();
    }
    return {};
  }
  Platform::TStatus EndObject() override {
    FObjects.pop_back();
    return {};
  }
  std::string Names;

private:
  std::vector<std::string> FObjects;
};

std::string ActiveRequested(const std::string& path) {
  const auto bytes = Vcl::ReadFormFileText(path);
  if (!bytes) return {};
  TActiveFinder finder;
  if (!Vcl::FormText::Read(*bytes, path, finder)) return {};
  return finder.Names;
}

std::string ResourceName(const Vcl::TModuleResource& resource) {
  return resource.Name.empty() ? std::to_string(resource.Id) : resource.Name;
}

}  // namespace

void AddFormCommands(CLI::App& app, std::function<int()>& run) {
  TFormOptions& options = Options();
  CLI::App* form = app.add_subcommand("form", "store a new component's form, or load a stored form");
  form->require_subcommand(1);
  CLI::App* store = form->add_subcommand("store", "a new TKM2208 on a new form, stored to FILE");
  store->add_option("FILE", options.Path, "the form file to write")->required();
  store->callback([&] { run = [&] { return FormStore(options.Path); }; });
  CLI::App* load = form->add_subcommand("load", "load the stored form FILE (it acts on the cards)");
  load->add_option("FILE", options.Path, "the form file to read")->required();
  load->add_option("--store", options.Store, "store the loaded form again to OUT");
  load->add_option("--handler", options.Handlers, "a published handler of the form's class (repeatable)");
  load->callback([&] { run = [&] { return FormLoad(options.Path, options.Store, options.Handlers); }; });

  CLI::App* convert =
      form->add_subcommand("convert", "convert the stored form IN to the other format (text or binary) in OUT");
  convert->add_option("IN", options.Path, "the form file to read, text or binary")->required();
  convert->add_option("OUT", options.Output, "the form file to write")->required();
  convert->add_option("--to", options.To, "the format of OUT (default: the one IN is not in)")
      ->check(OneOf({"text", "binary"}));
  convert->callback([&] { run = [&] { return FormConvert(options.Path, options.Output, options.To); }; });

  CLI::App* palette = app.add_subcommand("palette", "register the component and list the palette");
  palette->callback([&] { run = [] { return Palette(); }; });

  CLI::App* resources = app.add_subcommand("resources", "list the designer package's resources, PACKAGEINFO decoded");
  resources->add_option("--package", options.Package,
                         "the package module (default: the installed one beside this tool, or this build's)");
  resources->callback([&] { run = [&] { return Resources(options.Package.empty() ? DefaultPackage() : options.Package); }; });
}

int FormStore(const std::string& path) {
  const TUnitsAndRegistration units(/*driver=*/false);
  Vcl::TForm form(nullptr);
  form.SetName("Form1");
  auto* card = new KM2208::TKM2208(&form);
  card->SetParent(&form);
  card->SetName("KM22081");
  if (Platform::TStatus stored = Vcl::WriteFormFile(form, path); !stored) return Failed(stored.Error());
  std::printf("stored %s\n", path.c_str());
  return 0;
}

int FormLoad(const std::string& path, const std::string& storePath, const std::vector<std::string>& handlers) {
  // The form is checked before any driver is opened, so that a bad form's own error is all
  // that is said of it.
  {
    const TUnitsAndRegistration check(/*driver=*/false);
    if (Platform::TStatus checked = Tool::CheckFormFile(path, handlers); !checked) return Failed(checked.Error());
  }
  const TUnitsAndRegistration units(/*driver=*/true);
  auto loaded = Tool::LoadFormFile(path, handlers, stdout);
  if (!loaded) return Failed(loaded.Error());
  Vcl::TComponent& form = *loaded->Form;
  const int count = form.GetComponentCount();
  std::printf("loaded %s: %s with %d component%s\n", path.c_str(), form.GetName().c_str(), count, count == 1 ? "" : "s");
  // A card the driver does not serve is refused once the form is loaded as the component's rule
  // has it: the command then fails, naming it.
  std::vector<std::int32_t> unserved;
  for (int i = 0; i < form.GetComponentCount(); ++i) {
    const auto* card = dynamic_cast<const KM2208::TKM2208*>(form.GetComponent(i));
    if (card == nullptr) continue;
    const std::int32_t selected = card->GetSelectedCard();
    // Without a driver no card is served, and the component does nothing: that is no failure.
    const bool driver = RTD != nullptr;
    std::printf("  %s: Active %s, SelectedCard %d%s%s\n", card->GetName().c_str(), card->GetActive() ? "True" : "False",
                selected, driver ? ": " : "", driver ? SelectedCardMeaning(selected).c_str() : "");
    if (driver && !CardServed(selected)) unserved.push_back(selected);
  }
  if (!storePath.empty()) {
    if (Platform::TStatus stored = Vcl::WriteFormFile(form, storePath); !stored) return Failed(stored.Error());
    std::printf("stored %s\n", storePath.c_str());
  }
  std::fflush(stdout);
  for (const std::int32_t card : unserved) std::fprintf(stderr, "dravik: %s\n", CardRefusal(card).c_str());
  if (!unserved.empty()) return 1;
  // The form's Active = True reached no card: the no-driver failure of every command (its
  // reason was said at the load); a form that asks nothing of the driver loads without one.
  if (RTD == nullptr) {
    const std::string active = ActiveRequested(path);
    if (active.empty()) return 0;
    std::fprintf(stderr, "dravik: %s: Active = True reached no card: there is no driver\n", active.c_str());
    return 1;
  }
  return 0;
}

int FormConvert(const std::string& in, const std::string& out, const std::string& to) {
  // A change of format needs no class of the form: no unit is loaded, no handler named. The
  // output goes to the file as it is made; a form the reader refuses leaves OUT as it was.
  auto bytes = Vcl::ReadFormFileText(in);
  if (!bytes) return Failed(bytes.Error());
  const bool binary = to.empty() ? !Vcl::FormText::IsBinary(*bytes) : to == "binary";
  const Vcl::FormText::TFormat format = binary ? Vcl::FormText::TFormat::Binary : Vcl::FormText::TFormat::Text;
  const Platform::TStatus converted = Platform::ReplaceFileWith(out, [&](const Platform::TAppendBytes& append) {
    return Vcl::FormText::Convert(*bytes, in, format, append);
  });
  if (!converted) return Failed(converted.Error());
  std::printf("converted %s to %s (%s)\n", in.c_str(), out.c_str(), binary ? "binary" : "text");
  return 0;
}

int Palette() {
  const TUnitsAndRegistration units(/*driver=*/false);
  for (const Vcl::TPalettePage& page : Vcl::PalettePages()) {
    std::printf("%s:", page.Name.c_str());
    for (const Vcl::TClassInfo* info : page.Classes) std::printf(" %s", info->ClassName);
    std::printf("\n");
  }
  return 0;
}

int Resources(const std::string& path) {
  auto module = Vcl::LoadModule(path);
  if (!module) return Failed(module.Error());
  const auto handle = module->Handle();
  std::printf("package: %s\nresources:\n", path.c_str());
  for (const Vcl::TModuleResource& resource : Vcl::ListResources(handle))
    std::printf("  %-10s %-14s %5u bytes\n", Vcl::ResourceTypeName(resource.Type).c_str(),
                ResourceName(resource).c_str(), resource.Size);

  constexpr std::uint16_t RawData = 10;
  if (auto bytes = Vcl::ResourceData(handle, "DESCRIPTION", RawData); bytes) {
    auto text = Vcl::DecodeDescription(*bytes);
    std::printf("DESCRIPTION: %s\n", text ? ("\"" + *text + "\"").c_str() : text.Error().Message.c_str());
  }
  auto infoBytes = Vcl::ResourceData(handle, "PACKAGEINFO", RawData);
  if (!infoBytes) {
    std::fprintf(stderr, "dravik: %s holds no PACKAGEINFO: it is not a package\n", path.c_str());
    return 1;
  }
  auto info = Vcl::DecodePackageInfo(*infoBytes);
  if (!info) return Failed(info.Error());
  std::printf("PACKAGEINFO (%zu bytes):\n  flags %s\n", infoBytes->size(), Vcl::PackageFlagsText(info->Flags).c_str());
  for (const Vcl::TRequiredPackage& required : info->Requires)
    std::printf("  requires %s (hash 0x%02X)\n", required.Name.c_str(), required.Hash);
  for (const Vcl::TContainedUnit& unit : info->Contains)
    std::printf("  contains %s (flags %s, hash 0x%02X)\n", unit.Name.c_str(), Vcl::UnitFlagsText(unit.Flags).c_str(),
                unit.Hash);
  if (auto optionBytes = Vcl::ResourceData(handle, "PACKAGEOPTIONS", RawData); optionBytes) {
    auto options = Vcl::DecodePackageOptions(*optionBytes);
    if (!options) return Failed(options.Error());
    std::printf("PACKAGEOPTIONS (%zu bytes):\n  options 0x%04X%s\n", optionBytes->size(), options->Options,
                (options->Options & Vcl::OptionDesignOnly) != 0 ? " (designer only)" : "");
    for (const auto& [alias, unit] : options->UnitAliases) std::printf("  alias %s=%s\n", alias.c_str(), unit.c_str());
    std::printf("  description \"%s\"\n", options->Description.c_str());
  }
  return 0;
}

}  // namespace Tool
