/*
 * Repairs the .EXE files of the current directory that carry the 2889 virus: it draws a title,
 * opens a window, and examines each match of *.EXE in turn. For each file it prints the name,
 * opens it for reading and writing, and if the file is at least 3000 bytes reads 256 bytes from
 * the start of its last 2881 bytes. When those bytes begin with the mark, it writes back the saved
 * header and cuts the file there in one change; otherwise it reports the file virus free. Any
 * failed DOS call ends the run through RunTimeError with that call's code site.
 */
#include "chk2889/chk2889.h"

#include <array>
#include <string>

#include "common/runtime/runtime_error.h"
#include "common/runtime/text_screen.h"
#include "platform/dos.h"

namespace {

// The virus body keeps the program's own EXE header at offsets 10 to 33.
constexpr size_t kTailBlockSize = 256;
constexpr size_t kHeaderAt = 10, kHeaderSize = 24;
constexpr std::array<const char*, 3> kMark = {"F4", "7A", "2C"};

constexpr uint8_t kWhite = 15, kRed = 4, kLightGrey = 7, kBlack = 0, kLightRed = 12;
constexpr int kVerdictColumn = 15;

// Each site is the segment:offset shown in the run-time error report, for example "at 0000:0127"
// for a failed open.
constexpr CodeSite kOpenSite{0x0000, 0x0127}, kSeekSite{0x0000, 0x0171}, kReadSite{0x0000, 0x0189},
    kWriteSite{0x0000, 0x021E}, kCloseSite{0x0000, 0x02C3};

std::string HexByte(uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Gives two uppercase hex digits, so F4h becomes "F4", the form kMark is written in.
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

}  // namespace

bool Carries2889(std::span<const uint8_t> body) {
  // The program compares the bytes as hexadecimal text.
  return body.size() >= kMark.size() && HexByte(body[0]) == kMark[0] &&
         HexByte(body[1]) == kMark[1] && HexByte(body[2]) == kMark[2];
}

namespace {

struct Checker {
  Machine& m;
  TextScreen& screen;

  void Seek(DosHandle h, uint32_t at) {
    auto r = DosSeek(m, h, static_cast<int32_t>(at), SeekOrigin::kStart);
    if (!r) RunTimeError(m, r.error(), kSeekSite);
  }

  void Verdict(const char* text) {
    // Goes back to window column 15 on the current row, so the verdict follows the name on the
    // same line.
    TextGotoXY(screen, kVerdictColumn, TextWhereY(screen));
    TextWriteLine(screen, text);
  }

  void Examine(const FindRecord& entry) {
    TextWrite(screen, entry.name());
    auto file = DosOpen(m, entry.name(), OpenMode::kReadWrite);
    if (!file) RunTimeError(m, file.error(), kOpenSite);
    uint32_t size = entry.size();
    if (size >= k2889SmallestExamined) {
      // The body starts 2881 bytes before the end: a 4000-byte file is read from offset 1119.
      uint32_t body = size - k2889Body;
      std::array<uint8_t, kTailBlockSize> tail{};
      Seek(*file, body);
      auto n = DosRead(m, *file, tail);
      if (!n) RunTimeError(m, n.error(), kReadSite);
      if (Carries2889(tail)) {
        TextColor(screen, kLightRed);
        Verdict(" <-Infected");
        TextColor(screen, kLightGrey);
        // The header goes back and the body is cut off as one change: a failure or a crash
        // leaves the file infected or repaired, never a repaired header on the body.
        DosError e =
            DosRewriteFile(m, *file, std::span(tail).subspan(kHeaderAt, kHeaderSize), body);
        if (e != DosError::kNone) RunTimeError(m, e, kWriteSite);
        Verdict(" <-Corrected");
      } else {
        Verdict(" <-Virus Free");
      }
    }
    if (DosError e = DosClose(m, *file); e != DosError::kNone) RunTimeError(m, e, kCloseSite);
  }
};

}  // namespace

int Chk2889Main(Machine& m, std::span<const std::string>) {
  TextScreen screen(m);
  TextClearScreen(screen);
  TextColor(screen, kWhite);
  TextBackground(screen, kRed);
  TextGotoXY(screen, 20, 1);
  TextWriteLine(screen, "Virus 2889 Checker - .EXE Version");
  TextWindow(screen, 23, 3, 79, 25);
  TextWriteLine(screen);
  TextColor(screen, kLightGrey);
  TextBackground(screen, kBlack);

  Checker checker{m, screen};
  FindRecord entry;
  // Attribute 3Fh also matches hidden, system and read-only files; each match is examined before
  // the next is looked up.
  for (DosError e = DosFindFirst(m, "*.EXE", 0x3F, entry); e == DosError::kNone;
       e = DosFindNext(m, entry))
    checker.Examine(entry);
  TextWriteLine(screen, "Now all files OK !");
  return 0;
}
