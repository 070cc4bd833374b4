// Record.cpp - dravik record.
// The channel list, the sampling loop paced by the monotonic clock, and the CSV it writes.
#include "Record.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BlockAccess.h"
#include "CardView.h"
#include "Dravik.h"
#include "Driver.h"
#include "DriverLink.h"
#include "KM2208.h"
#include "RecordClock.h"
#include "RecordFile.h"
#include "ServedCard.h"

namespace Tool {

namespace {

using Platform::TError;
using Platform::TErrorKind;

// Turns the record subcommand's options into a timed recording of card inputs, written to CSV or
// HDF5. The subcommand's callback checks the options and parses the channel lists while the
// command line is still being read, then leaves Record, or the broker's recorder, to be run
// afterwards. Record makes one component per card, opens the file with a layout, and takes rows at
// moments set by the steady clock. The time stored in a row comes instead from the scan counter of
// the first card listed. The loop also watches the driver, counts the rows missed while it is away
// and takes a new baseline when it returns.
constexpr int Failed = 1;

// A whole number of decimal digits only, at most 0 to 99.
bool SmallNumber(const std::string& text, int& value) {
  // Two digits at most keep the value within 99, so the sum below cannot overflow. "07" passes as
  // 7, while an empty text, a sign or a space is refused.
  if (text.empty() || text.size() > 2) return false;
  value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return false;
    value = value * 10 + (digit - '0');
  }
  return true;
}

}  // namespace

// Parses one CARD:CHANNELS text and appends it to `list`; on an error the list stays as it was.
// "1:2,5,8-11" gives card 1 with channels 2, 5, 8, 9, 10 and 11, kept in the order written.
Platform::TStatus AddCardChannels(const std::string& text, std::vector<TCardChannels>& list) {
  const std::string quoted = "'" + text + "'";
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos)
    return TError(TErrorKind::Invalid, quoted + ": give CARD:CHANNELS, such as 0:0-3 or 1:2,5,8-11");
  TCardChannels entry;
  const std::string card = text.substr(0, colon);
  if (!SmallNumber(card, entry.Card) || entry.Card > 3)
    return TError(TErrorKind::Invalid, quoted + ": card '" + card + "' is not 0 to 3");
  // Compares the parsed numbers and not the texts, so "0:1" followed by "00:2" is refused as well.
  for (const TCardChannels& earlier : list)
    if (earlier.Card == entry.Card)
      return TError(TErrorKind::Invalid, quoted + ": card " + card + " is named twice; list all its channels at once");
  // Marks the channels taken so far, so that overlaps are found across items: "0-3,2" is refused
  // at the 2.
  bool named[16] = {};
  std::size_t start = colon + 1;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // The last item runs to the end of the text. Nothing after the colon, or a trailing comma,
    // gives an empty item, which is refused below.
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t dash = item.find('-');
    // Without a dash, `dash` is npos and the whole item becomes the first number, so "5" is the
    // range 5 to 5. "3-" leaves an empty last number and "1-2-3" leaves "2-3", both of which
    // SmallNumber refuses.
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
  // Reached once every item has passed, so no half-read entry gets into the list.
  list.push_back(std::move(entry));
  return {};
}

// Returns 0 for a finished recording and also for one ended early by a signal. It returns 1 when a
// check before the recording fails, when the file fails, or when at the end there is no driver
// block or a recorded card is no longer served.
int Record(const TRecordOptions& options) {
  // Declared first so that it is destroyed last, after the components made below.
  TUnits units;
  if (RTD == nullptr) return Failed;
  auto stops = TRecordStop::Install();
  if (!stops) {
    std::fprintf(stderr, "dravik record: %s\n", stops.Error().Describe().c_str());
    return Failed;
  }
  TRecordStop& stop = **stops;
  for (const TCardChannels& card : options.Channels)
    if (!CheckServedCard(card.Card)) return Failed;

  // Kept in the order of options.Channels, one component per entry; the sampling loop pairs the
  // two by index.
  std::vector<std::unique_ptr<KM2208::TKM2208>> components;
  for (const TCardChannels& card : options.Channels) {
    components.push_back(std::make_unique<KM2208::TKM2208>(nullptr));
    components.back()->SelectCard(card.Card);
  }
  if (options.Activate) components.front()->SetActive(true);
  TRTDBlock* block = RTD;  // taken again: the requests of SetActive replaced it
  if (block == nullptr) {
    std::fprintf(stderr, "dravik record: the driver's reply gave no block\n");
    return Failed;
  }
  // The divisor that turns scans into seconds, hence the refusal of 0.
  const std::uint16_t fscan = Rtd::Fscan(block).Load();
  if (fscan == 0) {
    std::fprintf(stderr, "dravik record: Fscan is 0: the driver gives no time base to record by\n");
    return Failed;
  }
  if (options.Rate > fscan)
    std::fprintf(stderr,
                 "dravik record: --rate %s is above the driver's scan rate (Fscan %u per second): rows will repeat scans\n",
                 Number(options.Rate).c_str(), unsigned{fscan});

  // Ten seconds at 2.5 rows per second give 25 rows; 0.1 s at 1 row per second rounds to 0 and is
  // raised to 1. The largest options allowed give about 60 billion rows, more than 32 bits hold.
  const long long rows = std::max(1LL, std::llround(options.Duration * options.Rate));
  TRecordLayout layout;
  layout.Channels = options.Channels;
  layout.Fscan = fscan;
  layout.Rate = options.Rate;
  layout.RowsAsked = rows;
  layout.StartUtc = WallClock().Text;
  layout.DriverRoute = DriverRouteText();
  for (std::size_t card = 0; card < layout.OutputRanges.size(); ++card)
    for (std::size_t channel = 0; channel < 16; ++channel) layout.OutputRanges[card][channel] = DACRanges[card][channel];
  // Empty when the rows go to the standard output.
  const std::string& fileName = options.Hdf5.empty() ? options.Csv : options.Hdf5;
  auto opened = options.Hdf5.empty() ? OpenCsvRecording(options.Csv, layout)
                                     : OpenHdf5Recording(options.Hdf5, layout, options.Force);
  if (!opened) {
    std::fprintf(stderr, "dravik record: %s\n", opened.Error().Describe().c_str());
    return Failed;
  }
  TRecordFile& file = **opened;

  const bool toTerminal = options.Hdf5.empty() && options.Csv.empty() && IsTerminal(stdout);
  // The progress line rewrites itself in place, which would garble CSV rows shown on the same
  // terminal, so it is left out when the rows go there.
  const bool progress = IsTerminal(stderr) && !toTerminal;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto nextProgress = start;
  for (const auto& component : components) component->ResetCount();
  const int firstCard = options.Channels.front().Card;
  // The baseline for the first row's successor: scans are summed as differences from here, so the
  // recording's time begins at 0 whatever the counter holds.
  std::uint32_t previous = Rtd::ScanCount(block, firstCard).Load();
  std::uint64_t scans = 0;
  TRecordCounts counts;
  long long& taken = counts.Written;
  long long& missed = counts.Missed;
  // The rows since the driver last came back (or since the start), and the scans they saw: a
  // driver that comes back idle leaves the scans standing, which is no matter of its tick rate.
  struct TStretch {
    // Repeated counts the rows that saw the same scan count as the row before them in this
    // stretch.
    long long Rows = 0, Repeated = 0;
    std::uint64_t Scans = 0;
    bool AfterComeback = false;
  } stretch;
  // Totals over the closed stretches; the open one is added by closeStretch.
  long long repeated = 0, stillAfterComeback = 0;
  // Kept from the moment of the comeback because the message that quotes it is printed after the
  // recording.
  std::uint16_t comebackRunFlag = 0;
  // Decides what a finished stretch counts as. Five rows after a comeback with no scan between
  // them hold 4 repeats, but they go into stillAfterComeback as 5 rows and the repeats are
  // dropped. A stretch in which scans did advance adds its repeats to the total.
  const auto closeStretch = [&] {
    if (stretch.Rows > 1 && stretch.Scans == 0) {
      if (stretch.AfterComeback) stillAfterComeback += stretch.Rows;
    } else {
      repeated += stretch.Repeated;
    }
    stretch = TStretch{};
  };
  bool stopped = false, lost = false;  // lost: the new driver serves a card no more
  bool signalled = false;
  std::string fileFault;                // why the file took no more rows
  TDriverLink link;
  // Says on standard error what a look at the driver found, when it changed.
  const auto lookAtDriver = [&] {
    if (!link.Check()) return;
    // Clears the progress line first, so that the message does not run on from it.
    if (progress) std::fprintf(stderr, "\r\x1b[K");
    if (!link.Live()) {
      std::fprintf(stderr, "dravik record: %s; no rows are written meanwhile\n", link.WaitingText().c_str());
    } else {
      std::fprintf(stderr, "dravik record: %s Recording goes on; time_s counts the new driver's scans from here.\n",
                   link.ComebackText().c_str());
      for (const TCardChannels& card : options.Channels)
        if (!stopped && !CheckServedCard(card.Card)) stopped = lost = true;
      if (!stopped) {
        // The new driver's counter has no relation to the old one's, and a difference between them
        // would put a false jump into the time. `scans` itself is kept, so time_s continues from
        // its last value.
        previous = Rtd::ScanCount(RTD, firstCard).Load();
        comebackRunFlag = Rtd::RunFlag(RTD).Load();
      }
      // Must come before AfterComeback is set, because closing judges the old stretch by its own
      // flag and then clears the whole struct.
      closeStretch();
      stretch.AfterComeback = true;
      for (const auto& component : components) component->ResetCount();
    }
    std::fflush(stderr);
  };
  TRecordRow line;
  for (long long row = 0; row < rows && !stopped; ++row) {
    // Worked out from the start and the row number and not from the previous row, so delays do not
    // add up: at 4 rows per second row 3 is due at 0.75 s. After a hold-up, late rows follow
    // without waiting until the schedule is met again.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(row) / options.Rate));
    // Waits for the row's moment, or for a signal that ends the recording early.
    for (auto now = Clock::now(); now < due && !stopped; now = Clock::now()) {
      // The wait is cut into slices no longer than RetryPeriod, so that a change of the driver is
      // noticed between rows that may lie 1000 s apart at the lowest rate.
      lookAtDriver();
      file.Note(counts);
      signalled = stopped =
          stop.WaitUntil(std::min(due, now + std::chrono::duration_cast<Clock::duration>(TDriverLink::RetryPeriod)));
    }
    if (stopped) break;
    // Needed besides the look in the wait loop, which is skipped altogether when a row is already
    // late.
    lookAtDriver();
    // Taken anew for each row, since the block may have been replaced since the last one.
    block = RTD;
    if (!link.Live() || block == nullptr) {
      // A missed row is not made up for later: the row number moves on, so the rows after it keep
      // their moments.
      ++missed;
      continue;
    }
    if (row > 0) {
      const std::uint32_t now = Rtd::ScanCount(block, firstCard).Load();
      // Unsigned subtraction gives the right step there: from 4294967290 to 10 is 16 scans.
      const std::uint32_t advanced = now - previous;  // across the wrap at 2^32
      // The first row of a stretch has no earlier row in it to repeat, so it is left out.
      if (advanced == 0 && stretch.Rows > 0) ++stretch.Repeated;
      scans += advanced;
      stretch.Scans += advanced;
      previous = now;
    }
    ++stretch.Rows;
    const TWallClock wall = WallClock();
    // Divided from the running total each time, so no rounding error builds up: 500 scans at an
    // Fscan of 1000 are 0.5 s.
    line.TimeSeconds = static_cast<double>(scans) / fscan;
    line.Scans = scans;
    line.WallMicroseconds = wall.Microseconds;
    line.WallText = wall.Text;
    // `line` is reused for each row, so its lists must be emptied. Volts then holds the channels
    // of all cards one after another in the order of the layout, while Bits and Pulses get one
    // entry per card.
    line.Volts.clear();
    line.Bits.clear();
    line.Pulses.clear();
    for (std::size_t index = 0; index < components.size(); ++index) {
      const KM2208::TKM2208& component = *components[index];
      for (std::int32_t channel : options.Channels[index].Channels) line.Volts.push_back(component.GetAnalogIn(channel));
      // Input n becomes bit n: inputs 0 and 3 on give 9.
      unsigned bits = 0;
      for (int input = 0; input < 8; ++input)
        if (component.GetDigitalIn(input)) bits |= 1u << input;
      line.Bits.push_back(static_cast<std::uint8_t>(bits));
      line.Pulses.push_back(component.GetCountPulses());
    }
    // Includes the open stretch, so that the counts passed to Note during the waits are current.
    // The final figure is set after the loop.
    counts.Repeated = repeated + stretch.Repeated;
    if (Platform::TStatus appended = file.Append(line); !appended) {
      fileFault = appended.Error().Describe();
      stopped = true;
      break;
    }
    // `taken` refers to counts.Written, so this also updates the counts given to the file. It
    // follows the append so that a refused row is not counted.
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
  // A single row cannot show whether the scans move, so at least two are needed.
  const bool allStill = taken > 1 && scans == 0;
  // Closes the last stretch, whose repeats would otherwise be missing from the total.
  closeStretch();
  counts.Repeated = repeated;
  // The first reason that applies is recorded, with a file fault ahead of the others.
  counts.Ended = !fileFault.empty() ? "the file took no more rows"
                 : lost             ? "the driver came back without a card recorded"
                 : signalled        ? "stopped by a signal"
                                    : "done";
  if (!fileFault.empty()) {
    // What the file took before it failed stays readable: say so, and end with a failure.
    const Platform::TStatus finished = file.Finish(counts);
    std::fprintf(stderr, "dravik record: %s; the recording ends: %s holds %lld of %lld rows%s\n", fileFault.c_str(),
                 fileName.c_str(), file.Held(), rows,
                 finished ? ", and opens" : ", to its last flush (it was not closed whole)");
    return Failed;
  }
  // Rows may still be refused at this point, so success is reported only after the file has been
  // finished.
  if (const Platform::TStatus finished = file.Finish(counts); !finished) {
    std::fprintf(stderr, "dravik record: %s\n", finished.Error().Describe().c_str());
    return Failed;
  }
  if (signalled) std::fprintf(stderr, "dravik record: stopped by a signal after %lld of %lld rows\n", taken, rows);
  if (missed > 0)
    std::fprintf(stderr, "dravik record: %lld of %lld rows were not written: no driver answered when they were due\n", missed,
                 rows);
  block = RTD;
  // A recording that ends without a driver is a failure even though the rows taken before are in
  // the file.
  if (block == nullptr || lost) return Failed;
  if (allStill) {
    std::fprintf(stderr,
                 "dravik record: the scans stood still (RunFlag %u): acquisition is not running, so time_s is 0 in every "
                 "row; start it with dravik activate on, or record --activate\n",
                 unsigned{Rtd::RunFlag(block).Load()});
  } else {
    if (stillAfterComeback > 0)
      std::fprintf(stderr,
                   "dravik record: the scans stood still after the driver came back (RunFlag %u): its acquisition was not "
                   "running, so time_s stays put in the %lld rows from then on; start it with dravik activate on\n",
                   unsigned{comebackRunFlag}, stillAfterComeback);
    if (repeated > 0) {
      // Rows that brought new scans, per second of recording. The first row is taken off because
      // nothing precedes it: 101 rows in 10 s with 60 repeats and none standing still give 40 / 10
      // = 4 a second.
      const double refreshes = elapsed > 0 ? static_cast<double>(taken - 1 - repeated - stillAfterComeback) / elapsed : 0.0;
      std::fprintf(stderr,
                   "dravik record: %lld of %lld rows repeat the scan before them: the driver brought the block up to date "
                   "about %.0f times a second, less often than --rate %s; give a --rate of at most that, or have "
                   "the driver update the block more often (dravikd --tick-rate, or tick_rate in its scenario)\n",
                   repeated, taken, refreshes, Number(options.Rate).c_str());
    }
  }
  if (progress)
    std::fprintf(stderr, "recorded %lld rows in %.1f s%s%s\n", taken, elapsed, fileName.empty() ? "" : " into ",
                 fileName.c_str());
  return 0;
}

// The options are static because the parse and the chosen command both use them after this
// function has returned; the lambdas name them without capturing.
void AddRecordCommand(CLI::App& app, std::function<int()>& run) {
  static TRecordOptions options;
  static TBrokerRecordOptions broker;
  static std::vector<std::string> lists;
  CLI::App* record = app.add_subcommand(
      "record",
      "sample analog inputs, digital inputs and pulses at a steady rate into CSV or HDF5, timed by the scans; or "
      "record a Sparkplug group's data from a broker into HDF5");
  CLI::Option* channels =
      record->add_option("--channels", lists, "CARD:CHANNELS ...: such as 0:0-3, or 0:0,2 1:4-7 for two cards")
          ->expected(1, 4);
  CLI::Option* rate =
      record->add_option("--rate", options.Rate, "rows per second, 0.001 to 100000")->check(NumberFrom(0.001, 100000.0));
  CLI::Option* duration =
      record->add_option("--duration", options.Duration,
                         "seconds, 0 to 604800: round(duration x rate) rows, at least one (from a broker: until "
                         "then, 0 or none until a signal)")
          ->check(NumberFrom(0.0, 604800.0));
  CLI::Option* csv = record->add_option(
      "--csv", options.Csv, "FILE to write (default: the standard output); a name ending in .h5 or .hdf5 writes HDF5");
  CLI::Option* hdf5 =
      record->add_option("--hdf5", options.Hdf5,
                         "FILE to write in HDF5, readable while it grows; an existing one only with --force");
  hdf5->excludes(csv);
  record->add_flag("--force", options.Force, "replace an existing HDF5 file (a CSV file is replaced without it)");
  CLI::Option* activate =
      record->add_flag("--activate", options.Activate, "Active := true on the first card's component first");
  CLI::Option* url = record->add_option(
      "--broker", broker.Url,
      "record from this MQTT broker instead of the cards: mqtt://HOST[:PORT] or mqtts://HOST[:PORT], with --group");
  record->add_option("--group", broker.Group, "with --broker: the Sparkplug group to record");
  record->add_option("--node", broker.Node, "with --broker: only this edge node (default: every node of the group)");
  record->add_option("--username", broker.Username, "with --broker: the user name to log in with");
  record->add_option("--password-file", broker.PasswordFile,
                     "with --broker: the FILE whose first line is the password (mode 600)");
  record->add_option("--tls-ca", broker.TlsCa, "with --broker: the CA certificates (PEM FILE) of the broker's");
  record->add_option("--tls-cert", broker.TlsCert, "with --broker: the client's certificate (PEM FILE)");
  record->add_option("--tls-key", broker.TlsKey, "with --broker: the client's private key (PEM FILE)");
  // Sampling options have no meaning for a broker's data, so giving one together with --broker is
  // refused by the parser.
  for (CLI::Option* cards : {channels, rate, activate}) url->excludes(cards);
  // Runs within the parse, so what it throws is reported as a bad command line before any driver
  // is opened. The option pointers are copied because they are locals of this function.
  record->callback([&run, channels, rate, duration, url] {
    const bool byName = options.Hdf5.empty() && Hdf5Name(options.Csv);
    // Moves the name over and empties Csv, so that later code sees one target: --csv run.h5
    // behaves like --hdf5 run.h5.
    if (byName) options.Hdf5 = std::exchange(options.Csv, std::string());
    if (!options.Hdf5.empty() && !Hdf5Recordings)
      throw CLI::ValidationError(byName ? "--csv" : "--hdf5",
                                 std::string(byName ? "a name ending in .h5 or .hdf5 asks for HDF5, and " : "") +
                                     "this dravik is built without the HDF5 library: record into CSV (--csv FILE)");
    if (url->count() > 0) {
      if (broker.Group.empty()) throw CLI::RequiredError("--group");
      if (options.Hdf5.empty())
        throw CLI::ValidationError("--broker", "a broker's data is recorded into HDF5 only: give --hdf5 FILE");
      broker.Hdf5 = options.Hdf5;
      broker.Force = options.Force;
      broker.Duration = duration->count() > 0 ? options.Duration : 0.0;
      run = [] { return RecordFromBroker(broker); };
      return;
    }
    // Checked by hand and not marked as required options, because a recording from a broker does
    // without them.
    for (CLI::Option* needed : {channels, rate, duration})
      if (needed->count() == 0) throw CLI::RequiredError(needed->get_name());
    // AddCardChannels appends and refuses cards already in the list, so the list has to start
    // empty.
    options.Channels.clear();
    for (const std::string& text : lists)
      if (Platform::TStatus added = AddCardChannels(text, options.Channels); !added)
        throw CLI::ValidationError("--channels", added.Error().Message);
    run = [] { return Record(options); };
  });
}

}  // namespace Tool
