// DesignerMain.cpp - the designer host's command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "Designer.h"

namespace {

// The stream is the caller's choice: asked-for help goes to standard output with exit code 0,
// while a refused command line gets the same text on standard error with code 2.
void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: designer PACKAGE [--form FILE [--store OUT]] [--handler NAME]...\n"
      "Loads the designer package PACKAGE, checks its package information, starts it and\n"
      "registers its components, lists the palette, loads the stored form FILE (which acts on\n"
      "the cards) and stores it again to OUT or standard output, then ends and unloads the\n"
      "package. Each --handler names a published handler of the form's class, for events.\n"
      "Exit codes: 0 done, 1 the package was refused or a step failed, 2 bad arguments.\n",
      out);
}

int BadArguments(const std::string& message) {
  std::fprintf(stderr, "designer: %s\n", message.c_str());
  PrintUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Tool::Designer::TOptions options;
  // Arguments act in the order given, so --help wins only when no bad argument stands before it.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (argument == "--form" || argument == "--store" || argument == "--handler") {
      // The bounds check must come before argv[++i]. The value is taken as it stands, even with a
      // leading dash: "--form --store" names a form "--store".
      if (i + 1 >= argc) return BadArguments(argument + " needs a value");
      const std::string value = argv[++i];
      if (argument == "--form") options.Form = value;
      if (argument == "--store") options.Store = value;
      if (argument == "--handler") options.Handlers.push_back(value);
      continue;
    }
    // An empty argument passes this test and leaves Package empty, to be refused after the loop.
    if (!argument.empty() && argument[0] == '-') return BadArguments("unknown option " + argument);
    if (!options.Package.empty()) return BadArguments("one package only; " + argument + " is a second");
    options.Package = argument;
  }
  if (options.Package.empty()) return BadArguments("no package given");
  // Tested after the loop, so --store may come before --form.
  if (!options.Store.empty() && options.Form.empty()) return BadArguments("--store needs --form");
  return Tool::Designer::Run(options, stdout, stderr);
}
