// FormCommands.cpp - form store and load through the class library's streaming, the palette after Register, and the package's resources.
#include "FormCommands.h"

#include <cstdio>

#include "DesignForm.h"
#include "Dravik.h"
#include "KM2208.h"
#include "Register.h"
#include "vcl/ClassRegistry.h"
#include "platform/FileReplace.h"
#include "vcl/form/FormStreams.h"
#include "vcl/form/FormText.h"
#include "vcl/Forms.h"
#include "vcl/PackageInfo.h"
#include "vcl/Packages.h"

#ifndef KM_PACKAGE_PATH
#error "KM_PACKAGE_PATH must name the designer package that the build makes"
#endif

namespace Tool {

namespace {

// The units, and the component registered, for the length of one command.
class TUnitsAndRegistration {
public:
  TUnitsAndRegistration() {
    Initialize();
    Register();
    for (const Platform::TError& error : Vcl::TakeRegistrationErrors())
      std::fprintf(stderr, "dravik: registration: %s\n", error.Message.c_str());
  }
  ~TUnitsAndRegistration() {
    Vcl::UnRegisterClass(KM2208::TKM2208::ClassInfo);
    Finalize();
  }
  TUnitsAndRegistration(const TUnitsAndRegistration&) = delete;
  TUnitsAndRegistration& operator=(const TUnitsAndRegistration&) = delete;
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
  std::string Package = KM_PACKAGE_PATH;
};

TFormOptions& Options() {
  static TFormOptions options;
  return options;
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
      ->check(CLI::IsMember({"text", "binary"}));
  convert->add_option("--handler", options.Handlers, "a published handler of the form's class (repeatable)");
  convert->callback(
      [&] { run = [&] { return FormConvert(options.Path, options.Output, options.To, options.Handlers); }; });

  CLI::App* palette = app.add_subcommand("palette", "register the component and list the palette");
  palette->callback([&] { run = [] { return Palette(); }; });

  CLI::App* resources = app.add_subcommand("resources", "list the designer package's resources, PACKAGEINFO decoded");
  resources->add_option("--package", options.Package, "the package module (default: the one this build made)");
  resources->callback([&] { run = [&] { return Resources(options.Package); }; });
}

int FormStore(const std::string& path) {
  const TUnitsAndRegistration units;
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
  const TUnitsAndRegistration units;
  auto loaded = Tools::LoadFormFile(path, handlers, stdout);
  if (!loaded) return Failed(loaded.Error());
  Vcl::TComponent& form = *loaded->Form;
  std::printf("loaded %s: %s with %d components\n", path.c_str(), form.GetName().c_str(), form.GetComponentCount());
  for (int i = 0; i < form.GetComponentCount(); ++i) {
    const auto* card = dynamic_cast<const KM2208::TKM2208*>(form.GetComponent(i));
    if (card == nullptr) continue;
    std::printf("  %s: Active %s, SelectedCard %d\n", card->GetName().c_str(), card->GetActive() ? "True" : "False",
                card->GetSelectedCard());
  }
  if (!storePath.empty()) {
    if (Platform::TStatus stored = Vcl::WriteFormFile(form, storePath); !stored) return Failed(stored.Error());
    std::printf("stored %s\n", storePath.c_str());
  }
  return 0;
}

int FormConvert(const std::string& in, const std::string& out, const std::string& to,
                const std::vector<std::string>& handlers) {
  const TUnitsAndRegistration units;
  auto bytes = Vcl::ReadFormFileText(in);
  if (!bytes) return Failed(bytes.Error());
  // The check that loading makes, against the classes' tables, before a byte is written; no
  // component is made, so nothing acts on the cards.
  auto form = Tools::MakeFormFor(*bytes, in, handlers, stdout);
  if (!form) return Failed(form.Error());
  if (Platform::TStatus checked = Vcl::CheckFormText(*form->Form, *bytes, in); !checked) return Failed(checked.Error());
  const bool binary = to.empty() ? !Vcl::FormText::IsBinary(*bytes) : to == "binary";
  std::string converted;
  Platform::TStatus written;
  if (binary) {
    Vcl::FormText::TBinaryWriter writer(converted);
    written = Vcl::FormText::Read(*bytes, in, writer);
  } else {
    Vcl::FormText::TTextWriter writer(converted);
    written = Vcl::FormText::Read(*bytes, in, writer);
  }
  if (!written) return Failed(written.Error());
  if (Platform::TStatus stored = Platform::ReplaceFileContents(out, converted); !stored) return Failed(stored.Error());
  std::printf("converted %s to %s (%s)\n", in.c_str(), out.c_str(), binary ? "binary" : "text");
  return 0;
}

int Palette() {
  const TUnitsAndRegistration units;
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
