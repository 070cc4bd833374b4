// Designer.cpp - the designer host's road through a package, step by step.
#include "Designer.h"

#include <memory>

#include "DesignForm.h"
#include "vcl/ClassLibraryUnits.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/Packages.h"

namespace Tool::Designer {

namespace {

using namespace Platform::Win32;

// The host's own units: the class library's, started before any package and ended after.
class THostUnits {
public:
  THostUnits() {
    // The groups start in the order of Groups(), and the destructor ends them in reverse, so a
    // group can rely on the earlier ones throughout its life.
    for (const auto& units : Groups()) Vcl::InitializeUnits(units);
  }
  ~THostUnits() {
    // Kept in a variable because each call of Groups() makes a new vector, and rbegin and rend
    // must come from the same one.
    const auto groups = Groups();
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) Vcl::FinalizeUnits(*group);
  }
  // A copy would end the units a second time.
  THostUnits(const THostUnits&) = delete;
  THostUnits& operator=(const THostUnits&) = delete;

private:
  static std::vector<std::span<const Vcl::TUnitEntry>> Groups() {
    return {Vcl::GraphicsUnits(), Vcl::FormUnits(), Vcl::MenuUnits(), Vcl::ControlUnits(), Vcl::DialogUnits()};
  }
};

void PrintPackage(const Vcl::TPackage& package, std::FILE* out) {
  std::fprintf(out, "package: %s\n", package.Path.c_str());
  std::fprintf(out, "description: %s\n", package.Description.c_str());
  std::fprintf(out, "flags: %s\n", Vcl::PackageFlagsText(package.Info.Flags).c_str());
  for (const Vcl::TRequiredPackage& required : package.Info.Requires)
    std::fprintf(out, "requires: %s\n", required.Name.c_str());
  std::string units;
  for (const Vcl::TContainedUnit& unit : package.Info.Contains)
    units += (units.empty() ? "" : ", ") + unit.Name + " " + Vcl::UnitFlagsText(unit.Flags);
  std::fprintf(out, "contains: %s\n", units.c_str());
}

// Lists what registration has left on the pages, so it has to run after the package's Register.
void PrintPalette(HMODULE module, std::FILE* out) {
  std::fprintf(out, "palette:\n");
  for (const Vcl::TPalettePage& page : Vcl::PalettePages()) {
    std::fprintf(out, "  %s:", page.Name.c_str());
    for (const Vcl::TClassInfo* info : page.Classes) {
      // The palette button's bitmap bears the class's name.
      std::string bitmap = "no palette bitmap";
      // Only the package's own module is searched; a class without a bitmap there keeps the text
      // "no palette bitmap".
      if (HBITMAP handle = LoadBitmapA(module, info->ClassName); handle != nullptr) {
        // Zeroed, so that a failing GetObjectA would show 0 x 0 and not stray memory.
        BITMAP size{};
        GetObjectA(handle, sizeof size, &size);
        bitmap = "bitmap " + std::to_string(size.bmWidth) + " x " + std::to_string(size.bmHeight);
        // A bitmap from LoadBitmapA belongs to the caller; without this each listed class would
        // leak one.
        DeleteObject(handle);
      }
      std::fprintf(out, " %s (%s)", info->ClassName, bitmap.c_str());
    }
    std::fprintf(out, "\n");
  }
}

// Loads the form into a new design form and stores it again; the form is freed before the
// package ends, since its components are the package's.
int LoadAndStore(const TOptions& options, std::FILE* out, std::FILE* errors) {
  auto loaded = Tool::LoadFormFile(options.Form, options.Handlers, out);
  if (!loaded) {
    std::fprintf(errors, "designer: %s\n", loaded.Error().Describe().c_str());
    return 1;
  }
  Vcl::TComponent& form = *loaded->Form;
  const int count = form.GetComponentCount();
  std::fprintf(out, "form: %s: %s with %d component%s\n", options.Form.c_str(), form.GetName().c_str(), count,
               count == 1 ? "" : "s");
  if (options.Store.empty()) {
    auto text = Vcl::WriteFormText(form);
    if (!text) {
      std::fprintf(errors, "designer: %s\n", text.Error().Describe().c_str());
      return 1;
    }
    std::fputs(text->c_str(), out);
  } else if (Platform::TStatus stored = Vcl::WriteFormFile(form, options.Store); !stored) {
    std::fprintf(errors, "designer: %s\n", stored.Error().Describe().c_str());
    return 1;
  } else {
    std::fprintf(out, "stored: %s\n", options.Store.c_str());
  }
  return 0;
}

}  // namespace

int Run(const TOptions& options, std::FILE* out, std::FILE* errors) {
  // Declared first and so destroyed last: the class library's units are still up while the package
  // ends, and they end on the early return as well.
  const THostUnits hostUnits;
  auto loaded = Vcl::LoadPackage(options.Package);
  // The package's Initialize has not been called yet, so this return owes it no Finalize.
  if (!loaded) {
    std::fprintf(errors, "designer: %s\n", loaded.Error().Describe().c_str());
    return 1;
  }
  Vcl::TPackage package = std::move(loaded).Value();
  PrintPackage(package, out);
  const Vcl::TUnitTable* units = package.GetUnitTable();
  // The test of Count guards both ends: with 3 units the last is Units[2], but with none Count - 1
  // would wrap round. An empty table prints empty names.
  std::fprintf(out, "units: %u, %s first, %s last\n", units->Count, units->Count > 0 ? units->Units[0].Name : "",
               units->Count > 0 ? units->Units[units->Count - 1].Name : "");

  package.Initialize();
  {
    // Lives for the Register call only and ties it to the module's handle, the same one that
    // UnRegisterModuleClasses gets below.
    const Vcl::TModuleRegistration registering(package.Module.Handle());
    package.Register();
  }
  int status = 0;
  // A failed registration sets the exit code but doesn't stop the run, so the rest of the palette
  // is still shown and the package is ended in order.
  for (const Platform::TError& error : Vcl::TakeRegistrationErrors()) {
    std::fprintf(errors, "designer: registration: %s\n", error.Message.c_str());
    status = 1;
  }
  PrintPalette(package.Module.Handle(), out);
  // A bad form doesn't return early either, since Finalize and the unloading must still follow.
  if (!options.Form.empty() && LoadAndStore(options, out, errors) != 0) status = 1;

  package.Finalize();
  // Has to come before Free: the registered class data lies in the module, and the registry would
  // be left pointing at unloaded memory.
  Vcl::UnRegisterModuleClasses(package.Module.Handle());
  package.Module.Free();
  std::fprintf(out, "unloaded\n");
  return status;
}

}  // namespace Tool::Designer
