// A host folder as a DOS drive. Every host access goes through openat2 with RESOLVE_BENEATH
// from the folder's own descriptor, so no DOS path or host link leads out of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>

#include "platform/drive.h"
#include "platform/folder/attributes.h"
#include "platform/folder/file_locks.h"
#include "platform/folder/host_file.h"
#include "platform/folder/host_listing.h"
#include "platform/folder/host_root.h"
#include "platform/folder/listing_cache.h"
#include "platform/folder/read_ahead.h"
#include "platform/host_process.h"

namespace {

using namespace folder;

constexpr uint8_t kSettableBits = kAttrReadOnly | kXattrBits;

class FolderDrive final : public Drive, private FileHost, private FolderSource {
 public:
  FolderDrive(int root_fd, bool write_protected)
      : root_(root_fd), write_protected_(write_protected) {}
  ~FolderDrive() override {
    read_ahead_.Stop();
    attributes_.Flush();
    Invalidate();
  }

  DosError Ready() override { return DosError::kNone; }
  bool WriteProtected() override { return write_protected_; }

  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath& directory) override {
    auto rel = HostDirectory(directory);
    if (!rel) return DosFail(rel.error());
    auto listing = ListFolder(*rel);
    if (!listing) return DosFail(listing.error());
    return std::shared_ptr<const std::vector<DirEntry>>((*listing), &(*listing)->dos);
  }

  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& path, bool for_writing) override {
    auto found = Find(path);
    if (!found) return DosFail(found.error());
    if (found->dos.attributes & kAttrDirectory) return DosFail(DosError::kAccessDenied);
    if (for_writing && (found->dos.attributes & kAttrReadOnly))
      return DosFail(DosError::kAccessDenied);
    bool locking = for_writing && !write_protected_;
    // With no file of this run locked, the lock cannot meet one of our own: it is taken
    // first. Else the descriptor's stat tells whether a handle of ours holds the file already.
    bool keyed = locking && !locks_.None();
    struct stat seen {};
    int fd = keyed ? OpenEntry(*found, O_RDWR, &seen)
                   : OpenEntryAsListed(*found, (locking ? O_RDWR : O_RDONLY) | O_NONBLOCK);
    if (fd < 0) return DosFail(FromErrno(errno));
    LockId lock = 0;
    bool waited = false;
    auto reopen = [&] { return OpenEntry(*found, O_RDWR); };
    if (locking &&
        (fd = locks_.Lock(fd, found->rel(), reopen, lock, waited, keyed ? &seen : nullptr)) < 0)
      return DosFail(errno == ENOENT ? DosError::kFileNotFound : DosError::kAccessDenied);
    auto file = std::make_unique<HostFile>(
        static_cast<FileHost*>(this), fd, write_protected_, found->dos.name, std::move(found->dir),
        found->link ? std::string() : found->host, found->dos.size);
    if (locking) file->HoldLock(lock);
    // The first read (after the lock: what a run waited for is read as that run left it)
    // refuses what is no regular file any more, as a stat would.
    if (!file->ReadAtOpen(found->dos.size, cache_.generation()))
      return DosFail(DosError::kFileNotFound);
    return std::unique_ptr<OpenFile>(std::move(file));
  }

  DosResult<std::unique_ptr<OpenFile>> Create(const DosPath& path, uint8_t attributes) override {
    if (write_protected_) return DosFail(DosError::kWriteProtected);
    FlushAttributes();
    auto parent = HostDirectory(DosPath(path.begin(), path.end() - 1));
    if (!parent) return DosFail(DosError::kPathNotFound);
    auto found = Find(path);
    std::string rel;
    int fd;
    if (found) {
      if (found->dos.attributes & (kAttrDirectory | kAttrReadOnly))
        return DosFail(DosError::kAccessDenied);
      rel = found->rel();
      fd = OnlyRegular(root_.Open(rel, O_RDWR | O_NONBLOCK));
      struct stat st {};
      if (fd >= 0 && !found->link && fstat(fd, &st) == 0 && st.st_nlink > 1) {
        // Other names keep their file: the new one is a file of its own.
        int dir = OpenFolder(ParentOf(rel));
        int fresh = dir < 0 ? -1 : WriteReplacement(dir, fd, BaseOf(rel), {}, 0);
        if (dir >= 0) close(dir);
        close(fd);
        fd = fresh;
      } else if (fd >= 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        fd = -1;
      }
    } else {
      rel = Child(*parent, path.back());
      fd = root_.Open(rel, O_RDWR | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0) return DosFail(FromErrno(errno, DosError::kPathNotFound));
    Invalidate(ParentOf(rel));
    uint8_t bits = (attributes & kXattrBits) | kAttrArchive;
    if (bits != kAttrArchive || (found && found->dos.attributes != kAttrArchive))
      attributes_.Write(rel, bits, false, -1, fd);
    if (attributes & kAttrReadOnly) fchmod(fd, 0444 & ~CurrentUmask());
    auto file = std::make_unique<HostFile>(static_cast<FileHost*>(this), fd, false, path.back(),
                                           ParentOf(rel),
                                           found && found->link ? std::string() : BaseOf(rel), 0);
    file->KnowLength(0, cache_.generation());
    return std::unique_ptr<OpenFile>(std::move(file));
  }

  DosError Delete(const DosPath& path) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto found = Find(path);
    if (!found) return found.error();
    if (found->dos.attributes & (kAttrDirectory | kAttrReadOnly)) return DosError::kAccessDenied;
    return Unlink(found->rel(), 0);
  }

  DosError MakeDirectory(const DosPath& path) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto parent = HostDirectory(DosPath(path.begin(), path.end() - 1));
    if (!parent) return DosError::kPathNotFound;
    if (Find(path)) return DosError::kAccessDenied;
    int dirfd = root_.Open(*parent, O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return FromErrno(errno, DosError::kPathNotFound);
    int r = mkdirat(dirfd, path.back().c_str(), 0777);
    int e = errno;
    close(dirfd);
    Invalidate(*parent);
    return r == 0 ? DosError::kNone : FromErrno(e, DosError::kPathNotFound);
  }

  DosError RemoveDirectory(const DosPath& path) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto found = Find(path);
    if (!found) return DosError::kPathNotFound;
    if (!(found->dos.attributes & kAttrDirectory)) return DosError::kPathNotFound;
    return Unlink(found->rel(), AT_REMOVEDIR);
  }

  DosError Rename(const DosPath& from, const DosPath& to) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto found = Find(from);
    if (!found) return found.error();
    if (Find(to)) return DosError::kAccessDenied;
    auto parent = HostDirectory(DosPath(to.begin(), to.end() - 1));
    if (!parent) return DosError::kPathNotFound;
    int a = root_.Open(found->dir, O_RDONLY | O_DIRECTORY);
    int b = root_.Open(*parent, O_RDONLY | O_DIRECTORY);
    int r = -1, e = EBADF;
    if (a >= 0 && b >= 0) {
      r = renameat(a, found->host.c_str(), b, to.back().c_str());
      e = errno;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (r == 0) attributes_.Renamed(found->rel(), Child(*parent, to.back()));
    Invalidate();
    return r == 0 ? DosError::kNone : FromErrno(e);
  }

  DosError SetAttributes(const DosPath& path, uint8_t attributes) override {
    if (write_protected_) return DosError::kWriteProtected;
    auto found = Find(path);
    if (!found) return found.error();
    bool directory = found->dos.attributes & kAttrDirectory;
    // Attributes set to what they are change nothing on the host (a walk that sets each
    // file's attributes and puts them back writes nothing).
    if (found->dos.attributes == ((attributes & kSettableBits) | (directory ? kAttrDirectory : 0)))
      return DosError::kNone;
    // The extended attribute needs write permission on the host: it is written while the
    // file is still writable (before read-only is set, after it is cleared).
    bool read_only = !directory && (attributes & kAttrReadOnly);
    uint8_t listed = attributes & kXattrBits;
    if (directory) listed |= kAttrDirectory;
    if (read_only) listed |= kAttrReadOnly;
    if (found->host[0] == '.') listed |= kAttrHidden;
    // Attributes that DOS already sees need nothing written (a program that sets a file's
    // attributes for its work and back again leaves the host alone).
    if (listed == found->dos.attributes) return DosError::kNone;
    const std::string rel = found->rel();
    if (attributes_.HoldsOtherThan(rel)) attributes_.Flush();
    // From the folder's descriptor there is one name to look up instead of the whole path;
    // a link is reached through a descriptor of its own, opened beneath the drive. Either
    // fails when the folder or link now leads outside: nothing there is read or changed.
    int dir_fd = -1, entry_fd = -1;
    if (found->link)
      entry_fd = root_.Open(rel, O_PATH);
    else
      dir_fd = root_.FolderFd(found->dir);
    if (dir_fd < 0 && entry_fd < 0) return FromErrno(errno);
    bool was_read_only = found->dos.attributes & kAttrReadOnly;
    if (!directory && !found->link && !read_only && !was_read_only &&
        attributes_.Defer(rel, found->dir, found->host, dir_fd, found->dos.attributes & kXattrBits,
                          attributes & kXattrBits)) {
      UpdateListedAttributes(*found, listed);
      return DosError::kNone;
    }
    attributes_.DropHeldBack();  // of this file, if any: written now with the rest
    if (read_only) attributes_.Write(rel, attributes & kXattrBits, directory, dir_fd, entry_fd);
    // A file that is writable and stays so keeps its host permissions as they are.
    if (!directory && (read_only || was_read_only)) {
      // A descriptor opened beneath the drive: the change never follows a swapped folder.
      int fd = root_.Open(rel, O_PATH);
      if (fd < 0) {
        int e = errno;
        if (entry_fd >= 0) close(entry_fd);
        return FromErrno(e);
      }
      struct stat st {};
      fstat(fd, &st);
      mode_t mode = st.st_mode & 07777;
      if (read_only)
        mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
      else if (!(mode & S_IWUSR))
        mode |= S_IWUSR | ((S_IWGRP | S_IWOTH) & ~CurrentUmask());
      int changed = chmod(ProcPath(fd).c_str(), mode);
      int e = errno;
      close(fd);
      if (changed != 0) {
        if (entry_fd >= 0) close(entry_fd);
        Invalidate(found->dir);
        return FromErrno(e);
      }
    }
    if (!read_only) attributes_.Write(rel, attributes & kXattrBits, directory, dir_fd, entry_fd);
    if (entry_fd >= 0) close(entry_fd);
    UpdateListedAttributes(*found, listed);
    return DosError::kNone;
  }

  std::string HostRefusal(const DosPath& path, bool with_folder) override {
    if (write_protected_) return {};
    auto found = Find(path);
    // A directory is never opened or written as a file: DOS refuses that itself.
    if (!found || (found->dos.attributes & kAttrDirectory)) return {};
    int fd = root_.Open(found->rel(), O_PATH);
    if (fd < 0) return {};
    struct stat st {};
    fstat(fd, &st);
    int refused = WriteRefusal(fd);
    close(fd);
    // The owner's write permission of a file is its DOS read-only attribute: DOS's own rule.
    bool dos_read_only = st.st_uid == geteuid() && !(st.st_mode & S_IWUSR);
    if (refused != 0 && !(refused == EACCES && dos_read_only)) return ErrnoText(refused);
    if (!with_folder) return {};
    int dir = root_.Open(found->dir, O_PATH | O_DIRECTORY);
    if (dir < 0) return {};
    refused = WriteRefusal(dir);
    close(dir);
    return refused != 0 ? ErrnoText(refused) + " (its folder)" : std::string();
  }

  // The listing is sorted by DOS name, whose letters are all upper case: a binary search.
  DosResult<DirEntry> Entry(const DosPath& path) override {
    std::string name = path.back();
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c -= 0x20;
    auto place = Locate(path, name);
    if (!place)
      return DosFail(place.error() == DosError::kFileNotFound ? DosError::kPathNotFound
                                                              : place.error());
    if (place->entry == nullptr) return DosFail(DosError::kFileNotFound);
    return place->entry->dos;
  }

  // Writes a held-back attribute change to the host.
  void FlushAttributes() override { attributes_.Flush(); }

  // A write changes one file's size and time stamp: its entry in the cached listing is
  // brought up to date from the open file, instead of the whole folder being read again.
  void FileChanged(const std::string& folder, const std::string& dos_name, int fd,
                   const struct stat* st) override {
    struct stat now {};
    if (st == nullptr && fstat(fd, &now) == 0) st = &now;
    cache_.SetFile(folder, dos_name, st);
    read_ahead_.Changed(folder);
  }

  // Listings that a change may have made stale: one folder's, or (for folders that move or go)
  // all of them.
  void Invalidate(const std::string& folder) override {
    cache_.Forget(folder);
    read_ahead_.Changed(folder);
  }
  void Invalidate() {
    read_ahead_.ChangedAll();
    cache_.ForgetAll();
    root_.ForgetFolders();
  }
  uint64_t generation() override { return cache_.generation(); }
  LockId Relocked(LockId lock, const FileKey& key) override { return locks_.Relocked(lock, key); }
  void Unlocked(LockId lock) override { locks_.Unlocked(lock); }
  int OpenFolder(const std::string& rel) override { return root_.OpenFolder(rel); }

  // What the read-ahead reads, and asks of the listings the walk used.
  DosResult<Listing> Read(const std::string& rel) override { return ReadListing(rel); }
  bool Kept(const std::string& rel) override { return cache_.Holds(rel); }
  size_t KeptFolders() override { return cache_.Folders(); }
  Listing KeptListing(const std::string& rel) override { return cache_.Find(rel); }
  std::vector<std::pair<std::string, Listing>> AllKept() override { return cache_.All(); }

 private:
  // An entry as a lookup found it: its host folder and name, its DOS entry then, and the
  // listing it is in (held, so the entry stays where it is).
  struct Found {
    std::string dir;
    std::string host;
    DirEntry dos;
    bool link = false;
    Listing listing;
    const HostEntry* entry = nullptr;
    std::string rel() const { return Child(dir, host); }
  };

  // An attribute change alters one entry of its folder: the cached listing gets the new
  // attributes instead of being read again from the host (which costs two system calls an
  // entry, for every file of a folder whose files all have their attributes changed).
  void UpdateListedAttributes(const Found& found, uint8_t attributes) {
    cache_.SetAttributes(found.dir, *found.listing, *found.entry, attributes);
    read_ahead_.Changed(found.dir);
  }

  DosError Unlink(const std::string& rel, int flags) {
    int dirfd = root_.Open(ParentOf(rel), O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return FromErrno(errno);
    int r = unlinkat(dirfd, BaseOf(rel).c_str(), flags);
    int e = errno;
    close(dirfd);
    if (flags & AT_REMOVEDIR)
      Invalidate();
    else
      Invalidate(ParentOf(rel));
    if (r == 0) attributes_.Removed(rel);
    return r == 0 ? DosError::kNone : FromErrno(e);
  }

  DosResult<Listing> ListFolder(const std::string& rel) {
    // A walk asks for the same folder again and again: the last one is at hand.
    if (const auto* last = cache_.Last(rel)) return *last;
    std::shared_ptr<Listed> listed = cache_.Find(rel);
    if (!listed) {
      // A folder being read ahead is waited for, never read twice.
      listed = read_ahead_.Take(rel);
      if (!listed) {
        auto read = ReadListing(rel);
        if (!read) return read;
        listed = *read;
        if (auto ahead = read_ahead_.Take(rel))
          listed = ahead;  // (a reader kept its own meanwhile)
      }
      cache_.Keep(rel, listed, read_ahead_.Folders());
    }
    cache_.SetLast(rel, listed);
    read_ahead_.Follow(rel, *listed);
    return listed;
  }

  DosResult<Listing> ReadListing(const std::string& rel) {
    return ReadHostFolder(root_, attributes_, rel);
  }

  // The host directory of a DOS directory path: remembered by the cache, good until the next
  // lookup; and a copy of it.
  DosResult<const std::string*> RememberedHostDirectory(std::span<const std::string> directory) {
    return cache_.HostFolder(directory, [this](const std::string& rel) { return ListFolder(rel); });
  }
  DosResult<std::string> HostDirectory(std::span<const std::string> directory) {
    auto dir = RememberedHostDirectory(directory);
    if (!dir) return DosFail(dir.error());
    return **dir;
  }

  // A file of a folder opened from the folder's own descriptor: one name to look up, and
  // O_NOFOLLOW keeps it to the entry the listing saw. Links go the long way, from the root.
  int OpenEntry(const Found& found, int flags, struct stat* seen = nullptr) {
    return OnlyRegular(OpenEntryAsListed(found, flags | O_NONBLOCK), seen);
  }
  int OpenEntryAsListed(const Found& found, int flags) {
    if (found.link) return root_.Open(found.rel(), flags);
    int dir_fd = root_.FolderFd(found.dir);
    if (dir_fd < 0) return -1;
    return openat(dir_fd, found.host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }

  // The host folder of a path's folder, its listing, and the entry named `name` in it (null
  // when there is none); or why the folder could not be listed.
  // `dir` is the cache's, good until the next lookup.
  struct Place {
    const std::string* dir;
    Listing listing;
    const HostEntry* entry;
  };
  DosResult<Place> Locate(const DosPath& path, const std::string& name) {
    auto dir = RememberedHostDirectory(std::span(path).first(path.size() - 1));
    if (!dir) return DosFail(dir.error());
    auto listing = ListFolder(**dir);
    if (!listing) return DosFail(listing.error());
    const HostEntry* e = LookupInListing(*listing, name);
    return Place{*dir, std::move(*listing), e};
  }

  // A walk asks for one entry several times in a row (its attributes looked up and set, the
  // file opened, its attributes set back): the entry found last is at hand while its listing
  // is the one asked. Names and places in a listing never change; a patch changes the entry
  // in place, a new listing is another object.
  const HostEntry* LookupInListing(const Listing& listing, const std::string& name) {
    if (name != looked_up_name_ || looked_up_listing_.lock() != listing) {
      looked_up_ = Lookup(*listing, name);
      looked_up_name_ = name;
      looked_up_listing_ = listing;
    }
    return looked_up_;
  }

  DosResult<Found> Find(const DosPath& path) {
    if (path.empty()) return DosFail(DosError::kFileNotFound);
    auto place = Locate(path, path.back());
    if (!place) return DosFail(DosError::kPathNotFound);
    const HostEntry* e = place->entry;
    if (e == nullptr) return DosFail(DosError::kFileNotFound);
    return Found{*place->dir, e->host, e->dos, e->link, std::move(place->listing), e};
  }

  Root root_;
  // LookupInListing's. Weak: a listing is kept no longer for it (the cache lets go of the
  // listings nobody else holds), and one gone is never taken for a new one at its address.
  std::weak_ptr<Listed> looked_up_listing_;
  std::string looked_up_name_;
  const HostEntry* looked_up_ = nullptr;
  Attributes attributes_{root_};
  ListingCache cache_;
  FileLocks locks_;
  bool write_protected_;
  ReadAhead read_ahead_{*this};  // last: its readers stop first
};

}  // namespace

std::unique_ptr<Drive> MakeDirectoryDrive(const std::string& host_path, bool write_protected) {
  char* real = realpath(host_path.c_str(), nullptr);
  if (real == nullptr) return MakeEmptyDrive();
  int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  free(real);
  if (fd < 0) return MakeEmptyDrive();
  return std::make_unique<FolderDrive>(fd, write_protected);
}
