// The finders' shared driver, walker and report: one frame, three programs that differ by
// the constant tables below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/dos.h"
#include "platform/machine.h"

struct FinderRun;

// The per-file check: the full path as the walker built it, and the entry's record.
using FileCheck = int (*)(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry);

struct FinderTable {
  const char* title;
  const char* before_post;
  FileCheck check;
  bool has_options;        // "/K": PIM1800 and PIM2885
  bool post_key_no_echo;   // the answer to the POST warning: read without echo, shown upper-cased
  const char* virus_name;  // in the summary
  // The report's pieces.
  const char* report_heading;
  const char* report_end_with_drive;
  const char* report_end_without;
  const char* report_line;
  bool summary_line_break;  // DET2885 ends its summary without a line break
};

struct FinderRun {
  const FinderTable& table;
  std::string scan_root = "\\";
  int correct_mode = 0;
  int16_t checked_count = 0;
  int16_t infected_count = 0;
  int16_t uncorrected_count = 0;  // infected files whose data did not allow a safe repair
  std::optional<std::string> drive_argument;  // for the report heading
  // Report state.
  std::optional<DosHandle> report_file;
  int report_failed = 0;
  int to_printer = 1;
};

extern const FinderTable kPim1800, kPim2885, kDet2885;

int FinderMain(Machine& m, const FinderTable& table, std::span<const std::string> args);
int Pim1800Main(Machine& m, std::span<const std::string> args);
int Pim2885Main(Machine& m, std::span<const std::string> args);
int Det2885Main(Machine& m, std::span<const std::string> args);

// Formatted printing to standard output, "\n" reaching the screen as CR LF.
void Print(Machine& m, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WalkTree(Machine& m, FinderRun& run, const std::string& directory, const char* pattern);
void AskExit(Machine& m);
void ReportInfected(Machine& m, FinderRun& run, const std::string& path);
// "\GAMES\PLAY.COM" -> "\games\play.com" (A to Z only).
void LowerPath(std::string& path);

// Opens a file for its check: for reading, or in correct mode for reading and writing after
// its read-only attribute (among `attributes`) is cleared, the others kept.
DosResult<DosHandle> OpenForCheck(Machine& m, const FinderRun& run, const std::string& path,
                                  uint8_t attributes);
// An infected file: counted, its path lower-cased, shown with " - infected" (and reported)
// or with " - working" in correct mode.
void ShowInfected(Machine& m, FinderRun& run, std::string& path);
// The outcome of a repair, written over " - working".
void ShowCorrection(Machine& m, FinderRun& run, bool corrected);

// What the checks find, apart from opening, showing and repairing (the collection scanner
// calls these too). A file of at most 1800 bytes is not examined for the 1800 virus.
constexpr uint32_t k1800Tail = 1800;
// Does a file's tail (its last 1800 bytes, or what of them could be read) hold the 1800
// signature?
bool Carries1800(std::span<const uint8_t> tail);
// Files of at most 2885 bytes are not examined for the 2885 virus; the others by their last
// 3000 bytes (a shorter file whole).
constexpr uint32_t k2885PassedOver = 2885, k2885Tail = 3000;
// PIM2885's range: where the body starts in a file's tail, searched from the tail's start to
// 2870 bytes before its end.
std::optional<uint32_t> Find2885Body(std::span<const uint8_t> tail);
// DET2885's range: does a body start in the first 131 bytes of the tail?
bool Detects2885(std::span<const uint8_t> tail);

// The checks of the three programs.
int Check1800(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry);
int Check2885(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry);
int Detect2885(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry);
