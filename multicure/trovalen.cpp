// The frame of TROVALEN: start-up screen, options, configuration file, the walk, the passes,
// the summary and the closing screen; the question, signal and re-check helpers.
#include "multicure/trovalen.h"

#include "common/runtime/cp866.h"
#include "platform/ports.h"

namespace {

// White on black is set before the screen is cleared at start-up.
constexpr uint8_t kWhite = 15, kBlack = 0;
// Every find here uses this mask. CureProgramFile takes the directory and label bits back out, so
// that only files can match.
constexpr uint8_t kAllEntries = 0x3F;  // hidden, system, label and directories too
// Ends the configuration text: ReadConfigLines drops it and everything after it.
constexpr uint8_t kCtrlZ = 0x1A;
// The eight list lines take column 20, rows 9 through 16.
constexpr int kListColumn = 20, kListRow = 9;

constexpr const char* kCategoryList[] = {
    "Поиск по поддиpектоpиям:",
    "1. Файлов, заpаженных   виpусом падающих букв;",
    "2. Файлов, заpаженных   виpусом перезагрузки;",
    "3. Файлов, испоpченных  виpусом перезагрузки;",
    "4. Файлов, недолеченных пpогpаммой DAVO;",
    "5. Файлов, испоpченных  пpогpаммой DAVO;",
    "6. Файлов, заpаженных   виpусом замедления;",
    "7. Файлов, заpаженных   виpусом VACSINA;",
};
constexpr const char* kClosing[] = {
    "              Использование пpедохpанительных сpедств ",
    "            позволит Вам избежать многих непpиятностей!",
    "                            5 мая 1989                ",
};

// The speaker: timer channel 2 at 1193182 / f, switched on and off through port 61h. Each
// step of a sweep and each tone of a burst lasts a fixed dwell, so a recording holds it.
constexpr uint32_t kTimerClock = 1193182;
// A sweep of 3841 steps at 100 microseconds lasts about 0.38 s. A burst is 257 tones of 100
// microseconds (25.7 ms), then a 50 ms pause.
constexpr uint32_t kSweepStepUs = 100, kBurstToneUs = 100, kBurstPauseUs = 50000;

// Writes the low byte first, then the high byte, after the control byte selects channel 2. At 256
// Hz the divisor is 1193182 / 256 = 4660, and at 4096 Hz it is 291; both fit in 16 bits.
void SetTone(Machine& m, uint32_t frequency) {
  uint32_t divisor = kTimerClock / frequency;
  PortOut(m, 0x43, 0xB6);
  PortOut(m, 0x42, divisor & 0xFF);
  PortOut(m, 0x42, divisor >> 8 & 0xFF);
}
// Sets bits 0 and 1 of port 61h and keeps the other bits as read. SpeakerOff clears the same two
// bits.
void SpeakerOn(Machine& m) { PortOut(m, 0x61, PortIn(m, 0x61) | 0x03); }
void SpeakerOff(Machine& m) { PortOut(m, 0x61, PortIn(m, 0x61) & ~0x03); }

// A substring test, so .COM or .EXE counts wherever it appears in a name, not only at the end.
bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The attribute bits that DOS lets a program set (never directory or label).
constexpr uint8_t kSettable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

// Shows the path on the progress row, then classifies the file and offers the action for its
// category. Last, it puts back the attributes that ClassifyOnDisk changed.
void ExamineFile(Trovalen& t, FileContext& f, bool com, bool names_directory) {
  std::string path = f.Path();
  if (path.size() > kMaxPath) return;  // DOS cannot reach it; a cut name could hit another file
  f.is_com = com;
  t.ClearRow(kProgressRow);
  TextWrite(t.screen, path);
  // A configuration line that names no directory: line + name is no path to the file found,
  // so "file not found", without touching a file that line + name might happen to name.
  if (!names_directory) t.Fail(DosError::kFileNotFound, site::kOpenProgram);
  const Category* category = ClassifyOnDisk(t, f);
  if (category != nullptr) {
    t.run.nothing_found = false;
    OfferAction(t, f, *category);
  }
  t.PutBackAttributes();  // fails quietly after an erase
}

// Walks one directory depth first. Each recursion level has its own FileContext and find record,
// so a parent's search resumes where it stopped once a child returns.
void ScanDirectory(Trovalen& t, const std::string& dir) {
  FileContext f;
  f.dir = dir;
  // In re-check mode, dir is a whole file path and serves as its own pattern, so the find matches
  // just that file. Otherwise "C:\DIR\" becomes "C:\DIR\*.*".
  std::string pattern = t.run.recheck_mode ? dir : dir + "*.*";
  if (pattern.size() > kMaxPath) return;
  // True when dir + name is a real path: dir is empty (the current directory), ends in a backslash
  // or a drive colon, or is a re-check path.
  bool names_directory =
      t.run.recheck_mode || dir.empty() || dir.back() == '\\' || dir.back() == ':';
  for (DosError e = DosFindFirst(t.m, pattern, kAllEntries, f.entry); e == DosError::kNone;
       e = DosFindNext(t.m, f.entry)) {
    std::string name = f.entry.name();
    // Emptied while re-checking so that Path() gives the recorded path unchanged.
    f.name = t.run.recheck_mode ? "" : name;
    // Both tests run, so a name containing both .COM and .EXE is examined twice, once by each
    // classifier.
    if (Contains(name, ".COM")) ExamineFile(t, f, true, names_directory);
    if (Contains(name, ".EXE")) ExamineFile(t, f, false, names_directory);
    // The compare is exact, so a directory that also has other attribute bits set is not entered.
    // "." and "..", and every subdirectory under /L or configuration mode, are skipped.
    if (f.entry.attribute() == kAttrDirectory && !name.starts_with('.') && !t.run.stay_in_directory)
      ScanDirectory(t, dir + name + "\\");
  }
}

// The configuration file as text lines: each ends at CR LF, LF or CR, Ctrl-Z ends the text,
// a line keeps 255 characters. The first line is read before the end is tested, so an empty
// file gives one empty line.
std::vector<std::string> ReadConfigLines(Trovalen& t) {
  auto file = DosOpen(t.m, "trovalen.cfg", OpenMode::kRead);
  if (!file) t.Fail(file.error(), site::kOpenConfig);
  std::string text;
  std::array<uint8_t, 512> block{};
  for (;;) {
    auto n = DosRead(t.m, *file, block);
    if (!n) t.Fail(n.error(), site::kReadConfig);
    if (*n == 0) break;
    text.append(block.begin(), block.begin() + *n);
  }
  DosClose(t.m, *file);
  if (size_t z = text.find(static_cast<char>(kCtrlZ)); z != std::string::npos) text.resize(z);
  std::vector<std::string> lines;
  size_t at = 0;
  do {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // A longer line is cut to 255 characters before it is used as a directory.
    if (line.size() > kMaxPath) line.resize(kMaxPath);
    // Only ASCII a-z are raised to upper case; other bytes stay as they are.
    for (char& c : line)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    lines.push_back(line);
    at = end;
    // CR LF counts as one break: "A\r\nB" gives A, then B, and "A\r\n" gives only A. LF followed
    // by CR leaves the CR to end an extra empty line.
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
  } while (at < text.size());
  return lines;
}

// Resets the flags first, so the summary reflects this pass alone. The pass re-checks the recorded
// files if any exist, else scans the configuration lines, else walks from scan_root.
void RunPass(Trovalen& t) {
  RunState& run = t.run;
  run.nothing_found = true;
  run.cured_something = false;
  run.repeat_offered = false;
  t.ClearRow(kSummaryRow);
  run.recheck_mode = false;
  // The list is read and refilled in place. Each entry is copied and cleared before its scan, and
  // recheck_next restarts at slot 1, so RecordRestored writes this pass's restores from the front.
  // The loop stops at the first empty slot.
  if (!run.recheck_list[0].empty()) {
    run.recheck_mode = true;
    run.recheck_next = 1;
    for (std::string& entry : run.recheck_list) {
      if (entry.empty()) break;
      std::string path = entry;
      entry.clear();
      ScanDirectory(t, path);
    }
  } else if (run.use_config_file) {
    // Set again on every configuration pass: each line stays in its own directory, and the signal
    // is silent.
    run.stay_in_directory = true;
    run.sound_on = false;
    // An empty line scans the current directory with pattern *.*.
    for (const std::string& line : ReadConfigLines(t)) ScanDirectory(t, line);
  } else {
    ScanDirectory(t, run.scan_root);
  }
}

}  // namespace

void Trovalen::PutBackAttributes() {
  // The mask drops the directory and label bits a find record may carry. The flag is cleared
  // either way, so a second call does nothing.
  if (attributes_changed) DosSetAttributes(m, changed_path, changed_from & kSettable);
  attributes_changed = false;
}

void Trovalen::Fail(uint8_t number, CodeSite at) { RunTimeError(m, number, at); }

void Trovalen::Fail(DosError e, CodeSite at) { Fail(RunTimeErrorNumber(e), at); }

void Trovalen::ClearRow(int row) {
  TextGotoXY(screen, 1, row);
  TextClearEol(screen);
}

// Waits for Y or N in either case and echoes "Yes" or "No". Every other plain key is stored in
// last_key and ignored.
std::string Trovalen::AskYesNo() {
  for (;;) {
    uint8_t key = DosReadKeyNoEcho(m);
    if (key == 0) {  // an extended key: its scan code follows and answers nothing
      DosReadKeyNoEcho(m);
      continue;
    }
    run.last_key = key;
    // ANDing with 5Fh folds lower case onto upper: 'y' (79h) becomes 59h, 'Y'.
    if ((key & 0x5F) == 'Y' || (key & 0x5F) == 'N') {
      std::string answer = (key & 0x5F) == 'Y' ? "Yes" : "No";
      TextWrite(screen, answer);
      return answer;
    }
  }
}

// Kind 0 plays ten rising sweeps from 256 to 4096 Hz. Any other kind plays fourteen bursts, each a
// 4096 Hz tone followed by 256 tones drawn from a rotating 16-bit value.
void Trovalen::PlaySignal(int kind) {
  if (kind == 0) {
    for (int sweep = 0; sweep < 10; ++sweep) {
      SpeakerOn(m);
      for (uint32_t f = 256; f <= 4096; ++f) {
        SetTone(m, f);
        MachineSpin(m, kSweepStepUs);
      }
      SpeakerOff(m);
    }
    return;
  }
  for (int burst = 0; burst < 14; ++burst) {
    // x restarts at zero in each burst, so all fourteen bursts play the same tones.
    uint16_t x = 0;
    SetTone(m, 4096);
    SpeakerOn(m);
    MachineSpin(m, kBurstToneUs);
    for (int i = 0; i < 256; ++i) {
      uint16_t sum = static_cast<uint16_t>(x + 0x9248);
      x = static_cast<uint16_t>(sum >> 3 | sum << 13);
      // Maps x from 0..65535 onto 256..4095 Hz; for example, x = 32768 gives 256 + 3840 / 2 = 2176
      // Hz.
      SetTone(m, 256 + (4096 - 256) * uint32_t{x} / 65536);
      MachineSpin(m, kBurstToneUs);
    }
    SpeakerOff(m);
    MachineSpin(m, kBurstPauseUs);
  }
}

void Trovalen::RecordRestored(const std::string& path) {
  // The first 30 restored files are kept; later ones are not re-checked.
  if (run.recheck_next <= kRecheckEntries) run.recheck_list[run.recheck_next - 1] = path;
  // Slots are 1-based: recheck_next 1 fills slot 0. The count keeps rising past 30 while nothing
  // more is stored.
  ++run.recheck_next;
}

namespace {

// Draws the list and sets the home directory and scan root from the current drive and the
// arguments. It checks memory, runs passes until no repeat is taken, then returns to the starting
// drive and directory.
int RunTrovalen(Trovalen& t, std::span<const std::string> args) {
  Machine& m = t.m;
  TextScreen& screen = t.screen;
  RunState& run = t.run;
  TextColor(screen, kWhite);
  TextBackground(screen, kBlack);
  TextClearScreen(screen);
  for (int i = 0; i < 8; ++i) {
    TextGotoXY(screen, kListColumn, kListRow + i);
    TextWriteLine(screen, Cp866(kCategoryList[i]));
  }

  // DOS numbers disks from 0, so 0 gives 'A' and 2 gives 'C'.
  char drive = static_cast<char>('A' + DosCurrentDisk(m));
  auto current = DosGetCurrentDirectory(m, 0);
  // At the root the directory part is empty, giving the three-character "C:\" that the /L branch
  // tests for.
  run.home_directory = std::string(1, drive) + ":\\" + (current ? *current : "");
  std::string first = args.size() > 0 ? args[0] : "", second = args.size() > 1 ? args[1] : "";
  // Options are looked for only in the first two arguments, in either case, exactly as written.
  auto given = [&](const char* upper, const char* lower) {
    return first == upper || first == lower || second == upper || second == lower;
  };
  run.scan_root = std::string(1, drive) + ":\\";
  // A non-option first argument names the drive by its first character as typed, so "d:" gives
  // "d:\", and the summary shows that letter.
  if (!first.empty() && first[0] != '/') run.scan_root = std::string(1, first[0]) + ":\\";
  if (given("/S-", "/s-")) run.sound_on = false;
  if (given("/L", "/l")) {
    run.stay_in_directory = true;
    // /L overrides any drive argument. A backslash is added unless the home directory is the root.
    run.scan_root = run.home_directory + (run.home_directory.size() == 3 ? "" : "\\");
  }
  const char summary_drive = run.scan_root[0];
  CheckMemory(t);
  FindRecord config;
  // Configuration mode needs both /C and trovalen.cfg in the current directory; /C alone falls
  // back to the drive walk.
  run.use_config_file =
      DosFindFirst(m, "trovalen.cfg", kAllEntries, config) == DosError::kNone && given("/C", "/c");

  for (;;) {
    RunPass(t);
    t.ClearRow(kProgressRow);
    TextGotoXY(screen, 1, kSummaryRow);
    std::string d(1, summary_drive);
    if (run.nothing_found) {
      TextWriteLine(screen,
                    Cp866("На диске " + d +
                          ": пеpечисленных файлов не найдено. Нажмите любую клавишу . . ."));
    } else if (run.cured_something) {
      TextWriteLine(
          screen, Cp866("Под вылеченными вирусами могут быть другие; повторить процедуру (Y/N)?"));
      run.repeat_offered = true;
    } else {
      TextWriteLine(screen,
                    Cp866("На диске " + d +
                          ": больше зараженных файлов не найдено. Нажмите любую клавишу . . ."));
    }
    run.last_key = DosReadKeyNoEcho(m);
    // A repeat happens only after a cure, with the question asked and answered with y or Y.
    if (run.nothing_found || !run.repeat_offered || (run.last_key != 'y' && run.last_key != 'Y'))
      break;
  }

  TextClearScreen(screen);
  for (const char* line : kClosing) TextWriteLine(screen, Cp866(line));
  DosSelectDisk(m, static_cast<uint8_t>(run.home_directory[0] - 'A'));
  DosChangeDirectory(m, run.home_directory);
  return 0;
}

}  // namespace

// When a run-time error or an abort ends the run, puts back any changed attributes before passing
// the exception on.
int TrovalenMain(Machine& m, std::span<const std::string> args) {
  TextScreen screen(m);
  Trovalen t{.m = m, .screen = screen};
  try {
    return RunTrovalen(t, args);
  } catch (const ProgramExit&) {
    t.PutBackAttributes();
    throw;
  } catch (const RunAbort&) {
    t.PutBackAttributes();
    throw;
  }
}

// Saves the attributes from DOS, or from the find record if that query fails, then makes the file
// archive-only so a read-only file can be opened for writing. The change is recorded before the
// open, so a failure there is still undone.
const Category* ClassifyOnDisk(Trovalen& t, FileContext& f) {
  Machine& m = t.m;
  std::string path = f.Path();
  auto attributes = DosGetAttributes(m, path);
  f.saved_attributes = attributes ? *attributes : f.entry.attribute();
  DosSetAttributes(m, path, kAttrArchive);
  t.changed_path = path;
  t.changed_from = f.saved_attributes;
  t.attributes_changed = true;
  auto file = DosOpen(m, path, OpenMode::kReadWrite);
  if (!file) t.Fail(file.error(), site::kOpenProgram);
  const Category* category = f.is_com ? ClassifyComFile(t, f, *file) : ClassifyExeFile(t, f, *file);
  if (DosError e = DosClose(m, *file); e != DosError::kNone) t.Fail(e, site::kCloseProgram);
  return category;
}

// Classifies one named file and cures it as the Y answers would, without dialog or sound, in a
// Trovalen of its own.
FileCure CureProgramFile(Machine& m, const std::string& path) {
  TextScreen screen(m);
  Trovalen t{.m = m, .screen = screen};
  t.run.sound_on = false;
  FileCure outcome = FileCure::kNothingFound;
  try {
    FileContext f;
    // The directory part keeps its trailing backslash: "C:\X\A.COM" gives "C:\X\", and the name
    // comes from the find record.
    size_t slash = path.rfind('\\');
    f.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Wildcards are refused, and directories and labels are excluded. These early returns come
    // before any attribute is changed.
    if (path.find_first_of("*?") != std::string::npos ||
        DosFindFirst(m, path, kAllEntries & ~kAttrDirectory & ~kAttrVolume, f.entry) !=
            DosError::kNone)
      return FileCure::kNotThere;
    f.name = f.entry.name();
    f.is_com = Contains(f.name, ".COM");
    if (!f.is_com && !Contains(f.name, ".EXE")) return FileCure::kNothingFound;
    if (const Category* category = ClassifyOnDisk(t, f)) {
      if (category->action == Action::kErase)
        outcome = FileCure::kEraseOnly;
      else
        outcome = CureFile(t, f, category->action) ? FileCure::kCured : FileCure::kRefused;
    }
  } catch (const ProgramExit&) {
    outcome = FileCure::kFailed;  // a run-time error, reported on the console
  } catch (const RunAbort&) {
    outcome = FileCure::kFailed;  // a question (a critical error) that no key answers
  }
  // Runs after normal completion and after a caught failure alike.
  t.PutBackAttributes();
  return outcome;
}
