// RecordCsv.cpp - dravik record's CSV file.
// A header line naming the columns, then one line a row, numbers that read back bit-exact.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "RecordFile.h"

namespace Tool {

namespace {

using Platform::TError;
using Platform::TErrorKind;

// One field, after a comma unless it is the line's first; a double as the shortest text that
// reads back the same.
template <typename TNumber>
void AddNumber(std::string& line, TNumber value) {
  // The shortest text of a double takes at most 24 characters and a 64-bit integer at most 20, so
  // 32 always suffice and the result's error code need not be looked at.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  if (!line.empty()) line.push_back(',');
  line.append(text, result.ptr);
}

class TCsvRecording : public TRecordFile {
public:
  TCsvRecording(std::string path, const TRecordLayout& layout) : FPath(std::move(path)) {
    // Append cuts the flat Volts of a row by these counts, so the layout itself is not kept.
    for (const TCardChannels& card : layout.Channels) FCounts.push_back(card.Channels.size());
  }
  ~TCsvRecording() override {
    // Closes the file only when Finish has not: Finish leaves FFile null. Standard output belongs
    // to the process and stays open.
    if (FFile != nullptr && FFile != stdout) std::fclose(FFile);
  }
  TCsvRecording(const TCsvRecording&) = delete;
  TCsvRecording& operator=(const TCsvRecording&) = delete;

  Platform::TStatus Open(const TRecordLayout& layout) {
    if (FPath.empty()) {
      FFile = stdout;
    } else {
      FFile = std::fopen(FPath.c_str(), "w");
      if (FFile == nullptr) return TError::FromErrno(TErrorKind::Io, "cannot write " + FPath, errno);
    }
    // Card 0 with inputs 0 and 3 gives time_s,scans,wall_clock,c0_ai0,c0_ai3,c0_di,c0_pulses;
    // Append must write its fields in this same order.
    std::string header = "time_s,scans,wall_clock";
    for (const TCardChannels& card : layout.Channels) {
      const std::string prefix = "c" + std::to_string(card.Card) + "_";
      for (std::int32_t channel : card.Channels) header += "," + prefix + "ai" + std::to_string(channel);
      header += "," + prefix + "di," + prefix + "pulses";
    }
    Line(header);
    return {};
  }

  Platform::TStatus Append(const TRecordRow& row) override {
    // AddNumber leaves out the comma only on an empty line, so the last row's text has to go
    // first.
    FLine.clear();
    AddNumber(FLine, row.TimeSeconds);
    AddNumber(FLine, row.Scans);
    // The text goes in unquoted, so it must hold no comma or line break.
    FLine += ',';
    FLine += row.WallText;
    // Runs on across the cards: with counts 2 and 1, card 0 takes Volts[0] and Volts[1], card 1
    // takes Volts[2].
    std::size_t volt = 0;
    for (std::size_t card = 0; card < FCounts.size(); ++card) {
      for (std::size_t channel = 0; channel < FCounts[card]; ++channel) AddNumber(FLine, row.Volts[volt++]);
      AddNumber(FLine, unsigned{row.Bits[card]});
      AddNumber(FLine, row.Pulses[card]);
    }
    Line(FLine);
    ++FRows;
    return {};
  }

  void Note(const TRecordCounts&) override {}
  long long Held() const override { return FRows; }

  // Everything written reached the file.
  Platform::TStatus Finish(const TRecordCounts&) override {
    // Line does not look at its writes; a failed one leaves the stream's error flag set, which
    // ferror reads here, before the close makes the stream unusable.
    const bool flushed = std::fflush(FFile) == 0 && std::ferror(FFile) == 0;
    bool closed = true;
    if (FFile != stdout) {
      closed = std::fclose(FFile) == 0;
      FFile = nullptr;
    }
    if (!flushed || !closed)
      return TError(TErrorKind::Io, "cannot write " + (FPath.empty() ? std::string("the standard output") : FPath));
    return {};
  }

private:
  void Line(const std::string& line) {
    std::fputs(line.c_str(), FFile);
    std::fputc('\n', FFile);
    if (FFile == stdout) std::fflush(FFile);  // a reader at the other end of a pipe sees each row
  }

  std::string FPath;
  std::vector<std::size_t> FCounts;  // analog inputs of each card
  std::FILE* FFile = nullptr;
  std::string FLine;
  long long FRows = 0;
};

}  // namespace

Platform::TResult<std::unique_ptr<TRecordFile>> OpenCsvRecording(const std::string& path, const TRecordLayout& layout) {
  auto recording = std::make_unique<TCsvRecording>(path, layout);
  if (Platform::TStatus opened = recording->Open(layout); !opened) return opened.Error();
  return std::unique_ptr<TRecordFile>(std::move(recording));
}

bool Hdf5Name(const std::string& path) {
  std::string lower;
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  for (char letter : path) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
  for (const char* ending : {".h5", ".hdf5", ".he5"}) {
    const std::string text = ending;
    // Strictly longer, so a bare ".h5" does not count; "run.H5" has 6 letters and is compared from
    // position 3.
    if (lower.size() > text.size() && lower.compare(lower.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

}  // namespace Tool
