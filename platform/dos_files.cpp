// File handles and the file services.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos_paths.h"

namespace {

constexpr int kFirstFileHandle = 5;

// Gives the slot only for a handle of 5 or more that is inside the table and still holds a file,
// so a handle that was already closed counts as invalid.
FileHandle* HandleOf(Machine& m, DosHandle h) {
  if (h.value < kFirstFileHandle || h.value >= m.handles.size() || !m.handles[h.value].file)
    return nullptr;
  return &m.handles[h.value];
}

// The first empty slot from 5 up takes the file at position 0, with the drive and path that later
// writes and deletes pass to NoteRefused. When every slot is taken, the file just opened or
// created is closed again before the failure.
DosResult<DosHandle> Install(Machine& m, std::unique_ptr<OpenFile> file, uint8_t mode,
                             const ResolvedPath& r) {
  for (uint16_t h = kFirstFileHandle; h < m.handles.size(); ++h) {
    if (!m.handles[h].file) {
      m.handles[h] = FileHandle{std::move(file), 0, mode, r.drive, r.path};
      return DosHandle{h};
    }
  }
  file->Close();
  return DosFail(DosError::kTooManyOpenFiles);
}

// Each call opens the printer path, writes and closes it, so output is appended and nothing stays
// open between calls.
DosResult<uint16_t> PrinterWrite(Machine& m, std::span<const uint8_t> from) {
  if (m.printer_path.empty()) return DosFail(DosError::kWriteFault);
  // A pipe nobody reads is a printer that is not ready: the open must not wait for a reader.
  int fd =
      open(m.printer_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  // With O_NONBLOCK, opening a pipe for writing that has no reader fails with ENXIO, which becomes
  // drive not ready; any other failure is a write fault.
  if (fd < 0) return DosFail(errno == ENXIO ? DosError::kDriveNotReady : DosError::kWriteFault);
  // Blocking comes back on after the open, so the write waits for a slow reader instead of
  // returning a short count.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ssize_t n = write(fd, from.data(), from.size());
  close(fd);
  if (n < 0) return DosFail(DosError::kWriteFault);
  return static_cast<uint16_t>(n);
}

}  // namespace

DosResult<DosHandle> DosCreate(Machine& m, std::string_view path, uint8_t attributes) {
  auto r = Resolve(m, path);
  if (!r) return DosFail(r.error());
  if (r->path.empty()) return DosFail(DosError::kAccessDenied);
  auto file = m.drives[r->drive]->Create(r->path, attributes);
  if (!file) return DosFail(file.error());
  // A created file is always installed with access 2, reading and writing, whatever its
  // attributes.
  return Install(m, std::move(*file), 2, *r);
}

DosResult<DosHandle> DosOpen(Machine& m, std::string_view path, OpenMode mode) {
  // Only the low three bits choose the access: 0 reads, 1 writes, 2 does both, and 3 to 7 are
  // refused.
  uint8_t access = static_cast<uint8_t>(mode) & 0x07;
  if (access > 2) return DosFail(DosError::kInvalidAccess);
  auto r = Resolve(m, path);
  if (!r) return DosFail(r.error());
  if (r->path.empty()) return DosFail(DosError::kFileNotFound);
  // The drive opens the file writable for any access but read-only; on failure the unreadable note
  // is always made, and the refused note only for write access.
  auto file = m.drives[r->drive]->Open(r->path, access != 0);
  if (!file) {
    NoteUnreadable(m, r->drive, r->path, file.error());
    if (access != 0) NoteRefused(m, r->drive, r->path, file.error(), false);
    return DosFail(file.error());
  }
  return Install(m, std::move(*file), access, *r);
}

DosError DosClose(Machine& m, DosHandle h) {
  if (h.value < kFirstFileHandle) return h.value < 5 ? DosError::kNone : DosError::kInvalidHandle;
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosError::kInvalidHandle;
  // The slot is emptied even when Close reports an error, so the handle is freed and the error
  // still reaches the caller.
  DosError e = f->file->Close();
  f->file.reset();
  return e;
}

DosResult<uint16_t> DosRead(Machine& m, DosHandle h, std::span<uint8_t> into) {
  // Handle 0 never reaches the table: a line of at most 127 characters plus CR LF, cut to the
  // buffer; "DIR" gives the 5 bytes "DIR\r\n".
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
  // Mode 1 is write-only; the position moves by the bytes actually read, so a short read at the
  // end of the file leaves it at the end.
  if (f->mode == 1) return DosFail(DosError::kAccessDenied);
  auto n = f->file->Read(f->position, into);
  if (!n) return DosFail(n.error());
  f->position += *n;
  return static_cast<uint16_t>(*n);
}

DosResult<uint16_t> DosWrite(Machine& m, DosHandle h, std::span<const uint8_t> from) {
  // Console handles always report the whole count as written; handles for aux and stdin drop the
  // data and report it written too.
  if (h.value == kStdOut.value || h.value == kStdErr.value) {
    DosConsoleWrite(m, std::string_view(reinterpret_cast<const char*>(from.data()), from.size()));
    return static_cast<uint16_t>(from.size());
  }
  if (h.value == kStdPrn.value) return PrinterWrite(m, from);
  if (h.value == kStdAux.value || h.value == kStdIn.value)
    return static_cast<uint16_t>(from.size());
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosFail(DosError::kInvalidHandle);
  if (f->mode == 0) return DosFail(DosError::kAccessDenied);
  // A zero-length write sets the file's length to the current position, cutting or extending it.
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
  // Worked in 64 bits so that a negative result is caught: at position 10, offset -20 from the
  // current position gives -10 and a seek error; offset 50 from the end of a 100-byte file gives
  // 150, past the end.
  int64_t base = origin == SeekOrigin::kStart     ? 0
                 : origin == SeekOrigin::kCurrent ? int64_t{f->position}
                                                  : int64_t{f->file->Length()};
  int64_t target = base + offset;
  if (target < 0) return DosFail(DosError::kSeekError);
  f->position = static_cast<uint32_t>(std::min<int64_t>(target, 0xFFFFFFFF));
  return f->position;
}

DosError DosRewriteFile(Machine& m, DosHandle h, std::span<const uint8_t> start, uint32_t length) {
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosError::kInvalidHandle;
  if (f->mode == 0) return DosError::kAccessDenied;
  DosError e = f->file->Rewrite(start, length);
  // On success the position moves to `length`; NoteRefused gets the result either way, with true
  // marking that the folder changes too.
  if (e == DosError::kNone) f->position = length;
  // The new contents are written beside the old and take its name: the folder changes too.
  NoteRefused(m, f->drive, f->path, e, true);
  return e;
}

DosError DosDelete(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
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
  // Both paths are resolved before the drives are compared, so an unresolvable name fails with its
  // own error first.
  if (a->drive != b->drive) return DosError::kInvalidDrive;  // "not same device"
  if (a->path.empty() || b->path.empty()) return DosError::kAccessDenied;
  DosError e = m.drives[a->drive]->Rename(a->path, b->path);
  NoteRefused(m, a->drive, a->path, e, true);
  return e;
}

DosResult<uint8_t> DosGetAttributes(Machine& m, std::string_view path) {
  auto r = Resolve(m, path);
  if (!r) return DosFail(r.error());
  auto e = Lookup(m, *r);
  if (!e) return DosFail(e.error());
  return e->attributes;
}

DosError DosSetAttributes(Machine& m, std::string_view path, uint8_t attributes) {
  auto r = Resolve(m, path);
  if (!r) return r.error();
  // Volume and directory bits can never be set; the entry must exist before the drive is asked.
  if (attributes & (kAttrVolume | kAttrDirectory)) return DosError::kAccessDenied;
  auto e = Lookup(m, *r);
  if (!e) return e.error();
  DosError set = m.drives[r->drive]->SetAttributes(r->path, attributes);
  NoteRefused(m, r->drive, r->path, set, false);
  return set;
}

DosResult<DosFileTime> DosGetFileTime(Machine& m, DosHandle h) {
  FileHandle* f = HandleOf(m, h);
  if (f == nullptr) return DosFail(DosError::kInvalidHandle);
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
  // Device handles are skipped; a failed close still frees its slot but is not counted.
  for (uint16_t h = kFirstFileHandle; h < m.handles.size(); ++h) {
    if (m.handles[h].file && DosClose(m, DosHandle{h}) == DosError::kNone) ++closed;
  }
  return closed;
}
