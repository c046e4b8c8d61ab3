// The dialog for a classified file and the three actions: restore the program as it was
// before the infection, erase the file, or finish DAVO's cure by cutting off the body it left.
// Each cure reads all it needs before its first write, and refuses (changing nothing) a cut
// that the file's own data does not support.
#include <algorithm>
#include <array>

#include "common/cure/cure.h"
#include "common/runtime/cp866.h"
#include "multicure/trovalen.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kRebootBodySize = 648, kFallingLettersBodySize = 1701;
constexpr uint32_t kSlowdownComFront = 1808, kSlowdownComTrailer = 5;
constexpr uint32_t kSlowdownLengthFromEnd = 1791, kSlowdownStartFromEnd = 1741;
constexpr uint32_t kVacsinaTextFromEnd = 1292, kVacsinaTrailerBody = 132;
constexpr uint32_t kExeHeaderSize = 24, kComHeadSize = 3;
// ExeHeader words.
constexpr size_t kExeSignature = 0x00, kExeSs = 0x0E, kExeSp = 0x10, kExeIp = 0x14, kExeCs = 0x16;

constexpr size_t kMoveBufferSize = 12800;
// One per thread: the collection scan cures copies on several threads at once.
thread_local std::array<uint8_t, kMoveBufferSize> move_buffer;

DosHandle Open(Trovalen& t, const std::string& path) {
  auto h = DosOpen(t.m, path, OpenMode::kReadWrite);
  if (!h) t.Fail(h.error(), site::kOpenCure);
  return *h;
}

void Close(Trovalen& t, DosHandle h) {
  if (DosError e = DosClose(t.m, h); e != DosError::kNone) t.Fail(e, site::kCureClose);
}

void Seek(Trovalen& t, DosHandle h, uint32_t at) {
  auto pos = DosSeek(t.m, h, static_cast<int32_t>(at), SeekOrigin::kStart);
  if (!pos) t.Fail(pos.error(), site::kCureSeek);
}

uint32_t FileSize(Trovalen& t, DosHandle h) {
  auto end = DosSeek(t.m, h, 0, SeekOrigin::kEnd);
  if (!end) t.Fail(end.error(), site::kCureSeek);
  return *end;
}

// A read that gives fewer bytes than asked stops the run: nothing stale is ever written.
void Read(Trovalen& t, DosHandle h, std::span<uint8_t> into) {
  auto n = DosRead(t.m, h, into);
  if (!n) t.Fail(n.error(), site::kCureRead);
  if (*n != into.size()) t.Fail(kDiskReadError, site::kCureRead);
}

void ReadAt(Trovalen& t, DosHandle h, uint32_t at, std::span<uint8_t> into) {
  Seek(t, h, at);
  Read(t, h, into);
}

uint16_t WordAt(Trovalen& t, DosHandle h, uint32_t at) {
  std::array<uint8_t, 2> word{};
  ReadAt(t, h, at, word);
  return Le16(word, 0);
}

void Write(Trovalen& t, DosHandle h, std::span<const uint8_t> from, CodeSite at) {
  auto n = DosWrite(t.m, h, from);
  if (!n) t.Fail(n.error(), at);
  if (*n != from.size()) t.Fail(kDiskWriteError, at);
}

// Writes the program's start and cuts the file, as one change.
void StartAndCut(Trovalen& t, DosHandle h, std::span<const uint8_t> start, uint32_t length) {
  if (auto done = WriteStartAndCut(t.m, h, start, length); !done) {
    DosError e = done.error().error;
    if (e == DosError::kNone) t.Fail(kDiskWriteError, site::kCureWrite);
    t.Fail(e, site::kCureWrite);
  }
}

// A 16-bit length that the virus kept of a program that may have been 64 KB or longer: the
// largest length up to `limit` with those low 16 bits.
uint32_t WidenLength(uint16_t low, uint32_t limit) {
  if (limit < 0x10000) return low;
  uint32_t length = (limit & ~0xFFFFu) | low;
  return length > limit ? length - 0x10000 : length;
}

bool RestoreCom(Trovalen& t, const std::string& path, uint32_t size) {
  const Markers& k = t.markers;
  DosHandle h = Open(t, path);
  uint32_t file_size = FileSize(t, h);
  switch (k.kind) {
    case SignatureKind::kReboot: {
      if (file_size < kRebootBodySize + kComHeadSize) break;
      StartAndCut(t, h, k.saved_head, file_size - kRebootBodySize);
      Close(t, h);
      return true;
    }
    case SignatureKind::kFallingLetters: {
      if (file_size < kFallingLettersBodySize + kComHeadSize) break;
      constexpr std::array<uint8_t, 3> kKey = {0x71, 0x70, 0x73};
      auto p = static_cast<uint16_t>(size - 1400);
      std::array<uint8_t, 3> head{};
      for (int i = 0; i < 3; ++i) {
        auto at = static_cast<uint16_t>(p + i), next = static_cast<uint16_t>(p + i + 1);
        head[i] = k.encoded_head[i] ^ kKey[i] ^ (at >> 8) ^ (next & 0xFF);
      }
      StartAndCut(t, h, head, file_size - kFallingLettersBodySize);
      Close(t, h);
      return true;
    }
    case SignatureKind::kSlowdown: {
      // The virus stands in front: the program moves down over it through the move buffer,
      // read from a second opening of the file.
      if (file_size < kSlowdownComFront + kSlowdownComTrailer) break;
      DosHandle source = Open(t, path);
      Seek(t, source, kSlowdownComFront);
      Seek(t, h, 0);
      uint32_t left = file_size - kSlowdownComFront - kSlowdownComTrailer;
      while (left > 0) {
        auto block = std::span(move_buffer).first(std::min<uint32_t>(left, kMoveBufferSize));
        Read(t, source, block);
        Write(t, h, block, site::kCureWrite);
        left -= static_cast<uint32_t>(block.size());
      }
      Write(t, h, {}, site::kCureCut);
      Close(t, source);
      Close(t, h);
      return true;
    }
    case SignatureKind::kVacsina: {
      if (file_size < kVacsinaTextFromEnd + kComHeadSize) break;
      std::array<uint8_t, 8> tail{};
      ReadAt(t, h, file_size - 8, tail);
      uint8_t b0 = tail[7];
      auto w = static_cast<uint16_t>(Le16(tail, 2) - 0x103);
      uint32_t limit = file_size - kVacsinaTextFromEnd;
      uint32_t length = WidenLength(Le16(tail, 0), limit);
      if (length < kComHeadSize || length > limit) break;
      std::array<uint8_t, 3> head = {b0, static_cast<uint8_t>(w & 0xFF),
                                     static_cast<uint8_t>(w >> 8)};
      StartAndCut(t, h, head, length);
      Close(t, h);
      return true;
    }
    case SignatureKind::kNone:
      break;
  }
  Close(t, h);
  return false;
}

bool RestoreExe(Trovalen& t, const std::string& path, uint32_t size) {
  const Markers& k = t.markers;
  DosHandle header_file = Open(t, path);
  DosHandle h = Open(t, path);
  std::array<uint8_t, kExeHeaderSize> header{};
  ReadAt(t, header_file, 0, header);
  uint32_t file_size = FileSize(t, h);
  int64_t length = -1;
  if (k.kind == SignatureKind::kSlowdown) {
    uint16_t n = WordAt(t, h, size - kSlowdownLengthFromEnd);
    uint32_t pages = n / 512u, last = n % 512u;
    if (last != 0) ++pages;
    // The virus kept the length in 16 bits; past 64 KB the pages come from the file's size.
    if (size > 65536u + 1807u) pages += size / 65535u * 128u;
    std::array<uint8_t, 8> start{};
    ReadAt(t, h, size - kSlowdownStartFromEnd, start);
    length = last != 0 ? (int64_t{pages} - 1) * 512 + last : int64_t{pages} * 512;
    if (length >= kExeHeaderSize && length <= int64_t{size} - kSlowdownLengthFromEnd &&
        pages <= 0xFFFF) {
      PutLe16(header, kExeSp, Le16(start, 0));
      PutLe16(header, kExeSs, Le16(start, 2));
      PutLe16(header, kExeIp, Le16(start, 4));
      PutLe16(header, kExeCs, Le16(start, 6));
      PutLe16(header, kExeLastPageBytes, static_cast<uint16_t>(last));
      PutLe16(header, kExePages, static_cast<uint16_t>(pages));
    } else {
      length = -1;
    }
  } else if (k.kind == SignatureKind::kVacsina &&
             file_size >= kVacsinaTextFromEnd + kExeHeaderSize) {
    if (k.vacsina_by_trailer) {
      length = file_size - kVacsinaTrailerBody;
    } else {
      uint32_t limit = file_size - kVacsinaTextFromEnd;
      length = WidenLength(WordAt(t, h, file_size - 8), limit);
      if (length < kExeHeaderSize || length > limit) length = -1;
    }
    // Only the last page's byte count and the signature are rewritten; the pages stay.
    if (length >= 0) {
      PutLe16(header, kExeLastPageBytes, static_cast<uint16_t>(length % 512));
      header[kExeSignature] = 'M';
      header[kExeSignature + 1] = 'Z';
    }
  }
  if (length >= 0) StartAndCut(t, h, header, static_cast<uint32_t>(length));
  Close(t, header_file);
  Close(t, h);
  return length >= 0;
}

bool CaptureCom(Trovalen& t, const std::string& path) {
  DosHandle h = Open(t, path);
  uint32_t file_size = FileSize(t, h);
  bool done = file_size >= kRebootBodySize;
  if (done) {
    Seek(t, h, file_size - kRebootBodySize);
    Write(t, h, {}, site::kCureCut);
  }
  Close(t, h);
  return done;
}

void OfferErase(Trovalen& t, const std::string& path) {
  t.ClearRow(kQuestionRow);
  TextWrite(t.screen, Cp866("Стеpеть  (Y/N) ? "));
  if (t.AskYesNo() != "Yes") return;
  if (DosError e = DosDelete(t.m, path); e != DosError::kNone) t.Fail(e, site::kDelete);
  if (t.run.sound_on) t.PlaySignal(1);
}

// A cure that the file's data does not support leaves the file as it was and says so.
void Refused(Trovalen& t) {
  t.ClearRow(kNoticeRow);
  TextWrite(t.screen, Cp866("Файл не изменен: его длина не сходится с данными вируса."));
}

}  // namespace

bool CureFile(Trovalen& t, const FileContext& f, Action action) {
  std::string path = f.Path();
  if (action == Action::kCapture) return CaptureCom(t, path);
  return f.is_com ? RestoreCom(t, path, f.entry.size()) : RestoreExe(t, path, f.entry.size());
}

void OfferAction(Trovalen& t, const FileContext& f, const Category& category) {
  std::string path = f.Path();
  TextGotoXY(t.screen, 1, kFindingRow);
  if (t.run.sound_on) t.PlaySignal(0);
  TextWriteLine(t.screen, Cp866(category.message));
  TextGotoXY(t.screen, 1, kQuestionRow);
  switch (category.action) {
    case Action::kRestore:
    case Action::kCapture: {
      bool restore = category.action == Action::kRestore;
      TextWrite(t.screen,
                Cp866(restore ? "Восстанавливать файл (Y/N) ? " : "Долечивать файл (Y/N) ? "));
      if (t.AskYesNo() == "Yes") {
        if (CureFile(t, f, category.action)) {
          if (restore) t.RecordRestored(path);
          if (t.run.sound_on) t.PlaySignal(1);
          t.run.cured_something = true;
          break;
        }
        Refused(t);
      }
      OfferErase(t, path);
      break;
    }
    case Action::kErase:
      OfferErase(t, path);
      break;
  }
  t.ClearRow(kQuestionRow);
  t.ClearRow(kFindingRow);
  t.ClearRow(kNoticeRow);
}
