// Drives and directories: the current drive and directory, directories made and removed,
// absolute sectors and the drive parameter block.
#include "platform/dos.h"
#include "platform/dos_paths.h"
#include "platform/host_process.h"

// Folds a lowercase letter to upper case by subtracting 0x20, so 'c' and 'C' check the same slot;
// a letter that is mapped adds no line, and any non-letter gets the second message.
void NoteDriveNotMapped(Machine& m, char letter) {
  char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 0x20) : letter;
  if (upper >= 'A' && upper <= 'Z') {
    if (m.drives[upper - 'A']) return;
    NoteFault(m, std::string(1, upper) +
                     ": is not mapped: name it in DOS_DRIVES (DOS_DRIVES=" + upper + "=PATH)");
  } else {
    NoteFault(m, ShownValue(std::string(1, letter)) +
                     ": is no drive: DOS_DRIVES maps the letters A to Z (DOS_DRIVES=A=PATH)");
  }
}

// Zero-based here (0 = A), unlike the directory and parameter block calls; an index of 26 or more,
// or an unmapped letter, leaves the current drive unchanged.
void DosSelectDisk(Machine& m, uint8_t drive) {
  if (drive < 26 && m.drives[drive]) m.current_drive = drive;
}

uint8_t DosCurrentDisk(Machine& m) { return m.current_drive; }
uint8_t DosLastDrive(Machine&) { return 26; }

DosResult<std::string> DosGetCurrentDirectory(Machine& m, uint8_t drive) {
  // Drive 0 means the current drive, otherwise the number is one-based: 3 gives d = 2, drive C.
  // Drive 27 gives 26, which fails as an invalid drive without a note.
  int d = drive == 0 ? m.current_drive : drive - 1;
  if (d < 26 && !m.drives[d]) NoteDriveNotMapped(m, static_cast<char>('A' + d));
  if (d >= 26 || !m.drives[d]) return DosFail(DosError::kInvalidDrive);
  if (DosError e = m.drives[d]->Ready(); e != DosError::kNone) return DosFail(e);
  return m.current_directory[d];
}

DosError DosChangeDirectory(Machine& m, std::string_view path) {
  // Checked before resolving because only an explicit "X:" prefix switches the current drive:
  // "D:\TMP" makes D current, while "\TMP" only sets the directory of the drive the path resolves
  // to.
  bool has_drive = path.size() >= 2 && path[1] == ':';
  auto r = Resolve(m, path);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  // An empty resolved path is the root, which always exists, so it skips the lookup.
  if (!r->path.empty()) {
    auto e = Lookup(m, *r);
    if (!e || !(e->attributes & kAttrDirectory)) return DosError::kPathNotFound;
  }
  m.current_directory[r->drive] = Join(r->path);
  if (has_drive) m.current_drive = r->drive;
  return DosError::kNone;
}

DosError DosMakeDirectory(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  // The root cannot be made or removed.
  if (r->path.empty()) return DosError::kAccessDenied;
  return m.drives[r->drive]->MakeDirectory(r->path);
}

DosError DosRemoveDirectory(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  if (r->path.empty()) return DosError::kAccessDenied;
  // An exact string comparison with the stored current directory, so only the drive's own current
  // directory is refused.
  if (Join(r->path) == m.current_directory[r->drive]) return DosError::kCurrentDirectory;
  return m.drives[r->drive]->RemoveDirectory(r->path);
}

uint16_t DosAbsoluteRead(Machine& m, uint8_t drive, uint16_t count, uint32_t first,
                         std::span<uint8_t> into) {
  if (drive >= 26 || !m.drives[drive]) return 0x0201;  // unknown unit
  // Any error from Ready gives the same code.
  if (m.drives[drive]->Ready() != DosError::kNone) return 0x8002;
  DosError e = m.drives[drive]->ReadSectors(first, count, into);
  if (e == DosError::kNone) return 0;
  if (e == DosError::kInvalidFunction) return 0x0201;
  if (e == DosError::kSectorNotFound) return 0x0408;
  return 0x0C0C;  // general failure
}

uint16_t DosAbsoluteWrite(Machine& m, uint8_t drive, uint16_t count, uint32_t first,
                          std::span<const uint8_t> from) {
  if (drive >= 26 || !m.drives[drive]) return 0x0201;
  if (m.drives[drive]->Ready() != DosError::kNone) return 0x8002;
  DosError e = m.drives[drive]->WriteSectors(first, count, from);
  if (e == DosError::kNone) return 0;
  // Unlike reads, a failed write is noted for the end of the run before its error is translated.
  NoteRefused(m, drive, {}, e, false);
  if (e == DosError::kWriteProtected) return 0x0300;
  if (e == DosError::kInvalidFunction) return 0x0201;
  if (e == DosError::kSectorNotFound) return 0x0408;
  return 0x0C0C;
}

DosResult<DriveParameterBlock> DosGetDriveParameterBlock(Machine& m, uint8_t drive) {
  int d = drive == 0 ? m.current_drive : drive - 1;
  if (d < 26 && !m.drives[d]) NoteDriveNotMapped(m, static_cast<char>('A' + d));
  if (d >= 26 || !m.drives[d]) return DosFail(DosError::kInvalidDrive);
  if (DosError e = m.drives[d]->Ready(); e != DosError::kNone) return DosFail(e);
  auto dpb = m.drives[d]->ParameterBlock();
  // The drive field is set only when ParameterBlock succeeds, and gets the zero-based index: drive
  // 0 with C current stores 2.
  if (dpb) dpb->drive = d;
  return dpb;
}
