/*
 * Answers drive and file questions through DOS calls: whether a name opens for reading and
 * writing, and which drive a letter selects.
 */
#include "common/runner/runner.h"
#include "platform/dos.h"

bool FileExists(Machine& m, std::string_view name) {
  if (name.empty()) return false;
  auto h = DosOpen(m, name, OpenMode::kReadWrite);
  if (!h) return false;
  DosClose(m, *h);
  return true;
}

void SelectDriveLetter(Machine& m, char letter) {
  auto c = static_cast<unsigned char>(letter);
  // Compared as unsigned, so bytes from 0x80 up are dropped here; after folding lowercase by 0x20,
  // anything outside A..Z is dropped too.
  if (c > 'z') return;
  if (c >= 'a') c -= 0x20;
  int drive = c - 'A';
  if (drive < 0 || drive > 25) return;
  DosSelectDisk(m, static_cast<uint8_t>(drive));
}

char CurrentDriveLetter(Machine& m) { return static_cast<char>('A' + DosCurrentDisk(m)); }
