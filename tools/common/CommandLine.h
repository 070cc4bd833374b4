// CommandLine.h - the dravik tool's one manner for a bad command line.
// And the checks of its arguments that say what they expect.
#pragma once

#include "CommandLineFwd.h"

#include <initializer_list>
#include <string>

namespace Tool {

// The exit code of a bad command line.
constexpr int BadArguments = 2;

// The one line for any error of the parse, CLI11's own and the checks' below:
//   dravik read ai: CARD '9': expected a whole number from 0 to 3
//   dravik read ai: CHANNEL missing: expected channel 0 to 15
//   dravik read: subcommand missing: expected one of ai, di, counter, time, port
//   dravik: 'bogus': expected a subcommand: status, activate, ...
//   dravik status: '--frob': expected an option of dravik status (see dravik status --help)
// naming the subcommand, the argument (with the text given) and the form it expects, on one line.
std::string BadCommandLine(const CLI::App& app, const CLI::Error& error);

// The checks. Each says what it expects, as "expected ..." (which BadCommandLine shows as it is).
// A whole number from `low` to `high`, in decimal or in hex with 0x (0x320); the text is
// rewritten in decimal for the conversion, so that no leading zero is read as octal.
CLI::Validator WholeNumber(long long low, long long high);  // as ->transform(), which may rewrite
// A decimal number (no hex, no infinity, no NaN), from `low` to `high` when they are given.
CLI::Validator DecimalNumber();
CLI::Validator DecimalNumber(double low, double high);
// One of the words given.
CLI::Validator OneOf(std::initializer_list<const char*> words);
// A file that exists.
CLI::Validator ExistingFile();

}  // namespace Tool
