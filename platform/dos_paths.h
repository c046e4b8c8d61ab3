// What the DOS services share about paths: a path typed by a program made absolute on its
// drive, the directory entry it names, and the note of a drive that could not be read.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos_types.h"
#include "platform/drive.h"
#include "platform/machine.h"

struct ResolvedPath {
  int drive;
  DosPath path;
};

// A DOS path typed by a program, made absolute on its drive. The last component may hold
// wildcards when `pattern` is given; it is then returned there and not in the path.
DosResult<ResolvedPath> Resolve(Machine& m, std::string_view path, std::string* pattern = nullptr);
// "DIR\SUB\NAME" of a path inside its drive.
std::string Join(const DosPath& path);
// The directory entry of a path, from its parent's listing.
DosResult<DirEntry> Lookup(Machine& m, const ResolvedPath& r);
// A failure that DOS would have stopped at with its critical-error prompt (no disk, damage, a
// read fault) is remembered for the end of the run, so that it is never a silent clean bill.
void NoteUnreadable(Machine& m, int drive, const DosPath& path, DosError e);
// A change to an existing file that failed because the host refuses it (the user may not
// write the file or its folder, a read-only file system, an immutable file) is remembered
// for the end of the run; DOS's own refusals (a read-only file, a write-protected drive) are
// the program's to report. `with_folder`: the change needs the file's folder too.
void NoteRefused(Machine& m, int drive, const DosPath& path, DosError e, bool with_folder);
