/*
 * Guards the three system files in kSystemFileTable. Install records each file's attribute, time
 * stamp and size in a four-record status file in the root. It then copies each file under a random
 * name into a randomly named directory. Check reads that status back and compares each file with
 * its copy byte for byte, then by size and time stamp. Both modes run after TalmekMain has
 * switched to the root; file errors end the run as run-time errors tied to a fixed code site.
 */
#include "integrity/talmek.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string_view>

#include "common/runtime/runtime_error.h"
#include "common/screen/screen.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/dos.h"

namespace {

constexpr std::array<const char*, 3> kSystemFileTable = {"IBMDOS.COM", "IBMBIO.COM", "COMMAND.COM"};
constexpr const char* kStatusFile = "\\talmek";
constexpr const char* kVersionLine = "TALMEK Version 1.1";
constexpr size_t kBlock = 4096;
constexpr uint8_t kSearchAll = 0x3F;

// A status record: a find record whose name is kept as a length byte and 12 characters.
constexpr size_t kRecordSize = 43, kRecordCount = 4;
// Byte offsets in a 43-byte record: bytes 0 to 20 stay zero, 21 holds the attribute, 22 to 25 the
// time and date, 26 to 29 the size, 30 the name length and 31 to 42 up to kNameMax name bytes,
// since 31 + 12 = 43.
constexpr size_t kReserved = 21, kAttribute = 21, kStamp = 22, kSize = 26, kNameLength = 30,
                 kName = 31, kNameMax = 12;
constexpr uint8_t kFill = 0x2B;
constexpr size_t kDirectoryNameLength = 7;
using StatusRecord = std::array<uint8_t, kRecordSize>;

// Where the run-time errors of each file operation arise.
constexpr CodeSite kMakeDirectorySite{0x0000, 0x0391}, kStatusCreateSite{0x0000, 0x03D8},
    kStatusWriteSite{0x0000, 0x0425}, kStatusReadSite{0x0000, 0x05B2},
    kCopyReadSite{0x0000, 0x0497}, kCopyWriteSite{0x0000, 0x04C0}, kCloseSite{0x0000, 0x04F6},
    kCompareReadSite{0x0000, 0x0660};

struct Talmek {
  Machine& m;
  Screen& screen;
  uint8_t key;

  void Line(std::string_view text) { ScreenWriteLine(screen, text); }

  // Prints the DOS error number after the name, for example "Unable to open IBMBIO.COM Error=2"
  // for a missing file. It ends the program with exit code 1 and does not return.
  [[noreturn]] void UnableToOpen(const std::string& name, DosError e) {
    Line("Unable to open " + name + " Error=" + std::to_string(static_cast<int>(e)));
    DosExit(m, 1);
  }

  void Close(DosHandle h) {
    if (DosError e = DosClose(m, h); e != DosError::kNone) RunTimeError(m, e, kCloseSite);
  }

  void Write(DosHandle h, std::span<const uint8_t> bytes, CodeSite site) {
    auto n = DosWrite(m, h, bytes);
    if (!n) RunTimeError(m, n.error(), site);
    if (*n != bytes.size()) RunTimeError(m, kDiskWriteError, site);
  }

  uint16_t Read(DosHandle h, std::span<uint8_t> into, CodeSite site) {
    auto n = DosRead(m, h, into);
    if (!n) RunTimeError(m, n.error(), site);
    return *n;
  }

  void Install();
  void Check();
};

// Draws from 0 to 24, so letters run from A to Y and never reach Z; the tests match names against
// [A-Y].
char RandomLetter(std::mt19937& random) {
  return static_cast<char>('A' + std::uniform_int_distribution<int>(0, 24)(random));
}

std::mt19937 ClockSeededRandom(Machine& m) {
  DosTime t = DosGetTime(m);
  DosDate d = DosGetDate(m);
  std::seed_seq seed{uint32_t{d.year},      uint32_t{d.month},  uint32_t{d.day},
                     uint32_t{t.hour},      uint32_t{t.minute}, uint32_t{t.second},
                     uint32_t{t.hundredths}};
  return std::mt19937(seed);
}

void Talmek::Install() {
  std::mt19937 random = ClockSeededRandom(m);
  std::string directory;
  for (size_t i = 0; i < kDirectoryNameLength; ++i) directory += RandomLetter(random);

  std::array<StatusRecord, kRecordCount> records{};
  std::array<std::string, 3> copies;
  for (size_t i = 0; i < kSystemFileTable.size(); ++i) {
    FindRecord found;
    if (DosFindFirst(m, kSystemFileTable[i], kSearchAll, found) != DosError::kNone) {
      Line(std::string("Could not find ") + kSystemFileTable[i]);
      Line("Cannot give vacination to this machine");
      DosExit(m, 0);
    }
    // Keeps the dot and replaces every other character, so IBMDOS.COM becomes six random letters,
    // a dot and three more; the name keeps the real name's length, at most 12.
    std::string name = found.name().substr(0, kNameMax);
    for (char& c : name)
      if (c != '.') c = RandomLetter(random);
    copies[i] = name;
    StatusRecord& r = records[i];
    // Copies find-record bytes 21 to 29 (attribute, stamp and size) into the same places in the
    // status record; bytes 0 to 20 stay zero from the value-initialised array.
    std::copy(found.bytes.begin() + kAttribute, found.bytes.begin() + kNameLength,
              r.begin() + kAttribute);
    r[kNameLength] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + kName);
  }

  FindRecord existing;
  if (DosFindFirst(m, directory, kAttrDirectory, existing) != DosError::kNone) {
    if (DosError e = DosMakeDirectory(m, directory); e != DosError::kNone)
      RunTimeError(m, e, kMakeDirectorySite);
  }

  // An existing status file may be read-only. Resetting its attributes to archive alone lets
  // DosCreate overwrite it, so a new install succeeds over a status file that Check could not
  // open.
  if (DosGetAttributes(m, kStatusFile)) {
    if (DosError e = DosSetAttributes(m, kStatusFile, kAttrArchive); e != DosError::kNone)
      RunTimeError(m, e, kStatusCreateSite);
  }
  auto status = DosCreate(m, kStatusFile, 0);
  if (!status) RunTimeError(m, status.error(), kStatusCreateSite);
  // The fourth record holds the directory name XORed byte by byte with key. Check undoes this with
  // its own key, so install and check need the same TALMEK_KEY.
  StatusRecord& last = records[3];
  last.fill(kFill);
  last[kNameLength] = kDirectoryNameLength;
  for (size_t i = 0; i < kDirectoryNameLength; ++i)
    last[kName + i] = static_cast<uint8_t>(directory[i]) ^ key;
  for (const StatusRecord& r : records) Write(*status, r, kStatusWriteSite);
  Close(*status);

  Line(kVersionLine);
  std::array<uint8_t, kBlock> block;
  for (size_t i = 0; i < kSystemFileTable.size(); ++i) {
    auto from = DosOpen(m, kSystemFileTable[i], OpenMode::kRead);
    if (!from) UnableToOpen(kSystemFileTable[i], from.error());
    std::string path = directory + "\\" + copies[i];
    auto to = DosCreate(m, path, 0);
    if (!to) UnableToOpen(path, to.error());
    ScreenWrite(screen, "Setting up comparison data");
    // Every read prints a dot, the final empty read included: a 5000-byte file reads 4096, 904 and
    // 0 bytes and prints three dots, and a 4096-byte file prints two.
    uint16_t n;
    do {
      n = Read(*from, block, kCopyReadSite);
      ScreenWrite(screen, ".");
      if (n > 0) Write(*to, std::span(block).first(n), kCopyWriteSite);
    } while (n > 0);
    Close(*from);
    Close(*to);
    Line("");
  }
}

void Talmek::Check() {
  // Opened read-write, so a read-only status file fails here and gets the same warning as a
  // missing one.
  auto status = DosOpen(m, kStatusFile, OpenMode::kReadWrite);
  if (!status) {
    Line("Warning! Status file missing or damaged.  Cannot perform");
    Line("virus check.  Suggest you install fresh copies of ");
    for (const char* name : kSystemFileTable) Line(name);
    Line("then re-install talmek program.");
    ScreenWrite(screen, "\a");
    ToneOn(screen, 440);
    Pause(screen, 1000);
    ToneOff(screen);
    return;
  }
  std::array<StatusRecord, kRecordCount> records;
  // Each of the four records must come back whole; a truncated status file becomes run-time error
  // kDiskReadError rather than a check on partial records.
  for (StatusRecord& r : records)
    if (Read(*status, r, kStatusReadSite) != kRecordSize)
      RunTimeError(m, kDiskReadError, kStatusReadSite);
  std::string directory;
  for (size_t i = 0; i < kDirectoryNameLength; ++i)
    directory += static_cast<char>(records[3][kName + i] ^ key);
  Close(*status);

  Line(kVersionLine);
  std::array<uint8_t, kBlock> file_block, copy_block;
  for (size_t i = 0; i < kSystemFileTable.size(); ++i) {
    const std::string name = kSystemFileTable[i];
    const StatusRecord& r = records[i];
    Line("Checking " + name);
    auto file = DosOpen(m, name, OpenMode::kRead);
    if (!file) UnableToOpen(name, file.error());
    FindRecord now;
    DosFindFirst(m, name, kSearchAll, now);
    size_t length = std::min<size_t>(r[kNameLength], kNameMax);
    std::string path =
        directory + "\\" + std::string(r.begin() + kName, r.begin() + kName + length);
    auto copy = DosOpen(m, path, OpenMode::kRead);
    if (!copy) UnableToOpen(path, copy.error());

    bool problem = false;
    uint32_t position = 0;
    while (true) {
      uint16_t n = Read(*file, file_block, kCompareReadSite);
      if (n == 0) break;
      // Bytes beyond the end of the copy have nothing to be compared with; the size line
      // reports the growth.
      uint16_t k = Read(*copy, copy_block, kCompareReadSite);
      // Only the bytes both blocks hold are compared, and each difference is numbered from 1
      // across the file: index 4 of the first block prints as byte 5.
      for (uint16_t j = 0; j < std::min(n, k); ++j) {
        if (file_block[j] == copy_block[j]) continue;
        Line("....Difference in byte " + std::to_string(position + j + 1) + " Suspect " + name +
             "=" + std::to_string(file_block[j]) + "Old " + name + "=" +
             std::to_string(copy_block[j]));
        problem = true;
      }
      position += n;
    }
    // Size is compared with record bytes 26 to 29 and the stamp with 22 to 25. The stored
    // attribute is never compared, so a file made read-only still passes.
    if (now.size() != Le32(r, kSize)) {
      Line("Size of " + name + " is WRONG!");
      problem = true;
    }
    if (Le32(now.bytes, FindRecord::kTime) != Le32(r, kStamp)) {
      Line("Time/Date of " + name + " is WRONG!");
      problem = true;
    }
    if (!problem) {
      Line("No problems with " + name);
    } else {
      ScreenWrite(screen, "\a\a\a\a\a");
      Line("Problem with " + name);
      Line("Danger-------------Possible VIRUS!!!!!!!!!!!!!");
    }
    Close(*file);
    Close(*copy);
  }
}

constexpr std::array<const char*, 9> kHelpLines = {
    "This program will give you some protection against the",
    "recent crop of so-called \"virus\" programs. The program",
    "has only two modes of operation INSTALL and CHECK. To",
    "install the program, copy it to the root directory of",
    "your hard disk.  Run it by typing TALMEK I.  It will",
    "record certain information that it needs to check for",
    "viruses. From now on just type TALMEK C to verify that",
    "operating system files are OK.  You should add the line",
    "TALMEK C to your AUTOEXEC.BAT file."};

void ShowHelp(Screen& screen) {
  constexpr uint8_t kHelpAttribute = 0x1F;
  ConsoleUseScreen(screen.m);
  const std::string blanks(80, ' ');
  for (int row = 1; row <= 25; ++row) WriteCells(screen, blanks, row, 1, kHelpAttribute);
  // Rows and columns count from 1 here: the first line lands on row 3, column 10, which the tests
  // see as the third row after nine blanks.
  for (size_t i = 0; i < kHelpLines.size(); ++i)
    WriteCells(screen, kHelpLines[i], 3 + static_cast<int>(i), 10, kHelpAttribute);
}

}  // namespace

std::optional<uint8_t> DirectoryKeyFromEnvironment() {
  const char* text = std::getenv(kDirectoryKeyVariable);
  if (text == nullptr || *text == '\0') return kDefaultDirectoryKey;
  // Decimal, or hexadecimal after "0x"; nothing else (no octal, blanks or signs).
  std::string_view t = text;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  // Rejects partial parses such as "7a", anything from_chars refuses such as " 7", "+7" or "-1",
  // and values above 255 such as 300. The string "0x" alone is parsed as decimal and fails at the
  // x, and "010" reads as ten.
  if (error != std::errc() || end != t.data() + t.size() || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

const char* TalmekCheckHostSettings() {
  if (DirectoryKeyFromEnvironment()) return nullptr;
  return "TALMEK_KEY: expected a number from 0 to 255";
}

int TalmekMain(Machine& m, std::span<const std::string> args) {
  Screen screen(m);
  ScreenInit(screen);
  if (args.empty()) {
    ShowHelp(screen);
    return 0;
  }
  // Clearing bit 5 upper-cases an ASCII letter, so "i", "I:" and "install" all select install.
  // Only the first character of the first argument counts; an empty argument gives '\0', which
  // selects nothing.
  char mode = args[0].empty() ? '\0' : static_cast<char>(args[0][0] & ~0x20);
  // The change to the root comes before the mode is tested, so even an unknown mode leaves the
  // root current; the status file and comparison directory paths are relative to it.
  DosChangeDirectory(m, "\\");
  Talmek talmek{m, screen, DirectoryKeyFromEnvironment().value_or(kDefaultDirectoryKey)};
  if (mode == 'I')
    talmek.Install();
  else if (mode == 'C')
    talmek.Check();
  return 0;
}
