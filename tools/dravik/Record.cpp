// Record.cpp - dravik record: the channel list, the sampling loop paced by the monotonic clock, and the CSV it writes.
#include "Record.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "CardView.h"
#include "Dravik.h"
#include "Driver.h"
#include "DriverLink.h"
#include "KM2208.h"
#include "RecordClock.h"
#include "ServedCard.h"

namespace Tool {

namespace {

using Platform::TError;
using Platform::TErrorKind;

// Samples the channels of up to four cards at a steady rate into CSV rows. AddRecordCommand
// gathers the command line in static options and leaves a call of Record in the caller's run;
// AddCardChannels turns each CARD:CHANNELS text into one entry, and Record makes one component per
// entry, in the same order. The steady clock decides when a row is due, but time_s comes from the
// first listed card's scan count divided by Fscan. RTD is read anew after anything that may have
// replaced the block.
constexpr int Failed = 1;

// A whole number of decimal digits only, at most 0 to 99.
bool SmallNumber(const std::string& text, int& value) {
  // Two characters at most keep the value within 99 with no overflow test: "07" gives 7, "007" is
  // refused, and a sign or blank fails the digit test below.
  if (text.empty() || text.size() > 2) return false;
  value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return false;
    value = value * 10 + (digit - '0');
  }
  return true;
}

// The CSV output: a file of its own, or standard output.
class TCsvOutput {
public:
  static Platform::TResult<std::unique_ptr<TCsvOutput>> Open(const std::string& path) {
    std::unique_ptr<TCsvOutput> output(new TCsvOutput(path));
    if (path.empty()) {
      output->FFile = stdout;
      return output;
    }
    output->FFile = std::fopen(path.c_str(), "w");
    // The destructor then finds a null FFile and closes nothing.
    if (output->FFile == nullptr) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);
    return output;
  }
  ~TCsvOutput() {
    if (FFile != nullptr && FFile != stdout) std::fclose(FFile);
  }
  TCsvOutput(const TCsvOutput&) = delete;
  TCsvOutput& operator=(const TCsvOutput&) = delete;

  // A failed write is not reported here: the stream keeps its error flag, and Finish reads it. Not
  // to be called after Finish, which leaves FFile null for a file.
  void Line(const std::string& line) {
    std::fputs(line.c_str(), FFile);
    std::fputc('\n', FFile);
    if (FFile == stdout) std::fflush(FFile);  // a reader at the other end of a pipe sees each row
  }

  // Everything written reached the file.
  Platform::TStatus Finish() {
    const bool flushed = std::fflush(FFile) == 0 && std::ferror(FFile) == 0;
    bool closed = true;
    if (FFile != stdout) {
      closed = std::fclose(FFile) == 0;
      // The stream is gone even when fclose fails, so the pointer is cleared for the destructor
      // not to close it twice.
      FFile = nullptr;
    }
    if (!flushed || !closed)
      return TError(TErrorKind::Io, "cannot write " + (FPath.empty() ? std::string("the standard output") : FPath));
    return {};
  }

  // The qualified name is needed because this member hides the free function of the same name.
  bool IsTerminal() const { return FFile == stdout && Tool::IsTerminal(stdout); }

private:
  explicit TCsvOutput(std::string path) : FPath(std::move(path)) {}
  std::string FPath;
  std::FILE* FFile = nullptr;
};

}  // namespace

// The entry joins the list only once the whole text has passed, so an error leaves the list as it
// was. For example, "1:2,5,8-11" adds card 1 with channels 2, 5, 8, 9, 10 and 11.
Platform::TStatus AddCardChannels(const std::string& text, std::vector<TCardChannels>& list) {
  const std::string quoted = "'" + text + "'";
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos)
    return TError(TErrorKind::Invalid, quoted + ": give CARD:CHANNELS, such as 0:0-3 or 1:2,5,8-11");
  TCardChannels entry;
  const std::string card = text.substr(0, colon);
  if (!SmallNumber(card, entry.Card) || entry.Card > 3)
    return TError(TErrorKind::Invalid, quoted + ": card '" + card + "' is not 0 to 3");
  for (const TCardChannels& earlier : list)
    if (earlier.Card == entry.Card)
      return TError(TErrorKind::Invalid, quoted + ": card " + card + " is named twice; list all its channels at once");
  // Marks the channels seen so far, which also catches overlaps: "0:1-3,2" fails at the second 2.
  // Channels keep the order given, and that becomes the column order.
  bool named[16] = {};
  std::size_t start = colon + 1;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Without a dash both ends are the same text, so "5" runs from 5 to 5. An open range such as
    // "3-" or "-3" leaves one end empty, which SmallNumber refuses; a trailing comma gives an
    // empty item, refused as a missing channel.
    const std::size_t dash = item.find('-');
    const std::string firstText = item.substr(0, dash);
    const std::string lastText = dash == std::string::npos ? firstText : item.substr(dash + 1);
    int first = 0, last = 0;
    if (item.empty()) return TError(TErrorKind::Invalid, quoted + ": a channel is missing");
    if (!SmallNumber(firstText, first) || first > 15)
      return TError(TErrorKind::Invalid, quoted + ": channel '" + firstText + "' is not 0 to 15");
    if (!SmallNumber(lastText, last) || last > 15)
      return TError(TErrorKind::Invalid, quoted + ": channel '" + lastText + "' is not 0 to 15");
    if (last < first) return TError(TErrorKind::Invalid, quoted + ": the range '" + item + "' runs backwards");
    for (int channel = first; channel <= last; ++channel) {
      if (named[channel])
        return TError(TErrorKind::Invalid, quoted + ": channel " + std::to_string(channel) + " is named twice");
      named[channel] = true;
      entry.Channels.push_back(channel);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  list.push_back(std::move(entry));
  return {};
}

int Record(const TRecordOptions& options) {
  TUnits units;
  if (RTD == nullptr) return Failed;
  auto stops = TRecordStop::Install();
  if (!stops) {
    std::fprintf(stderr, "dravik: record: %s\n", stops.Error().Describe().c_str());
    return Failed;
  }
  TRecordStop& stop = **stops;
  for (const TCardChannels& card : options.Channels)
    if (!CheckServedCard(card.Card)) return Failed;

  // components[i] belongs to options.Channels[i]; the row loop relies on the two having the same
  // order.
  std::vector<std::unique_ptr<KM2208::TKM2208>> components;
  for (const TCardChannels& card : options.Channels) {
    components.push_back(std::make_unique<KM2208::TKM2208>(nullptr));
    components.back()->SelectCard(card.Card);
  }
  // One component is enough, since Active is one switch for the whole driver.
  if (options.Activate) components.front()->SetActive(true);
  TRTDBlock* block = RTD;  // taken again: the requests of SetActive replaced it
  if (block == nullptr) {
    std::fprintf(stderr, "dravik: the driver's reply gave no block\n");
    return Failed;
  }
  const std::uint16_t fscan = Rtd::Fscan(block).Load();
  if (fscan == 0) {
    std::fprintf(stderr, "dravik: Fscan is 0: the driver gives no time base to record by\n");
    return Failed;
  }
  // Only a warning: at Fscan 1000 and --rate 2000 about every second row would repeat its scan.
  if (options.Rate > fscan)
    std::fprintf(stderr,
                 "dravik: --rate %s is above the driver's scan rate (Fscan %u per second): rows will repeat scans\n",
                 Number(options.Rate).c_str(), unsigned{fscan});

  // Opened only after the checks above, because opening for writing empties an existing file, and
  // a refused recording should leave it alone.
  auto output = TCsvOutput::Open(options.Csv);
  if (!output) {
    std::fprintf(stderr, "dravik: %s\n", output.Error().Describe().c_str());
    return Failed;
  }
  TCsvOutput& csv = **output;
  std::string header = "time_s,scans,wall_clock";
  // The columns must follow the order in which the row loop appends values: "0:0,2" gives c0_ai0,
  // c0_ai2, c0_di, c0_pulses.
  for (const TCardChannels& card : options.Channels) {
    const std::string prefix = "c" + std::to_string(card.Card) + "_";
    for (std::int32_t channel : card.Channels) header += "," + prefix + "ai" + std::to_string(channel);
    header += "," + prefix + "di," + prefix + "pulses";
  }
  csv.Line(header);

  // 2.5 s at 10 rows per second gives 25 rows, and a duration of 0 still gives one. The largest
  // allowed values give 60480000000 rows, which needs more than 32 bits.
  const long long rows = std::max(1LL, std::llround(options.Duration * options.Rate));
  // With the CSV on the terminal too, the progress line would be mixed into the rows.
  const bool progress = IsTerminal(stderr) && !csv.IsTerminal();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto nextProgress = start;
  for (const auto& component : components) component->ResetCount();
  const int firstCard = options.Channels.front().Card;
  // The count that the next row's advance is measured from; row 0 adds nothing, so it has time_s
  // 0.
  std::uint32_t previous = Rtd::ScanCount(block, firstCard).Load();
  // Sums the 32-bit advances in 64 bits, so time_s goes on growing when the driver's counter
  // wraps.
  std::uint64_t scans = 0;
  long long taken = 0, repeated = 0, missed = 0;
  bool stopped = false, lost = false;  // lost: the new driver serves a card no more
  TDriverLink link;
  // Says on standard error what a look at the driver found, when it changed.
  const auto lookAtDriver = [&] {
    // Check is true only on a change of state, so each loss and each return is reported once.
    if (!link.Check()) return;
    if (progress) std::fprintf(stderr, "\r\x1b[K");
    if (!link.Live()) {
      std::fprintf(stderr, "dravik: %s; no rows are written meanwhile\n", link.WaitingText().c_str());
    } else {
      std::fprintf(stderr, "dravik: %s Recording goes on; time_s counts the new driver's scans from here.\n",
                   link.ComebackText().c_str());
      // The new driver may serve other cards. The first card refused ends the recording, and lost
      // keeps that apart from a signal, so that the command fails.
      for (const TCardChannels& card : options.Channels)
        if (!stopped && !CheckServedCard(card.Card)) stopped = lost = true;
      // The new driver's counter has no relation to the old one. Without a new starting point the
      // difference between the two would be added to scans.
      if (!stopped) previous = Rtd::ScanCount(RTD, firstCard).Load();
      for (const auto& component : components) component->ResetCount();
    }
    std::fflush(stderr);
  };
  for (long long row = 0; row < rows && !stopped; ++row) {
    // Reckoned from the start, not from the row before, so delays do not add up: at 4 rows per
    // second row 10 is due at 2.5 s. A late row does not wait, which lets the loop catch up.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(row) / options.Rate));
    // Waits for the row's moment, or for a signal that ends the recording early.
    for (auto now = Clock::now(); now < due && !stopped; now = Clock::now()) {
      lookAtDriver();
      // Waits in slices of at most RetryPeriod, because the link must be checked that often, while
      // at --rate 0.001 the rows are 1000 s apart.
      stopped = stop.WaitUntil(std::min(due, now + std::chrono::duration_cast<Clock::duration>(TDriverLink::RetryPeriod)));
    }
    if (stopped) break;
    // Needed besides the look in the wait loop, which is not entered when the row is already late.
    lookAtDriver();
    block = RTD;
    if (!link.Live() || block == nullptr) {
      // The row is given up, not put off, so later rows keep their moments.
      ++missed;
      continue;
    }
    if (row > 0) {
      const std::uint32_t now = Rtd::ScanCount(block, firstCard).Load();
      // For example, from 4294967290 to 5 the unsigned difference is 11.
      const std::uint32_t advanced = now - previous;  // across the wrap at 2^32
      if (advanced == 0) ++repeated;
      scans += advanced;
      previous = now;
    }
    // With Fscan 1000, 500 scans give a time_s of 0.5.
    std::string line = Number(static_cast<double>(scans) / fscan) + "," + std::to_string(scans) + "," + WallClock();
    for (std::size_t index = 0; index < components.size(); ++index) {
      const KM2208::TKM2208& component = *components[index];
      for (std::int32_t channel : options.Channels[index].Channels) line += "," + Number(component.GetAnalogIn(channel));
      // Input n becomes bit n: inputs 0 and 3 on give 9.
      unsigned bits = 0;
      for (int input = 0; input < 8; ++input)
        if (component.GetDigitalIn(input)) bits |= 1u << input;
      line += "," + std::to_string(bits) + "," + std::to_string(component.GetCountPulses());
    }
    csv.Line(line);
    ++taken;
    if (progress && Clock::now() >= nextProgress) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      std::fprintf(stderr, "\rrecording: %.1f of %s s, %lld of %lld rows\x1b[K", elapsed,
                   Number(options.Duration).c_str(), taken, rows);
      std::fflush(stderr);
      nextProgress += std::chrono::milliseconds(250);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (progress) std::fprintf(stderr, "\r\x1b[K");
  // Comes before the summaries, so that a failed write makes the command fail whatever else
  // happened. A recording ended by a signal passes through here too and can still return 0.
  if (const Platform::TStatus finished = csv.Finish(); !finished) {
    std::fprintf(stderr, "dravik: %s\n", finished.Error().Describe().c_str());
    return Failed;
  }
  if (stopped && !lost) std::fprintf(stderr, "dravik: stopped by a signal after %lld of %lld rows\n", taken, rows);
  if (missed > 0)
    std::fprintf(stderr, "dravik: %lld of %lld rows were not written: no driver answered when they were due\n", missed,
                 rows);
  block = RTD;
  // The rows already written stay in the file although the command fails.
  if (block == nullptr || lost) return Failed;
  // A single row cannot show whether the scans move, hence more than one is asked for.
  if (taken > 1 && scans == 0) {
    std::fprintf(stderr,
                 "dravik: the scans stood still (RunFlag %u): acquisition is not running, so time_s is 0 in every "
                 "row; start it with dravik activate on, or record --activate\n",
                 unsigned{Rtd::RunFlag(block).Load()});
  } else if (repeated > 0) {
    // Counts the rows after the first that brought a new scan: 101 rows with 60 repeats in 10 s
    // give 40 / 10, or 4 a second.
    const double refreshes = elapsed > 0 ? static_cast<double>(taken - 1 - repeated) / elapsed : 0.0;
    std::fprintf(stderr,
                 "dravik: %lld of %lld rows repeat the scan before them: the driver brought the block up to date "
                 "about %.0f times a second, less often than --rate %s; give a --rate of at most that, or have "
                 "the driver update the block more often (dravikd --tick-rate, or tick_rate in its scenario)\n",
                 repeated, taken, refreshes, Number(options.Rate).c_str());
  }
  if (progress)
    std::fprintf(stderr, "recorded %lld rows in %.1f s%s%s\n", taken, elapsed, options.Csv.empty() ? "" : " into ",
                 options.Csv.c_str());
  return 0;
}

void AddRecordCommand(CLI::App& app, std::function<int()>& run) {
  // Static because the callback and run use them after this function has returned. The callback
  // also holds a reference to run, which must therefore outlive the parsing.
  static TRecordOptions options;
  static std::vector<std::string> lists;
  CLI::App* record = app.add_subcommand(
      "record", "sample analog inputs, digital inputs and pulses at a steady rate into CSV, timed by the scans");
  record->add_option("--channels", lists, "CARD:CHANNELS ...: such as 0:0-3, or 0:0,2 1:4-7 for two cards")
      ->required()
      ->expected(1, 4);
  record->add_option("--rate", options.Rate, "rows per second, 0.001 to 100000")
      ->required()
      ->check(NumberFrom(0.001, 100000.0));
  record->add_option("--duration", options.Duration, "seconds, 0 to 604800: round(duration x rate) rows, at least one")
      ->required()
      ->check(NumberFrom(0.0, 604800.0));
  record->add_option("--csv", options.Csv, "FILE to write (default: the standard output)");
  record->add_flag("--activate", options.Activate, "Active := true on the first card's component first");
  record->callback([&run] {
    // Emptied first, since a second parse would otherwise find its cards named twice.
    options.Channels.clear();
    for (const std::string& text : lists)
      if (Platform::TStatus added = AddCardChannels(text, options.Channels); !added)
        throw CLI::ValidationError("--channels", added.Error().Message);
    run = [] { return Record(options); };
  });
}

}  // namespace Tool
