/*
 * Turns a path typed by a program into a drive number and upper-case 8.3 components, and looks up
 * the entry that path names. Resolve takes the drive (named or current) and checks that it is
 * ready. It then seeds the components from the drive's current directory unless the path starts
 * with a separator, and walks the rest, folding "." and ".." and normalizing each name. Lookup and
 * Drive::Entry search the parent folder's listing for the last component. NoteUnreadable and
 * NoteRefused turn drive failures into end-of-run notes through NoteFault, naming the place as
 * "C:\DIR\NAME".
 */
#include "platform/dos_paths.h"

#include <algorithm>

#include "platform/dos.h"
#include "platform/dos_names.h"
#include "platform/host_process.h"

namespace {

// Consumes an "X:" prefix from the caller's view, so the rest is the path proper. Clearing bit
// 0x20 upper-cases a letter: "c:" gives 'C' and drive 2. A non-letter before the colon gives -1,
// which DriveReady turns into kPathNotFound. Without a prefix, the machine's current drive is
// used.
int DriveOf(Machine& m, std::string_view& path) {
  if (path.size() >= 2 && path[1] == ':') {
    char letter = path[0] & ~0x20;
    path.remove_prefix(2);
    if (letter < 'A' || letter > 'Z') return -1;
    return letter - 'A';
  }
  return m.current_drive;
}

DosError DriveReady(Machine& m, int drive) {
  // Out-of-range numbers and unmapped letters fail as kPathNotFound before any drive is asked;
  // otherwise the drive's own readiness is returned.
  if (drive < 0 || drive >= 26 || !m.drives[drive]) return DosError::kPathNotFound;
  return m.drives[drive]->Ready();
}

// "C:\DIR\NAME": how a line for the end of the run names a place.
std::string PlaceName(int drive, const DosPath& path) {
  // Drive 2 with {"DIR","NAME"} gives "C:\DIR\NAME"; an empty path gives "C:\".
  return std::string(1, static_cast<char>('A' + drive)) + ":\\" + Join(path);
}

}  // namespace

void NoteUnreadable(Machine& m, int drive, const DosPath& path, DosError e) {
  // Only these four errors are noted; any other error maps to nullptr and is left for the program
  // to report.
  const char* why = e == DosError::kDriveNotReady    ? "drive not ready"
                    : e == DosError::kGeneralFailure ? "damaged (general failure)"
                    : e == DosError::kReadFault      ? "read fault"
                    : e == DosError::kSectorNotFound ? "sector not found"
                                                     : nullptr;
  if (why == nullptr || drive < 0 || drive >= 26) return;
  NoteFault(m, PlaceName(drive, path) + " could not be read: " + why);
}

void NoteRefused(Machine& m, int drive, const DosPath& path, DosError e, bool with_folder) {
  // Only write refusals are considered, and only when the drive gives a host reason. An empty
  // answer means DOS itself refused, so nothing is noted.
  if (e != DosError::kAccessDenied && e != DosError::kWriteProtected && e != DosError::kWriteFault)
    return;
  if (drive < 0 || drive >= 26 || !m.drives[drive]) return;
  std::string why = m.drives[drive]->HostRefusal(path, with_folder);
  if (why.empty()) return;
  NoteFault(m, PlaceName(drive, path) + " could not be written: " + why);
}

DosResult<ResolvedPath> Resolve(Machine& m, std::string_view path, std::string* pattern) {
  ResolvedPath r;
  // The letter is kept before DriveOf strips it, so that a named but unmapped drive can be noted;
  // a path on the current drive notes nothing here.
  const char named = path.size() >= 2 && path[1] == ':' ? path[0] : 0;
  r.drive = DriveOf(m, path);
  if (DosError e = DriveReady(m, r.drive); e != DosError::kNone) {
    if (named != 0) NoteDriveNotMapped(m, named);
    NoteUnreadable(m, r.drive, {}, e);
    return DosFail(e);
  }
  // Either separator makes the path absolute; the current directory is then ignored and the
  // leading separator dropped.
  bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  r.path.reserve(8);
  if (!absolute) {
    // The current directory is split at backslashes: "DIR\SUB" seeds {"DIR","SUB"}, and an empty
    // string leaves the root.
    std::string_view cur = m.current_directory[r.drive];
    while (!cur.empty()) {
      size_t sep = cur.find('\\');
      r.path.emplace_back(cur.substr(0, sep));
      if (sep == std::string_view::npos) break;
      cur.remove_prefix(sep + 1);
    }
  } else {
    path.remove_prefix(1);
  }
  // Each pass takes one component, and `last` is set when no separator follows it. Example:
  // "..\A\B*.C" from current "X\Y", with a pattern pointer, pops Y, pushes A, and returns the
  // normalized "B*.C" as the pattern with path {"X","A"}. A bare "C:" takes one empty pass and
  // resolves to the current directory.
  for (bool last = false; !last;) {
    auto sep = std::find_if(path.begin(), path.end(), [](char c) { return c == '\\' || c == '/'; });
    last = sep == path.end();
    std::string_view part(path.begin(), sep);
    if (!last) path.remove_prefix(part.size() + 1);
    // Two separators in a row fail; only an empty final component is accepted.
    if (part.empty()) {
      if (last) break;  // a trailing backslash names the directory itself
      return DosFail(DosError::kPathNotFound);
    }
    if (part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root instead of failing.
      if (!r.path.empty()) r.path.pop_back();
      continue;
    }
    // Wildcards are allowed only in the last component, and only when the caller asked for a
    // pattern.
    auto name = NormalizeDosName(part, last && pattern != nullptr);
    // A bad last name is "file not found" for a plain lookup, while a bad directory component or
    // bad pattern is "path not found".
    if (!name)
      return DosFail(last && pattern == nullptr ? DosError::kFileNotFound
                                                : DosError::kPathNotFound);
    if (last && pattern != nullptr) {
      *pattern = std::move(*name);
      return r;
    }
    r.path.push_back(std::move(*name));
  }
  // A path ending in a separator, "." or ".." has no pattern part, so the pattern comes back empty
  // and the path names a directory.
  if (pattern != nullptr) pattern->clear();
  return r;
}

std::string Join(const DosPath& path) {
  std::string s;
  for (const auto& part : path) {
    if (!s.empty()) s += '\\';
    s += part;
  }
  return s;
}

DosResult<DirEntry> Lookup(Machine& m, const ResolvedPath& r) {
  // The root has no parent listing, so it is never an entry.
  if (r.path.empty()) return DosFail(DosError::kFileNotFound);
  auto e = m.drives[r.drive]->Entry(r.path);
  if (!e && e.error() != DosError::kFileNotFound) {
    // Any error other than a missing name comes from listing the parent folder, so the parent is
    // noted and the program sees kPathNotFound.
    NoteUnreadable(m, r.drive, DosPath(r.path.begin(), r.path.end() - 1), e.error());
    return DosFail(DosError::kPathNotFound);
  }
  return e;
}

DosResult<DirEntry> Drive::Entry(const DosPath& path) {
  // A missing parent becomes kPathNotFound, so kFileNotFound only ever means the name is absent
  // from a folder that could be listed.
  auto list = List(DosPath(path.begin(), path.end() - 1));
  if (!list)
    return DosFail(list.error() == DosError::kFileNotFound ? DosError::kPathNotFound
                                                           : list.error());
  // Names on an image may hold lower-case bytes; DOS compares them in upper case.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x -= 0x20;
      if (y >= 'a' && y <= 'z') y -= 0x20;
      if (x != y) return false;
    }
    return true;
  };
  // Linear search in listing order: the first non-volume entry that matches case-insensitively
  // wins.
  for (const auto& e : **list)
    if (same(e.name, path.back()) && !(e.attributes & kAttrVolume)) return e;
  return DosFail(DosError::kFileNotFound);
}
