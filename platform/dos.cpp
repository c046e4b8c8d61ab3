/*
 * Carries out DOS file, directory, search, console, clock and disk services over a Machine's drive
 * table, handle table and console state. Each path call goes through Resolve, which takes the
 * drive letter, the current directory, "." and ".." and name normalization, and then hands an
 * absolute component list to the drive's own methods. Open files sit in the handle table from slot
 * 5 up, and each keeps its own position and access mode. A search keeps its state inside the
 * program's find record, plus a machine-wide table of searched directories. Failures that the host
 * or the hardware causes are recorded through NoteFault for the end of the run, and a Ctrl-C read
 * from the console ends the program by throwing ProgramExit.
 */
#include "platform/dos.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/bios.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/dos_names.h"
#include "platform/host_process.h"
#include "platform/ports.h"

namespace {

// Handles 0 to 4 are the standard devices that DosRead, DosWrite and DosClose treat themselves, so
// HandleOf rejects them and Install never hands them out.
constexpr int kFirstFileHandle = 5;

// `path` holds absolute components with no drive and no leading backslash; an empty path is the
// drive's root.
struct Resolved {
  int drive;
  DosPath path;
};

// Strips an "X:" prefix from the caller's view even when the letter is invalid. `& ~0x20`
// upper-cases a letter, e.g. 'c' (0x63) becomes 'C' (0x43), giving drive 2; a non-letter gives -1.
int DriveOf(Machine& m, std::string_view& path) {
  if (path.size() >= 2 && path[1] == ':') {
    char letter = path[0] & ~0x20;
    path.remove_prefix(2);
    if (letter < 'A' || letter > 'Z') return -1;
    return letter - 'A';
  }
  return m.current_drive;
}

// Covers -1 from DriveOf, indexes past Z and unmapped letters alike; a mapped drive answers for
// its own readiness.
DosError DriveReady(Machine& m, int drive) {
  if (drive < 0 || drive >= 26 || !m.drives[drive]) return DosError::kPathNotFound;
  return m.drives[drive]->Ready();
}

// Declared ahead because the fault notes below print paths before Join is defined.
std::string Join(const DosPath& path);

// A failure that DOS would have stopped at with its critical-error prompt (no disk, damage, a
// read fault) is remembered for the end of the run, so that it is never a silent clean bill.
void NoteUnreadable(Machine& m, int drive, const DosPath& path, DosError e) {
  // Only these four hardware-like errors are noted; a missing file or a bad name is an ordinary
  // answer and leaves no note.
  const char* why = e == DosError::kDriveNotReady    ? "drive not ready"
                    : e == DosError::kGeneralFailure ? "damaged (general failure)"
                    : e == DosError::kReadFault      ? "read fault"
                    : e == DosError::kSectorNotFound ? "sector not found"
                                                     : nullptr;
  // An empty path (a drive-wide failure) prints as the root "X:\".
  if (why == nullptr || drive < 0 || drive >= 26) return;
  NoteFault(m, std::string(1, static_cast<char>('A' + drive)) + ":\\" + Join(path) +
                   " could not be read: " + why);
}

// A change to an existing file that failed because the host refuses it (the user may not
// write the file or its folder, a read-only file system, an immutable file) is remembered
// for the end of the run; DOS's own refusals (a read-only file, a write-protected drive) are
// the program's to report. `with_folder`: the change needs the file's folder too.
void NoteRefused(Machine& m, int drive, const DosPath& path, DosError e, bool with_folder) {
  // Only these errors can be the host's doing; the drive's HostRefusal then decides, and an empty
  // answer means DOS itself refused, so nothing is noted.
  if (e != DosError::kAccessDenied && e != DosError::kWriteProtected && e != DosError::kWriteFault)
    return;
  if (drive < 0 || drive >= 26 || !m.drives[drive]) return;
  std::string why = m.drives[drive]->HostRefusal(path, with_folder);
  if (why.empty()) return;
  NoteFault(m, std::string(1, static_cast<char>('A' + drive)) + ":\\" + Join(path) +
                   " could not be written: " + why);
}

// A DOS path typed by a program, made absolute on its drive. The last component may hold
// wildcards when `pattern` is given; it is then returned there and not in the path.
DosResult<Resolved> Resolve(Machine& m, std::string_view path, std::string* pattern = nullptr) {
  Resolved r;
  // Taken before DriveOf strips the prefix, so the note can show the letter exactly as the program
  // typed it.
  const char named = path.size() >= 2 && path[1] == ':' ? path[0] : 0;
  r.drive = DriveOf(m, path);
  if (DosError e = DriveReady(m, r.drive); e != DosError::kNone) {
    // NoteDriveNotMapped stays silent for a mapped letter, so a mapped drive that is not ready
    // gets only the unreadable note.
    if (named != 0) NoteDriveNotMapped(m, named);
    NoteUnreadable(m, r.drive, {}, e);
    return DosFail(e);
  }
  // A relative path starts from the drive's current directory, stored in Join form: current
  // "GAMES\DOOM" plus "SAVE\X.DAT" gives GAMES, DOOM, SAVE, X.DAT.
  bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  if (!absolute) {
    std::string_view cur = m.current_directory[r.drive];
    while (!cur.empty()) {
      size_t sep = cur.find('\\');
      r.path.emplace_back(cur.substr(0, sep));
      if (sep == std::string_view::npos) break;
      cur.remove_prefix(sep + 1);
    }
  } else {
    // Both '\' and '/' count as separators, here and in the split below.
    path.remove_prefix(1);
  }
  // An empty remainder still yields one empty part, which the loop drops as last, so "C:" names
  // the current directory and "C:\" the root.
  std::vector<std::string_view> parts;
  while (true) {
    size_t sep = path.find_first_of("\\/");
    parts.push_back(path.substr(0, sep));
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string_view part = parts[i];
    if (part.empty()) {
      if (last) break;  // a trailing backslash names the directory itself
      // An empty part inside the path, as in "A\\B", is refused.
      return DosFail(DosError::kPathNotFound);
    }
    if (part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root instead of failing.
      if (!r.path.empty()) r.path.pop_back();
      continue;
    }
    auto name = NormalizeDosName(part, last && pattern != nullptr);
    // A bad final name of a plain lookup is a missing file; a bad directory name or a bad pattern
    // is a missing path.
    if (!name)
      return DosFail(last && pattern == nullptr ? DosError::kFileNotFound
                                                : DosError::kPathNotFound);
    // The pattern never joins `r.path`, so the path returned is the directory to search.
    if (last && pattern != nullptr) {
      *pattern = *name;
      return r;
    }
    r.path.push_back(*name);
  }
  // Reached in pattern mode when the path ends in a separator, "." or ".."; DosFindFirst treats
  // the empty pattern as nothing found.
  if (pattern != nullptr) pattern->clear();
  return r;
}

// No leading or trailing backslash, and "" for the root: the form kept in current_directory and
// used as the search-slot key.
std::string Join(const DosPath& path) {
  std::string s;
  for (const auto& part : path) {
    if (!s.empty()) s += '\\';
    s += part;
  }
  return s;
}

// The directory entry of a path, from its parent's listing.
DosResult<DirEntry> Lookup(Machine& m, const Resolved& r) {
  // The root has no entry of its own, so it cannot be looked up.
  if (r.path.empty()) return DosFail(DosError::kFileNotFound);
  DosPath parent(r.path.begin(), r.path.end() - 1);
  // Any listing failure of the parent reads as a missing path; only the hardware-like failures are
  // noted.
  auto list = m.drives[r.drive]->List(parent);
  if (!list) {
    NoteUnreadable(m, r.drive, parent, list.error());
    return DosFail(DosError::kPathNotFound);
  }
  // Names on an image may hold lower-case bytes; DOS compares them in upper case.
  auto same = [](std::string_view a, std::string_view b) {
    // Folds ASCII letters only; bytes from 0x80 up must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x -= 0x20;
      if (y >= 'a' && y <= 'z') y -= 0x20;
      if (x != y) return false;
    }
    return true;
  };
  // The first matching entry wins, and a volume label never stands for a file of the same name.
  for (const auto& e : **list)
    if (same(e.name, r.path.back()) && !(e.attributes & kAttrVolume)) return e;
  return DosFail(DosError::kFileNotFound);
}

FileHandle* HandleOf(Machine& m, DosHandle h) {
  // Rejects the standard handles, indexes past the table and closed slots alike.
  if (h.value < kFirstFileHandle || h.value >= m.handles.size() || !m.handles[h.value].file)
    return nullptr;
  return &m.handles[h.value];
}

DosResult<DosHandle> Install(Machine& m, std::unique_ptr<OpenFile> file, uint8_t mode,
                             const Resolved& r) {
  // Takes the lowest free slot from 5 up and starts at position 0; the drive and path are kept for
  // later refusal notes.
  for (uint16_t h = kFirstFileHandle; h < m.handles.size(); ++h) {
    if (!m.handles[h].file) {
      m.handles[h] = FileHandle{std::move(file), 0, mode, r.drive, r.path};
      return DosHandle{h};
    }
  }
  // Closed when the table is full, so a refused open leaves no file held open on the drive.
  file->Close();
  return DosFail(DosError::kTooManyOpenFiles);
}

void ConsoleOut(Machine& m, std::string_view bytes) {
  // Each byte goes through the BIOS teletype (the screen), and the whole run is also copied to the
  // host stream when one is set.
  for (unsigned char c : bytes) BiosTeletype(m, c);
  if (m.console.stream) ConsoleWriteHost(m, bytes);
}

DosResult<uint16_t> PrinterWrite(Machine& m, std::span<const uint8_t> from) {
  // The printer path is opened again for each write and closed after it, appending each time.
  if (m.printer_path.empty()) return DosFail(DosError::kWriteFault);
  // A pipe nobody reads is a printer that is not ready: the open must not wait for a reader.
  int fd =
      open(m.printer_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  // A FIFO with no reader makes the non-blocking open fail with ENXIO, reported as a printer that
  // is not ready.
  if (fd < 0) return DosFail(errno == ENXIO ? DosError::kDriveNotReady : DosError::kWriteFault);
  // Blocking mode is restored before writing, so the write waits for the reader instead of
  // stopping short.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ssize_t n = write(fd, from.data(), from.size());
  close(fd);
  if (n < 0) return DosFail(DosError::kWriteFault);
  return static_cast<uint16_t>(n);
}

// The find record's 21 bytes of search state: drive, pattern, attributes, the position of
// the next entry (32 bits: a folder may hold any number of entries) and the directory's slot.
// The name given last stays in the record's name field; it is unique in its directory, so it
// tells exactly where a search goes on after entries came or went.
constexpr size_t kStateDrive = 0, kStatePattern = 1, kStateAttributes = 12, kStateNext = 13,
                 kStateSlot = 17;
// A stored next position meaning the search has ended; DosFindNext returns at once without
// listing.
constexpr uint32_t kSearchDone = 0xFFFFFFFF;

// Every search of the same drive and directory gets the same slot for the rest of the run; the
// record holds only the slot number, not the path.
uint32_t SearchSlot(Machine& m, int drive, const DosPath& directory) {
  auto key = std::make_pair(drive, Join(directory));
  if (auto it = m.search_slots.find(key); it != m.search_slots.end()) return it->second;
  uint32_t slot = static_cast<uint32_t>(m.searches.size());
  m.searches.push_back({drive, directory});
  m.search_slots.emplace(std::move(key), slot);
  return slot;
}

// The slot is a 24-bit field: its low word, then its high byte.
uint32_t Get24(const FindRecord& dta, size_t at) {
  // Little-endian over three bytes: 0x34 0x12 0x05 reads 0x051234; Put24 drops any bits above 24.
  return Le16(dta.bytes, at) | uint32_t{dta.bytes[at + 2]} << 16;
}
void Put24(FindRecord& dta, size_t at, uint32_t v) {
  PutLe16(dta.bytes, at, v & 0xFFFF);
  dta.bytes[at + 2] = v >> 16 & 0xFF;
}
uint32_t GetNext(const FindRecord& dta) { return Le32(dta.bytes, kStateNext); }
void PutNext(FindRecord& dta, uint32_t v) { PutLe32(dta.bytes, kStateNext, v); }

// Where a search goes on after the entry named `last`, in a listing that changed since: just
// after that entry; if it is gone, in a listing sorted by name (a folder drive's) at the first
// name after it, else one place back (the entry was deleted and those after it moved up).
uint32_t PlaceAfter(const std::vector<DirEntry>& entries, const std::string& last, uint32_t index) {
  // `index` is the stored next position, one past the entry named `last`; the caller passes it
  // only when it is above 0.
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == last) return i + 1;
  auto names = entries.begin();
  while (names != entries.end() && (names->name == "." || names->name == "..")) ++names;
  auto by_name = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
  // In on-disk order the entry given last was deleted (the program removed the file it
  // found): the entries after it have moved up by one.
  if (!std::is_sorted(names, entries.end(), by_name))
    return std::min<uint32_t>(index - 1, static_cast<uint32_t>(entries.size()));
  // First entry whose name sorts after `last`: with A, C, D and B gone, the search goes on at C.
  auto after = std::upper_bound(names, entries.end(), last,
                                [](const std::string& n, const DirEntry& e) { return n < e.name; });
  return static_cast<uint32_t>(after - entries.begin());
}

// Fills the record with the next matching entry from position `index` of the listing.
DosError FindFrom(Machine& m, FindRecord& dta, uint32_t index) {
  // The record belongs to the program and may be altered, so the drive, the slot and the slot's
  // drive are all checked before use.
  int drive = dta.bytes[kStateDrive];
  FcbName pattern;
  std::memcpy(pattern.data(), &dta.bytes[kStatePattern], 11);
  uint8_t search = dta.bytes[kStateAttributes];
  uint32_t slot = Get24(dta, kStateSlot);
  if (drive >= 26 || slot >= m.searches.size() || m.searches[slot].drive != drive ||
      !m.drives[drive])
    return DosError::kNoMoreFiles;
  // A drive that stopped being ready ends the search quietly.
  if (m.drives[drive]->Ready() != DosError::kNone) return DosError::kNoMoreFiles;
  auto list = m.drives[drive]->List(m.searches[slot].directory);
  if (!list) {
    NoteUnreadable(m, drive, m.searches[slot].directory, list.error());
    return DosError::kNoMoreFiles;
  }
  const auto& entries = **list;
  // Entries created or deleted since the last call may have moved the one given last.
  std::string last = index > 0 ? dta.name() : std::string();
  // Fast path: the entry just before `index` still carries the name given last, so the listing is
  // taken as unchanged.
  if (!last.empty() && (index > entries.size() || entries[index - 1].name != last))
    index = PlaceAfter(entries, last, index);
  for (; index < entries.size(); ++index) {
    const DirEntry& e = entries[index];
    // A label is found only when the label bit is asked for; a search for exactly that bit finds
    // labels alone.
    if (e.attributes & kAttrVolume) {
      if (!(search & kAttrVolume)) continue;
    } else {
      if (search == kAttrVolume) continue;  // a label search finds the label only
      // Hidden, system and directory entries are found only when their bits are in the search;
      // plain files always are.
      if (e.attributes & (kAttrHidden | kAttrSystem | kAttrDirectory) & ~search) continue;
    }
    // Matching is done on the 11-byte FCB form of both the pattern and the name.
    if (!FcbMatch(pattern, ToFcb(e.name))) continue;
    // Stores the position after this entry, so the next call resumes from there.
    PutNext(dta, index + 1);
    dta.bytes[FindRecord::kAttribute] = e.attributes;
    PutLe16(dta.bytes, FindRecord::kTime, e.time);
    PutLe16(dta.bytes, FindRecord::kDate, e.date);
    PutLe32(dta.bytes, FindRecord::kSize, e.size);
    // Clearing to the end of the record leaves nothing of a longer earlier name behind.
    std::fill(dta.bytes.begin() + FindRecord::kName, dta.bytes.end(), 0);
    std::memcpy(&dta.bytes[FindRecord::kName], e.name.data(), std::min<size_t>(e.name.size(), 12));
    return DosError::kNone;
  }
  // An exhausted search is marked done, so later calls skip the listing.
  PutNext(dta, kSearchDone);
  return DosError::kNoMoreFiles;
}

}  // namespace

std::string FindRecord::name() const {
  const char* p = reinterpret_cast<const char*>(&bytes[kName]);
  // Reads at most 13 bytes and stops at the first NUL.
  return std::string(p, strnlen(p, 13));
}

void NoteDriveNotMapped(Machine& m, char letter) {
  // A lower-case letter is folded; a mapped letter needs no note.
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

void DosSelectDisk(Machine& m, uint8_t drive) {
  // An unmapped or out-of-range drive leaves the current drive unchanged, with no error.
  if (drive < 26 && m.drives[drive]) m.current_drive = drive;
}

uint8_t DosCurrentDisk(Machine& m) { return m.current_drive; }
uint8_t DosLastDrive(Machine&) { return 26; }

DosResult<std::string> DosGetCurrentDirectory(Machine& m, uint8_t drive) {
  // Drive 0 is the current drive and 1 is A; the directory comes back in Join form, without a
  // drive or leading backslash.
  int d = drive == 0 ? m.current_drive : drive - 1;
  if (d >= 26 || !m.drives[d]) return DosFail(DosError::kInvalidDrive);
  if (DosError e = m.drives[d]->Ready(); e != DosError::kNone) return DosFail(e);
  return m.current_directory[d];
}

DosError DosChangeDirectory(Machine& m, std::string_view path) {
  bool has_drive = path.size() >= 2 && path[1] == ':';
  auto r = Resolve(m, path);
  // A bad final name counts as a missing path here, since the whole path names a directory.
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  // The root is always accepted; any other path must be an existing directory entry.
  if (!r->path.empty()) {
    auto e = Lookup(m, *r);
    if (!e || !(e->attributes & kAttrDirectory)) return DosError::kPathNotFound;
  }
  m.current_directory[r->drive] = Join(r->path);
  // The current drive changes only when the path named a drive letter.
  if (has_drive) m.current_drive = r->drive;
  return DosError::kNone;
}

DosError DosMakeDirectory(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  // The root can neither be created nor removed.
  if (r->path.empty()) return DosError::kAccessDenied;
  return m.drives[r->drive]->MakeDirectory(r->path);
}

DosError DosRemoveDirectory(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  if (r->path.empty()) return DosError::kAccessDenied;
  // Compared in Join form, so the refusal holds only for the drive's current directory exactly as
  // stored.
  if (Join(r->path) == m.current_directory[r->drive]) return DosError::kCurrentDirectory;
  return m.drives[r->drive]->RemoveDirectory(r->path);
}

DosError DosFindFirst(Machine& m, std::string_view pattern, uint8_t attributes, FindRecord& dta) {
  std::string name;
  auto r = Resolve(m, pattern, &name);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  // Nothing to match, e.g. a pattern ending in a backslash.
  if (name.empty()) return DosError::kNoMoreFiles;
  // A directory that does not exist finds nothing.
  if (auto listed = m.drives[r->drive]->List(r->path); !listed) {
    NoteUnreadable(m, r->drive, r->path, listed.error());
    return DosError::kPathNotFound;
  }
  // Zeroing sets the next position to 0 and clears the name field, so FindFrom starts at the top
  // without relocating.
  dta.bytes.fill(0);
  dta.bytes[kStateDrive] = r->drive;
  FcbName fcb = ToFcb(name);
  std::memcpy(&dta.bytes[kStatePattern], fcb.data(), 11);
  dta.bytes[kStateAttributes] = attributes;
  Put24(dta, kStateSlot, SearchSlot(m, r->drive, r->path));
  return FindFrom(m, dta, 0);
}

DosError DosFindNext(Machine& m, FindRecord& dta) {
  uint32_t index = GetNext(dta);
  if (index == kSearchDone) return DosError::kNoMoreFiles;
  return FindFrom(m, dta, index);
}

DosResult<DosHandle> DosCreate(Machine& m, std::string_view path, uint8_t attributes) {
  // A new file always gets read/write access (mode 2), whatever the attributes.
  auto r = Resolve(m, path);
  if (!r) return DosFail(r.error());
  if (r->path.empty()) return DosFail(DosError::kAccessDenied);
  auto file = m.drives[r->drive]->Create(r->path, attributes);
  if (!file) return DosFail(file.error());
  return Install(m, std::move(*file), 2, *r);
}

DosResult<DosHandle> DosOpen(Machine& m, std::string_view path, OpenMode mode) {
  // The low three bits are the access (0 read, 1 write, 2 both); sharing bits above them are
  // ignored.
  uint8_t access = static_cast<uint8_t>(mode) & 0x07;
  if (access > 2) return DosFail(DosError::kInvalidAccess);
  auto r = Resolve(m, path);
  if (!r) return DosFail(r.error());
  if (r->path.empty()) return DosFail(DosError::kFileNotFound);
  auto file = m.drives[r->drive]->Open(r->path, access != 0);
  if (!file) {
    NoteUnreadable(m, r->drive, r->path, file.error());
    // Only an open for writing can be a host refusal worth noting.
    if (access != 0) NoteRefused(m, r->drive, r->path, file.error(), false);
    return DosFail(file.error());
  }
  return Install(m, std::move(*file), access, *r);
}

DosError DosClose(Machine& m, DosHandle h) {
  // The standard handles close as success and stay usable.
  if (h.value < kFirstFileHandle) return h.value < 5 ? DosError::kNone : DosError::kInvalidHandle;
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosError::kInvalidHandle;
  DosError e = f->file->Close();
  // The slot is freed even when Close fails, and that error is still returned.
  f->file.reset();
  return e;
}

DosResult<uint16_t> DosRead(Machine& m, DosHandle h, std::span<uint8_t> into) {
  if (h.value == kStdIn.value) {
    // Standard input from the console: a line, as DOS reads it in cooked mode.
    std::string line = DosLineInput(m, 127) + "\r\n";
    DosConsoleOutput(m, '\n');
    size_t n = std::min(line.size(), into.size());
    std::memcpy(into.data(), line.data(), n);
    return static_cast<uint16_t>(n);
  }
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosFail(DosError::kInvalidHandle);
  // A handle opened write-only (mode 1) cannot read.
  if (f->mode == 1) return DosFail(DosError::kAccessDenied);
  auto n = f->file->Read(f->position, into);
  if (!n) return DosFail(n.error());
  // The position advances by the bytes actually read, which is fewer at the end of the file.
  f->position += *n;
  return static_cast<uint16_t>(*n);
}

DosResult<uint16_t> DosWrite(Machine& m, DosHandle h, std::span<const uint8_t> from) {
  // Console writes always report every byte as written.
  if (h.value == kStdOut.value || h.value == kStdErr.value) {
    ConsoleOut(m, std::string_view(reinterpret_cast<const char*>(from.data()), from.size()));
    return static_cast<uint16_t>(from.size());
  }
  if (h.value == kStdPrn.value) return PrinterWrite(m, from);
  // Writes to AUX and to standard input are dropped but reported as written.
  if (h.value == kStdAux.value || h.value == kStdIn.value)
    return static_cast<uint16_t>(from.size());
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosFail(DosError::kInvalidHandle);
  if (f->mode == 0) return DosFail(DosError::kAccessDenied);
  // A zero-length write sets the file length to the current position, cutting or extending the
  // file.
  if (from.empty()) {
    DosError e = f->file->SetLength(f->position);
    if (e != DosError::kNone) {
      NoteRefused(m, f->drive, f->path, e, false);
      return DosFail(e);
    }
    return 0;
  }
  auto n = f->file->Write(f->position, from);
  if (!n) {
    NoteRefused(m, f->drive, f->path, n.error(), false);
    return DosFail(n.error());
  }
  f->position += *n;
  return static_cast<uint16_t>(*n);
}

DosResult<uint16_t> DosWrite(Machine& m, DosHandle h, std::string_view text) {
  return DosWrite(m, h, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

DosResult<uint32_t> DosSeek(Machine& m, DosHandle h, int32_t offset, SeekOrigin origin) {
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosFail(DosError::kInvalidHandle);
  // Computed in 64 bits so that any 32-bit position plus any signed offset cannot overflow.
  int64_t base = origin == SeekOrigin::kStart     ? 0
                 : origin == SeekOrigin::kCurrent ? int64_t{f->position}
                                                  : int64_t{f->file->Length()};
  int64_t target = base + offset;
  if (target < 0) return DosFail(DosError::kSeekError);
  // Positions past the end are allowed, and a target above 32 bits is clamped, not refused; e.g.
  // position 10 with offset -20 from the current position gives -10 and a seek error.
  f->position = static_cast<uint32_t>(std::min<int64_t>(target, 0xFFFFFFFF));
  return f->position;
}

DosError DosRewriteFile(Machine& m, DosHandle h, std::span<const uint8_t> start, uint32_t length) {
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosError::kInvalidHandle;
  if (f->mode == 0) return DosError::kAccessDenied;
  DosError e = f->file->Rewrite(start, length);
  // On success the position sits at the end of the new contents.
  if (e == DosError::kNone) f->position = length;
  // The new contents are written beside the old and take its name: the folder changes too.
  NoteRefused(m, f->drive, f->path, e, true);
  return e;
}

DosError DosDelete(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  // The root is refused below; a missing drive or a bad name fails in Resolve.
  if (!r) return r.error();
  if (r->path.empty()) return DosError::kAccessDenied;
  DosError e = m.drives[r->drive]->Delete(r->path);
  NoteRefused(m, r->drive, r->path, e, true);
  return e;
}

DosError DosRename(Machine& m, std::string_view from, std::string_view to) {
  auto a = Resolve(m, from);
  if (!a) return a.error();
  auto b = Resolve(m, to);
  if (!b) return b.error();
  if (a->drive != b->drive) return DosError::kInvalidDrive;  // "not same device"
  if (a->path.empty() || b->path.empty()) return DosError::kAccessDenied;
  DosError e = m.drives[a->drive]->Rename(a->path, b->path);
  // A refusal is noted against the source path.
  NoteRefused(m, a->drive, a->path, e, true);
  return e;
}

DosResult<uint8_t> DosGetAttributes(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  if (!r) return DosFail(r.error());
  // The root has no entry, so asking for its attributes fails as a missing file.
  auto e = Lookup(m, *r);
  if (!e) return DosFail(e.error());
  return e->attributes;
}

DosError DosSetAttributes(Machine& m, std::string_view path, uint8_t attributes) {
  auto r = Resolve(m, path);
  if (!r) return r.error();
  // The volume and directory bits cannot be set this way.
  if (attributes & (kAttrVolume | kAttrDirectory)) return DosError::kAccessDenied;
  // A missing file fails here as not found before the drive is asked to change anything.
  auto e = Lookup(m, *r);
  if (!e) return e.error();
  DosError set = m.drives[r->drive]->SetAttributes(r->path, attributes);
  NoteRefused(m, r->drive, r->path, set, false);
  return set;
}

DosResult<DosFileTime> DosGetFileTime(Machine& m, DosHandle h) {
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosFail(DosError::kInvalidHandle);
  // Time and date come from the open file's directory entry.
  auto e = f->file->Entry();
  if (!e) return DosFail(e.error());
  return DosFileTime{e->time, e->date};
}

DosError DosSetFileTime(Machine& m, DosHandle h, DosFileTime stamp) {
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosError::kInvalidHandle;
  return f->file->SetTime(stamp.time, stamp.date);
}

int DosCloseAllFiles(Machine& m) {
  int closed = 0;
  for (uint16_t h = kFirstFileHandle; h < m.handles.size(); ++h) {
    // Counts only closes that succeeded; failed ones are still freed by DosClose.
    if (m.handles[h].file && DosClose(m, DosHandle{h}) == DosError::kNone) ++closed;
  }
  return closed;
}

namespace {

// The machine's clock as local date and time, in the steps of the timer tick.
void LocalNow(Machine& m, struct tm& tm, uint32_t& ms_of_day) {
  int64_t ms;
  MachineLocalTime(MachineClockMs(m), tm, ms);
  // Rounds down to whole ticks of the 1193180 Hz timer divided by 65536, in 64 bits because a
  // day's ms times 1193180 overflows 32 bits: 1000 ms gives 18 ticks, which gives back 988 ms.
  uint64_t ticks = static_cast<uint64_t>(ms) * 1193180 / 65536000;
  ms_of_day = static_cast<uint32_t>(ticks * 65536000 / 1193180);
}

}  // namespace

DosTime DosGetTime(Machine& m) {
  struct tm tm {};
  uint32_t ms;
  LocalNow(m, tm, ms);
  // Hundredths come from the rounded ms: 988 ms reads 98.
  return DosTime{static_cast<uint8_t>(ms / 3600000), static_cast<uint8_t>(ms / 60000 % 60),
                 static_cast<uint8_t>(ms / 1000 % 60), static_cast<uint8_t>(ms % 1000 / 10)};
}

DosDate DosGetDate(Machine& m) {
  struct tm tm {};
  uint32_t ms;
  LocalNow(m, tm, ms);
  // struct tm counts years from 1900 and months from 0; the weekday is 0 for Sunday.
  return DosDate{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                 static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_wday)};
}

namespace {

// Ctrl-Break, or any key whose character byte is 3 (Ctrl-C).
bool IsBreak(uint16_t key) { return key == kKeyCtrlBreak || (key & 0xFF) == 0x03; }

// The console functions check for Ctrl-C (Ctrl-Break): DOS ends the program, as its
// default handler does, after showing "^C".
[[noreturn]] void Break(Machine& m) {
  // DosExit throws, so this never returns to the console call that saw the key.
  ConsoleOut(m, "^C\r\n");
  DosExit(m, 0);
}

}  // namespace

uint8_t DosReadKeyNoEcho(Machine& m) {
  // The scan code held from an extended key is returned without waiting for or flushing anything.
  if (m.console.pending_scan >= 0) {
    uint8_t scan = m.console.pending_scan;
    m.console.pending_scan = -1;
    return scan;
  }
  // Pending output is flushed first, so a prompt shows before the wait.
  ConsoleFlush(m);
  uint16_t key = ConsoleReadKey(m);
  if (IsBreak(key)) Break(m);
  // A key with character byte 0 comes back in two calls: 0 now and its scan code next. With 0xE0
  // the byte itself is returned and its scan code is not kept.
  if ((key & 0xFF) == 0 || (key & 0xFF) == 0xE0) {
    if ((key & 0xFF) == 0) m.console.pending_scan = key >> 8;
    return key & 0xFF;
  }
  return key & 0xFF;
}

uint8_t DosReadKeyEcho(Machine& m) {
  uint8_t c = DosReadKeyNoEcho(m);
  // The 0 that opens an extended key is not echoed.
  if (c != 0) DosConsoleOutput(m, c);
  return c;
}

bool DosKeyWaiting(Machine& m) {
  if (m.console.pending_scan >= 0) return true;
  ConsoleFlush(m);
  if (!ConsoleKeyWaiting(m)) return false;
  // A waiting break key is taken from the queue and ends the program, so a program that only polls
  // can still be stopped.
  if (IsBreak(m.console.keys.front())) {
    m.console.keys.pop_front();
    Break(m);
  }
  return true;
}

void DosConsoleOutput(Machine& m, uint8_t c) {
  char ch = static_cast<char>(c);
  ConsoleOut(m, std::string_view(&ch, 1));
}

std::string DosLineInput(Machine& m, uint8_t max_chars) {
  std::string line;
  while (true) {
    uint8_t c = DosReadKeyNoEcho(m);
    // An extended key is dropped together with its scan code.
    if (c == 0) {
      DosReadKeyNoEcho(m);  // the scan code of an extended key: ignored
      continue;
    }
    if (c == '\r') {
      // Only CR is echoed; the CR is not in the line, and DosRead adds LF itself.
      DosConsoleOutput(m, '\r');
      return line;
    }
    if (c == 0x08) {
      if (!line.empty()) {
        line.pop_back();
        // Erases the character on screen; a backspace on an empty line does nothing.
        ConsoleOut(m, "\b \b");
      }
      continue;
    }
    // Past `max_chars` each key rings the bell and is ignored: with 3, typing "ABCD" and Enter
    // gives "ABC".
    if (line.size() >= max_chars) {
      DosConsoleOutput(m, 0x07);
      continue;
    }
    line += static_cast<char>(c);
    DosConsoleOutput(m, c);
  }
}

// Unwinds through every caller as ProgramExit carrying the exit code.
void DosExit(Machine&, uint8_t code) { throw ProgramExit{code}; }

uint16_t DosAbsoluteRead(Machine& m, uint8_t drive, uint16_t count, uint32_t first,
                         std::span<uint8_t> into) {
  // Returns a status word, 0 on success; a drive that is not ready and each listed drive error get
  // their own code.
  if (drive >= 26 || !m.drives[drive]) return 0x0201;  // unknown unit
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
  // Host refusals are noted against the drive root, since sectors belong to no file.
  NoteRefused(m, drive, {}, e, false);
  if (e == DosError::kWriteProtected) return 0x0300;
  if (e == DosError::kInvalidFunction) return 0x0201;
  if (e == DosError::kSectorNotFound) return 0x0408;
  return 0x0C0C;
}

DosResult<DriveParameterBlock> DosGetDriveParameterBlock(Machine& m, uint8_t drive) {
  int d = drive == 0 ? m.current_drive : drive - 1;
  // Only an unmapped letter is noted; indexes past Z just fail.
  if (d < 26 && !m.drives[d]) NoteDriveNotMapped(m, static_cast<char>('A' + d));
  if (d >= 26 || !m.drives[d]) return DosFail(DosError::kInvalidDrive);
  if (DosError e = m.drives[d]->Ready(); e != DosError::kNone) return DosFail(e);
  auto dpb = m.drives[d]->ParameterBlock();
  // The drive field is set to the 0-based index, whatever the drive filled in.
  if (dpb) dpb->drive = d;
  return dpb;
}
