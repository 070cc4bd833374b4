// CommandLine.cpp - the one line for a bad command line.
// And the argument checks that say what they expect.
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>
#include <system_error>
#include <vector>

namespace Tool {

namespace {

// Turns a failed parse into one line of text, and supplies argument checks whose refusals already
// have its form. BadCommandLine follows the subcommands that were parsed, tries the message
// against patterns in a fixed order, and looks up the option it names to say what was expected. A
// check returns an empty string to accept and a text beginning with Expected to refuse. The
// patterns rest on CLI11's English wording; a message that fits none of them is shown almost as it
// came.
const std::string Expected = "expected ";

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// Inner line breaks become blanks, which keeps the message on one line and lets '.' in the
// patterns match all of it.
std::string Trimmed(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Only a capital that no second capital follows is lowered: "Could not" becomes "could not", while
// a name such as "NUMBER" stays.
std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The subcommands as far as the parse reached, the tool itself first.
std::vector<const CLI::App*> ParsedPath(const CLI::App& app) {
  std::vector<const CLI::App*> path{&app};
  for (;;) {
    const CLI::App* next = nullptr;
    // Without a filter get_subcommands gives those that were parsed. Nameless ones are option
    // groups, which the user never typed; of several named ones the last is followed.
    for (const CLI::App* sub : path.back()->get_subcommands())
      if (!sub->get_name().empty()) next = sub;
    if (next == nullptr) return path;
    path.push_back(next);
  }
}

std::string Named(const std::vector<const CLI::App*>& path) {
  std::string name;
  for (const CLI::App* app : path) name += (name.empty() ? "" : " ") + app->get_name();
  return name;
}

// The option of that name in the deepest subcommand or above it.
const CLI::Option* FindOption(const std::vector<const CLI::App*>& path, const std::string& name) {
  // Runs from the deepest level up, so a subcommand's option wins over one of the same name above
  // it. The test comes before the decrement, so the unsigned index stops at 0.
  for (std::size_t i = path.size(); i-- > 0;)
    for (const CLI::Option* option : path[i]->get_options())
      if (option->get_name() == name || option->check_name(name)) return option;
  return nullptr;
}

std::string Description(const CLI::Option* option) {
  if (option == nullptr) return "";
  std::string text = option->get_description();
  return text.empty() ? Lowered(option->get_type_name()) : text;
}

std::string Subcommands(const CLI::App& app) {
  std::string names;
  // The empty filter makes this list every declared subcommand, parsed or not. One with an empty
  // group is hidden from the help and so is left out here too.
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_name().empty() && !sub->get_group().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

std::string Usage(const std::vector<const CLI::App*>& path) {
  std::string usage = Named(path);
  for (const CLI::Option* option : path.back()->get_options())
    if (option->get_positional()) usage += " " + option->get_name();
  return usage;
}

// "NAME: rest" as CLI11 and the checks give it.
bool SplitName(const std::string& message, std::string& name, std::string& rest) {
  const std::size_t colon = message.find(": ");
  if (colon == std::string::npos || colon == 0) return false;
  name = message.substr(0, colon);
  // A name has no blank, so "CARD: too big" is split and "Could not open: x" is not. `name` may be
  // changed even when the result is false.
  if (name.find(' ') != std::string::npos) return false;
  rest = message.substr(colon + 2);
  return true;
}

std::string LastResult(const CLI::Option* option) {
  if (option == nullptr || option->results().empty()) return "";
  return option->results().back();
}

std::string ValueProblem(const std::string& name, std::string value, std::string problem) {
  // A problem that begins with the value in quotes names it itself.
  if (problem.size() > 1 && problem[0] == '\'') {
    // For "'9': too big" the closing quote is at 2, so the value becomes "9" and the problem, from
    // position 5, "too big". Without this the value would be named twice.
    const std::size_t end = problem.find('\'', 1);
    if (end != std::string::npos && end + 2 < problem.size() && problem.compare(end + 1, 2, ": ") == 0) {
      value = problem.substr(1, end - 1);
      problem = problem.substr(end + 3);
    }
  }
  // The checks' own words, which say what they expect.
  return name + (value.empty() ? "" : " " + Quoted(value)) + ": " + (StartsWith(problem, Expected) ? problem : Lowered(problem));
}

}  // namespace

std::string BadCommandLine(const CLI::App& app, const CLI::Error& error) {
  const std::vector<const CLI::App*> path = ParsedPath(app);
  const std::string where = Named(path) + ": ";
  const std::string message = Trimmed(error.what());
  std::string name, rest;
  static const std::regex conversion(R"(^Could not convert: (\S+) = (.*)$)");
  static const std::regex required(R"(^(\S+) is required$)");
  static const std::regex subcommand(R"(^(A subcommand|Requires at least \d+ subcommands).*)");
  static const std::regex extras(R"(^The following arguments? (?:was|were) not expected: (.*)$)");
  static const std::regex mismatch(R"(^(?:Expected (?:exactly|at least) \d+ arguments to (\S+), got \d+|(\S+): .*(?:required|missing).*)$)");
  static const std::regex requires_(R"(^(\S+) (requires|excludes) (\S+)$)");
  std::smatch match;
  if (std::regex_match(message, match, conversion)) {
    const CLI::Option* option = FindOption(path, match[1]);
    return where + match[1].str() + " " + Quoted(match[2]) + ": expected " + Description(option);
  }
  if (std::regex_match(message, match, required)) {
    const CLI::Option* option = FindOption(path, match[1]);
    return where + match[1].str() + " missing: expected " + Description(option);
  }
  if (std::regex_match(message, match, subcommand)) {
    // A word where the subcommand should be is named, else the subcommand is missing.
    for (const CLI::App* level : {path.back(), &app})
      for (const std::string& word : level->remaining())
        if (!StartsWith(word, "-")) return where + Quoted(word) + ": expected a subcommand: " + Subcommands(*path.back());
    // An option that no command of the line knows is named before the missing subcommand.
    for (const CLI::App* level : {path.back(), &app})
      for (const std::string& word : level->remaining())
        if (word.size() > 1 && StartsWith(word, "-"))
          return where + Quoted(word) + ": expected an option of " + Named(path) + " (see " + Named(path) + " --help)";
    return where + "subcommand missing: expected one of " + Subcommands(*path.back());
  }
  if (std::regex_match(message, match, extras)) {
    const std::string extra = match[1];
    // The message joins the unexpected words with blanks; only the first is named. Without a
    // blank, find gives npos and the whole text is taken.
    const std::string first = extra.substr(0, extra.find(' '));
    if (StartsWith(first, "-"))
      return where + Quoted(first) + ": expected an option of " + Named(path) + " (see " + Named(path) + " --help)";
    if (!Subcommands(*path.back()).empty())
      return where + Quoted(first) + ": expected a subcommand: " + Subcommands(*path.back());
    return where + Quoted(first) + ": expected nothing more (" + Usage(path) + ")";
  }
  // Must stay before the mismatch pattern, whose second half would also catch a check's message
  // that contains "required" or "missing".
  if (const auto* validation = dynamic_cast<const CLI::ValidationError*>(&error);
      validation != nullptr && SplitName(message, name, rest)) {
    const CLI::Option* option = FindOption(path, name);
    return where + ValueProblem(name, LastResult(option), rest);
  }
  if (std::regex_match(message, match, mismatch)) {
    // Only one half of the pattern can have matched, so just one of the two groups holds the name.
    const std::string option = match[1].matched ? match[1].str() : match[2].str();
    return where + option + " missing its value: expected " + Description(FindOption(path, option));
  }
  if (std::regex_match(message, match, requires_))
    return where + match[1].str() + ": expected " + (match[2] == "requires" ? "together with " : "without ") + match[3].str();
  if (SplitName(message, name, rest)) {
    const CLI::Option* option = FindOption(path, name);
    // A text before ": " that names no known option is no argument, so the message then goes out
    // whole below.
    if (option != nullptr) return where + ValueProblem(name, LastResult(option), rest);
  }
  return where + Lowered(message);
}

CLI::Validator WholeNumber(long long low, long long high) {
  const std::string form = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, form](std::string& text) -> std::string {
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        bool negative = false;
        // Takes one sign at most; in "--5" the second is left for from_chars, which accepts none
        // for an unsigned number.
        if (begin != end && (*begin == '-' || *begin == '+')) negative = *begin++ == '-';
        int base = 10;
        // At least one character must follow the prefix. A bare "0x" stays decimal, stops at the
        // 'x' and is refused.
        if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
          base = 16;
          begin += 2;
        }
        unsigned long long magnitude = 0;
        const auto [stop, status] = std::from_chars(begin, end, magnitude, base);
        // The bound of 2^62 keeps the cast to long long and the negation below from overflowing.
        if (begin == end || stop != end || status != std::errc() || magnitude > 1ULL << 62)
          return Expected + form + " (decimal, or hex with 0x)";
        const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
        if (value < low || value > high) return Expected + form;
        // "0x320" becomes "800" (3 * 256 + 2 * 16), "-0x10" becomes "-16" and "010" becomes "10".
        text = std::to_string(value);
        return "";
      },
      form);
}

namespace {

std::string NumberText(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

bool IsDecimal(const std::string& text, double& value) {
  // Accepts "5." and ".5" but not "."; it also keeps out "inf" and "nan", which from_chars would
  // take.
  static const std::regex decimal(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
  if (!std::regex_match(text, decimal)) return false;
  double parsed = 0.0;
  // from_chars takes a leading minus but no plus, so the plus is skipped. The pattern has already
  // made sure that the text is not empty.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [stop, status] = std::from_chars(begin, text.data() + text.size(), parsed);
  // A number too large for a double, such as 1e999, fits the pattern and is refused here; `value`
  // is then left as it was.
  if (status != std::errc() || stop != text.data() + text.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

}  // namespace

CLI::Validator DecimalNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0.0;
        return IsDecimal(text, value) ? "" : Expected + "a decimal number, such as 2.5 or -1e-3";
      },
      "NUMBER");
}

CLI::Validator DecimalNumber(double low, double high) {
  const std::string form = "a decimal number from " + NumberText(low) + " to " + NumberText(high);
  return CLI::Validator(
      [low, high, form](std::string& text) -> std::string {
        double value = 0.0;
        return IsDecimal(text, value) && value >= low && value <= high ? "" : Expected + form;
      },
      NumberText(low) + " to " + NumberText(high));
}

CLI::Validator OneOf(std::initializer_list<const char*> words) {
  // The words are copied because the check is called after the initializer list is gone.
  std::vector<std::string> list(words.begin(), words.end());
  std::string form;
  // Three words give "a, b or c", two give "a or b".
  for (std::size_t i = 0; i < list.size(); ++i)
    form += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + list[i];
  return CLI::Validator(
      [list, form](std::string& text) -> std::string {
        for (const std::string& word : list)
          if (text == word) return "";
        return Expected + form;
      },
      form);
}

CLI::Validator ExistingFile() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        struct stat status {};
        if (::stat(text.c_str(), &status) != 0) return Expected + "an existing file (there is none)";
        // Only directories are refused, so a device or a named pipe passes.
        if (S_ISDIR(status.st_mode)) return Expected + "a file, not a directory";
        return "";
      },
      "FILE");
}

}  // namespace Tool
