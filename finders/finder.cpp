/*
 * Runs one of three virus-finder programs from a constant FinderTable. FinderMain prints the
 * title, compares the program's own file size with the size stored in it, reads the command line
 * and, with /K, tests that the disk can be written. It then walks the tree twice, first for *.com
 * and then for *.exe, handing each file to the table's check. The check shares a FinderRun with
 * the helpers here, which count and show infected files, overwrite " - working" after a repair,
 * and list infected paths in infected.rep or on the printer.
 */
#include "finders/finder.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "finders/sound.h"

namespace {

constexpr size_t kScanRootMax = 49;   // characters that ScanRoot holds before its NUL
constexpr size_t kLevelTextMax = 79;  // characters of a walker level's search text and path

// The C library's text mode: every "\n" becomes CR LF.
std::string TextMode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Formats into a 512-byte stack buffer first, using a copy of the va_list because vsnprintf
// consumes it and `args` may be needed again. When the text needs 512 characters or more, n is its
// full length, so a string of n + 1 is filled from the untouched `args` and then trimmed of its
// NUL: a 600-character result takes 601, then 600. A negative n, a formatting error, yields an
// empty string.
std::string Format(const char* format, va_list args) {
  char buf[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < static_cast<int>(sizeof buf)) return std::string(buf, n < 0 ? 0 : n);
  std::string big(n + 1, '\0');
  vsnprintf(big.data(), big.size(), format, args);
  big.resize(n);
  return big;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = Format(format, args);
  va_end(args);
  return s;
}

char Upper(uint8_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c); }

// Compares the host's size of the program's own file with the decimal size text stored in the
// program. A mismatch warns, sounds six alarms and needs Y in either case to go on; anything else
// ends the run with code 1. With 5 expected and 42 found, the warning names 37 bytes, and a
// smaller file gives a negative number.
void SelfTest(Machine& m, const FinderTable& t) {
  Print(m, "%s", t.before_post);
  struct stat st {};
  if (m.program.host_path.empty() || stat(m.program.host_path.c_str(), &st) != 0) {
    Print(m, "\rCannot find myself to proceed POST\n");
    DosExit(m, 1);
  }
  int32_t expected =
      static_cast<int32_t>(std::strtol(m.program.own_size_text.c_str(), nullptr, 10));
  int32_t actual = static_cast<int32_t>(st.st_size);
  if (actual == expected) {
    Print(m, "\rPOST OK.\n");
    return;
  }
  // "\r" and seven spaces blank out the seven characters of "POST..." before the warning.
  Print(m, "\r       \nWARNING!!!");
  Print(m, "\nI'm infected - size more than proper %ld bytes,",
        static_cast<long>(actual - expected));
  Print(m, " continue? ");
  for (int i = 0; i < 6; ++i) Alarm(m);
  char answer;
  // With post_key_no_echo the key is shown upper-cased after reading; otherwise it is echoed as
  // typed, so "x" stays lower case.
  if (t.post_key_no_echo) {
    answer = Upper(DosReadKeyNoEcho(m));
    Print(m, "%c", answer);
  } else {
    answer = Upper(DosReadKeyEcho(m));
  }
  if (answer != 'Y') DosExit(m, 1);
  Print(m, "\n");
}

// A drive argument that does not fit ScanRoot with its backslash is refused like an option.
bool FitsScanRoot(Machine& m, const std::string& word) {
  // The +1 counts the backslash added later, so words of up to 48 characters pass, and "C:"
  // followed by 60 letters is refused.
  if (word.size() + 1 <= kScanRootMax) return true;
  Print(m, "Invalid argument '%s', ignored; see PIM2885.HLP\n", word.c_str());
  return false;
}

// Without options only the first word counts, and it is taken as the drive or directory whatever
// it starts with: "/K" becomes the root "/K\". A one-character word gets no backslash. With
// options every word is examined: "-" or "/" with K or k second sets correct mode, ignoring any
// later letters ("/Kxyz"). A word whose second character is ':' becomes the root, and the last
// such word wins. "/:" is refused as an option and still taken as the drive.
void ReadCommandLine(Machine& m, FinderRun& run, std::span<const std::string> args) {
  if (!run.table.has_options) {
    if (args.empty()) return;
    const std::string& word = args[0];
    if (!FitsScanRoot(m, word)) return;
    run.scan_root = word.size() == 1 ? word : word + "\\";
    run.drive_argument = word;
    return;
  }
  for (const std::string& word : args) {
    if (word.size() >= 1 && (word[0] == '-' || word[0] == '/')) {
      char option = Upper(word.size() > 1 ? word[1] : '\0');
      if (option == 'K')
        run.correct_mode = 1;
      else
        Print(m, "Invalid argument '%s', ignored; see PIM2885.HLP\n", word.c_str());
    }
    if (word.size() >= 2 && word[1] == ':' && FitsScanRoot(m, word)) {
      run.scan_root = word + "\\";
      run.drive_argument = word;
    }
  }
}

// Creates and deletes test.$$$ in the current directory. If creation fails, correct mode is turned
// off, so no check opens files for writing.
void WriteTest(Machine& m, FinderRun& run) {
  auto test = DosCreate(m, "test.$$$", 0);
  if (test) {
    DosClose(m, *test);
    DosDelete(m, "test.$$$");
    return;
  }
  Print(m, "\nWarning:\nCannot write to disk, detect mode only\n");
  run.correct_mode = 0;
}

// With no infected file, only "Your disk OK" is printed, without the checked count. In correct
// mode the corrected number is derived: 6 infected with 2 uncorrected prints 4 corrected, then 2
// infected.
void Summary(Machine& m, FinderRun& run) {
  const FinderTable& t = run.table;
  if (run.infected_count <= 0) {
    Print(m, "\nYour disk OK\n");
    return;
  }
  Print(m, "\n\n%d files checked - ", run.checked_count);
  if (!run.correct_mode) {
    Print(m, "%d file(s) infected by virus %s.%s", run.infected_count, t.virus_name,
          t.summary_line_break ? "\n" : "");
    return;
  }
  Print(m, "%d file(s) corrected.\n", run.infected_count - run.uncorrected_count);
  if (run.uncorrected_count > 0)
    Print(m, "%d file(s) infected by virus %s.\n", run.uncorrected_count, t.virus_name);
}

}  // namespace

void Print(Machine& m, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  DosWrite(m, kStdOut, TextMode(text));
}

void LowerPath(std::string& path) {
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c += 0x20;
}

// Depth first: files matching `pattern` in `directory` are checked before any subdirectory is
// entered, and subdirectories come from a second search for *.*. Names are appended to `directory`
// directly, so it is passed with its trailing backslash. Each level has its own FindRecord, which
// it passes to DosFindNext to go on with that level's search.
void WalkTree(Machine& m, FinderRun& run, const std::string& directory, const char* pattern) {
  std::string search = directory + pattern;
  FindRecord entry;
  // A text longer than the level holds names no directory DOS could reach: nothing found.
  if (search.size() <= kLevelTextMax) {
    // 0x3F asks for entries with any of the six DOS attribute bits. Only entries whose attribute
    // is exactly the directory or the volume bit are skipped, so a hidden directory (12h) with a
    // matching name reaches the check.
    for (DosError e = DosFindFirst(m, search, 0x3F, entry); e == DosError::kNone;
         e = DosFindNext(m, entry)) {
      if (entry.attribute() == kAttrDirectory || entry.attribute() == kAttrVolume) continue;
      std::string path = directory + entry.name();
      if (path.size() > kLevelTextMax) continue;
      run.table.check(m, run, path, entry);
    }
  }
  search = directory + "*.*";
  // A directory that leaves no room for "*.*" within 79 characters stops the descent: nine levels
  // of eight-character names below the root give 1 + 9 x 9 = 82 characters.
  if (search.size() > kLevelTextMax) return;
  for (DosError e = DosFindFirst(m, search, 0x3F, entry); e == DosError::kNone;
       e = DosFindNext(m, entry)) {
    std::string name = entry.name();
    if (entry.attribute() != kAttrDirectory || name == "." || name == "..") continue;
    WalkTree(m, run, directory + name + "\\", pattern);
  }
}

DosResult<DosHandle> OpenForCheck(Machine& m, const FinderRun& run, const std::string& path,
                                  uint8_t attributes) {
  if (!run.correct_mode) return DosOpen(m, path, OpenMode::kRead);
  // Read-only is cleared while the hidden, system and archive bits are kept. The old attribute is
  // not put back after the check.
  if (attributes & kAttrReadOnly)
    DosSetAttributes(m, path, attributes & (kAttrHidden | kAttrSystem | kAttrArchive));
  return DosOpen(m, path, OpenMode::kReadWrite);
}

// " - working" is exactly ten characters, the count ShowCorrection backs over. Only detect mode
// adds the path to the report.
void ShowInfected(Machine& m, FinderRun& run, std::string& path) {
  ++run.infected_count;
  LowerPath(path);
  Print(m, "\n%s", path.c_str());
  Print(m, "%s", run.correct_mode ? " - working" : " - infected");
  if (!run.correct_mode) ReportInfected(m, run, path);
}

void ShowCorrection(Machine& m, FinderRun& run, bool corrected) {
  Print(m, "\b\b\b\b\b\b\b\b\b\b%s", corrected ? " - corrected" : " - cannot correct");
  if (!corrected) ++run.uncorrected_count;
}

// Acts only when a key is already waiting. That key is read and dropped, and the next key is the
// answer: Y or y ends the program with code 1. Any other key erases the seven-character " Exit? "
// with seven backspaces, seven spaces and seven backspaces.
void AskExit(Machine& m) {
  if (!DosKeyWaiting(m)) return;
  Print(m, " Exit? ");
  DosReadKeyNoEcho(m);
  char answer = Upper(DosReadKeyNoEcho(m));
  if (answer == 'Y') {
    Print(m, "\b\b\b\b\b\b\b       \n");
    DosExit(m, 1);
  }
  Print(m, "\b\b\b\b\b\b\b       \b\b\b\b\b\b\b");
}

// The report opens at the first infected file, heading first, and the heading's ending depends on
// whether a drive word was given. If infected.rep cannot be created, the user is asked once about
// the printer; report_failed keeps the question from coming back, and any answer but Y stops
// printing for the rest of the run. The printer gets bare LFs, the file CR LF.
void ReportInfected(Machine& m, FinderRun& run, const std::string& path) {
  const FinderTable& t = run.table;
  std::string heading = t.report_heading;
  heading += run.drive_argument ? Format(t.report_end_with_drive, run.drive_argument->c_str())
                                : std::string(t.report_end_without);
  if (!run.report_file && !run.report_failed) {
    auto file = DosCreate(m, "infected.rep", 0);
    if (file) {
      run.report_file = *file;
      DosWrite(m, *file, TextMode(heading));
    } else {
      run.report_failed = 1;
      Print(m, "\nCannot create report - direct it to printer? ");
      if (Upper(DosReadKeyEcho(m)) != 'Y') run.to_printer = 0;
      Print(m, "\n");
      if (run.to_printer) DosWrite(m, kStdPrn, heading);
    }
  }
  std::string line = Format(t.report_line, path.c_str());
  if (!run.report_failed)
    DosWrite(m, *run.report_file, TextMode(line));
  else if (run.to_printer)
    DosWrite(m, kStdPrn, line);
}

int FinderMain(Machine& m, const FinderTable& table, std::span<const std::string> args) {
  FinderRun run{table};
  Print(m, "\n%s\n", table.title);
  SelfTest(m, table);
  ReadCommandLine(m, run, args);
  if (table.has_options && run.correct_mode) WriteTest(m, run);
  WalkTree(m, run, run.scan_root, "*.com");
  WalkTree(m, run, run.scan_root, "*.exe");
  Summary(m, run);
  int closed = 0;
  // The exit code is 1 only when a report file exists and closes without error. A clean disk,
  // correct mode or the printer fallback all give 0.
  if (run.report_file && DosClose(m, *run.report_file) == DosError::kNone) closed = 1;
  return closed;
}

// The PIM tables end the heading with one line break and put another before each path. DET2885
// ends its heading with two and puts the break after each path, so its report ends with a line
// break.
const FinderTable kPim1800 = {
    .title = "1800 Virus Pim, Version 1.15",
    .before_post = "POST...",
    .check = Check1800,
    .has_options = true,
    .post_key_no_echo = true,
    .virus_name = "CE1800R",
    .report_heading = "Files infected by virus CE1800R",
    .report_end_with_drive = " on drive %s\n",
    .report_end_without = ":\n",
    .report_line = "\n%s",
    .summary_line_break = true,
};

const FinderTable kPim2885 = {
    .title = "2885 Virus Pim, Version 1.13",
    .before_post = "\nPOST...",
    .check = Check2885,
    .has_options = true,
    .post_key_no_echo = false,
    .virus_name = "CE2885R",
    .report_heading = "Files infected by virus CE2885R",
    .report_end_with_drive = " on drive %s\n",
    .report_end_without = ":\n",
    .report_line = "\n%s",
    .summary_line_break = true,
};

const FinderTable kDet2885 = {
    .title = "2885 Virus Detector, Version 1.08",
    .before_post = "POST...",
    .check = Detect2885,
    .has_options = false,
    .post_key_no_echo = false,
    .virus_name = "CE2885R",
    .report_heading = "Files infected by virus CE2885R",
    .report_end_with_drive = " on drive %s\n\n",
    .report_end_without = ":\n\n",
    .report_line = "%s\n",
    .summary_line_break = false,
};

int Pim1800Main(Machine& m, std::span<const std::string> args) {
  return FinderMain(m, kPim1800, args);
}
int Pim2885Main(Machine& m, std::span<const std::string> args) {
  return FinderMain(m, kPim2885, args);
}
int Det2885Main(Machine& m, std::span<const std::string> args) {
  return FinderMain(m, kDet2885, args);
}
