// TROVALEN: looks for resident viruses in memory, then walks a drive, a directory or the
// directories of its configuration file for .COM and .EXE files in seven categories of
// infection or damage, and offers to restore, erase or finish the cure of each.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/runtime/runtime_error.h"
#include "common/runtime/text_screen.h"
#include "multicure/classify.h"
#include "platform/dos.h"
#include "platform/machine.h"

int TrovalenMain(Machine& m, std::span<const std::string> args);

// Texts and paths are bounded strings of 255 characters.
constexpr size_t kMaxPath = 255;
constexpr size_t kRecheckEntries = 30;

// Screen rows of the layout (1-based).
constexpr int kProgressRow = 20, kFindingRow = 21, kQuestionRow = 22, kNoticeRow = 23,
              kSummaryRow = 24;

// The run state: one for the whole run.
struct RunState {
  std::string home_directory;  // "C:\DIR", its first character the current drive
  std::string scan_root;       // where the walk starts; its first character is the summary's drive
  bool sound_on = true;
  bool stay_in_directory = false;
  bool use_config_file = false;
  bool nothing_found = true;
  bool cured_something = false;
  bool repeat_offered = false;
  bool recheck_mode = false;
  std::array<std::string, kRecheckEntries> recheck_list{};
  size_t recheck_next = 1;  // 1-based: the entry the next restored file takes
  uint8_t last_key = 0;
};

// The file context of the walk, one per directory level.
struct FileContext {
  std::string dir;  // ends in "\" (or is a whole file path while re-checking)
  FindRecord entry;
  std::string name;  // the entry's name, emptied while re-checking
  uint8_t saved_attributes = 0;
  bool is_com = true;
  std::string Path() const { return dir + name; }
};

struct Trovalen {
  Machine& m;
  TextScreen& screen;
  RunState run;
  Markers markers;
  // The file whose attributes the walk has changed, and its own: put back however the run
  // stops (a run-time error, Ctrl-C, keys running out) while it is examined.
  std::string changed_path;
  uint8_t changed_from = 0;
  bool attributes_changed = false;
  void PutBackAttributes();

  // The run-time error report.
  [[noreturn]] void Fail(uint8_t number, CodeSite site);
  [[noreturn]] void Fail(DosError e, CodeSite site);

  void ClearRow(int row);
  std::string AskYesNo();
  void PlaySignal(int kind);
  void RecordRestored(const std::string& path);
};

// Where the run-time error report says a failure arose, one place per operation.
namespace site {
constexpr CodeSite kOpenProgram{0x0000, 0x0F3A}, kCloseProgram{0x0000, 0x0F7C},
    kSeek{0x0000, 0x1124}, kRead{0x0000, 0x1142}, kOpenConfig{0x0000, 0x0D61},
    kReadConfig{0x0000, 0x0D8E}, kOpenCure{0x0000, 0x13B5}, kCureSeek{0x0000, 0x13E2},
    kCureRead{0x0000, 0x1409}, kCureWrite{0x0000, 0x1452}, kCureCut{0x0000, 0x1477},
    kCureClose{0x0000, 0x149C}, kDelete{0x0000, 0x1530};
}  // namespace site

// Memory: the resident viruses (finding nothing yet).
void CheckMemory(Trovalen& t);
// Classification: the category of the file open as `file`, or nullptr.
const Category* ClassifyComFile(Trovalen& t, const FileContext& f, DosHandle file);
const Category* ClassifyExeFile(Trovalen& t, const FileContext& f, DosHandle file);
// Opens the file as the walk does (its attributes made "archive" while it is examined; put
// back by PutBackAttributes) and classifies it: its category, or nullptr.
const Category* ClassifyOnDisk(Trovalen& t, FileContext& f);
// The dialog for a file in a category, and the cure the user chooses.
void OfferAction(Trovalen& t, const FileContext& f, const Category& category);
// Restores the file (kRestore) or finishes DAVO's cure (kCapture), as a Y to the question
// does; false when the file's data does not support the cut (the file is left unchanged).
bool CureFile(Trovalen& t, const FileContext& f, Action action);

// One file cured as the answers Y to restore or to finish the cure and N to erase give it,
// silent: the file (a DOS path on `m`) is classified again through DOS reads. A run-time
// error ends it as kFailed (its report on the console).
enum class FileCure : uint8_t {
  kCured,
  kNothingFound,  // in no category (or neither a .COM nor an .EXE)
  kNotThere,      // no such file
  kEraseOnly,     // spoilt: erasing is all that TROVALEN offers, and it is declined
  kRefused,       // the file's data does not support the cut: left unchanged
  kFailed,
};
FileCure CureProgramFile(Machine& m, const std::string& path);
