// Designer.h - the designer host.
// Loads a package, starts it, registers its components, loads and stores a form, ends and unloads it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Tool::Designer {

struct TOptions {
  std::string Package;                // the package module's path
  std::string Form;                   // a stored form to load; none when empty
  std::string Store;                  // where to store the form again; standard output when empty
  std::vector<std::string> Handlers;  // the design form's published handlers
};

// The host's road, each step said on `out`, errors on `errors`:
// 1. the class library's own units start (the host's unit table);
// 2. the package is loaded, its "DESCRIPTION" and "PACKAGEINFO" read and the flags checked: a
//    module that is not a designer package is refused here, before any of its code runs;
// 3. the package's Initialize, then its Register; registrations that could not be made are
//    reported; the palette is listed with each class's palette bitmap;
// 4. the form, when one is given, is loaded into a design form (which acts on the cards, as
//    the component's writers do) and stored again;
// 5. the form is freed, the package's Finalize runs, its classes are taken back, it is
//    unloaded, and the host's units end.
// Gives 0 when all went well, 1 when the package was refused, a step failed or the form was
// bad (its file:line:column message on `errors`).
int Run(const TOptions& options, std::FILE* out, std::FILE* errors);

}  // namespace Tool::Designer
