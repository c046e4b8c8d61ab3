#include "platform/folder/host_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "platform/dos_stamp.h"
#include "platform/folder/short_names.h"

namespace folder {

// Reads a folder from the host: its entries, their DOS names and attributes.
DosResult<std::shared_ptr<Listed>> ReadHostFolder(const Root& root, Attributes& stored_bits,
                                                  const std::string& rel) {
  // A folder that is there but cannot be read is a read fault, not a missing path.
  auto failed = [](int e) {
    bool missing = e == ENOENT || e == ENOTDIR || e == EXDEV || e == ELOOP;
    return DosFail(missing ? DosError::kPathNotFound : DosError::kReadFault);
  };
  int fd = root.Open(rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return failed(errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    close(fd);
    return failed(e);
  }
  struct Raw {
    std::string host;
    unsigned char type;
    struct stat st;
    int link_fd;
    bool keep;
    std::optional<uint8_t> stored;  // user.DOSATTRIB, when the entry has one
  };
  std::vector<Raw> raws;
  while (true) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) break;
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    raws.push_back(Raw{std::move(name), d->d_type, {}, -1, false, std::nullopt});
  }
  if (errno != 0) {
    int e = errno;
    closedir(dir);
    return failed(e);
  }
  // Two system calls an entry: the read-ahead thread does most of this while the walk
  // examines the files of the folder before.
  for (size_t i = 0; i < raws.size(); ++i) {
    Raw& raw = raws[i];
    if (raw.type == DT_LNK || raw.type == DT_UNKNOWN) {
      raw.link_fd = root.Open(Child(rel, raw.host), O_PATH);
      if (raw.link_fd < 0 || fstat(raw.link_fd, &raw.st) != 0) continue;  // leads outside
    } else if (fstatat(fd, raw.host.c_str(), &raw.st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (!S_ISREG(raw.st.st_mode) && !S_ISDIR(raw.st.st_mode)) continue;
    // A file DOS cannot describe (4 GiB or more) is not listed, as sockets are not.
    if (S_ISREG(raw.st.st_mode) && raw.st.st_size > off_t{UINT32_MAX}) continue;
    raw.keep = true;
    raw.stored = stored_bits.Read(Child(rel, raw.host), fd, raw.host, raw.link_fd);
  }
  std::erase_if(raws, [](Raw& raw) {
    if (raw.keep) return false;
    if (raw.link_fd >= 0) close(raw.link_fd);
    return true;
  });
  std::sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) { return a.host < b.host; });

  std::vector<std::string> hosts(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) hosts[i] = raws[i].host;
  std::vector<std::string> names = folder::ShortNames(hosts);

  auto listed = std::make_shared<Listed>();
  for (size_t i = 0; i < raws.size(); ++i) {
    const Raw& raw = raws[i];
    HostEntry e;
    e.host = raw.host;
    e.dos.name = names[i];
    bool directory = S_ISDIR(raw.st.st_mode);
    const auto& stored = raw.stored;
    uint8_t attributes = stored ? (*stored & kXattrBits) : (directory ? 0 : kAttrArchive);
    if (directory)
      attributes |= kAttrDirectory;
    else if (!(raw.st.st_mode & S_IWUSR))
      attributes |= kAttrReadOnly;
    if (raw.host[0] == '.') attributes |= kAttrHidden;
    e.dos.attributes = attributes;
    e.dos.size = directory ? 0 : static_cast<uint32_t>(std::min<off_t>(raw.st.st_size, UINT32_MAX));
    ToDosStamp(raw.st.st_mtime, e.dos.time, e.dos.date);
    e.link = raw.link_fd >= 0;
    if (raw.link_fd >= 0) close(raw.link_fd);
    listed->entries.push_back(std::move(e));
  }
  std::sort(listed->entries.begin(), listed->entries.end(),
            [](const HostEntry& a, const HostEntry& b) { return a.dos.name < b.dos.name; });
  if (!rel.empty()) {
    struct stat st {};
    fstat(fd, &st);
    DirEntry dot{".", kAttrDirectory, 0, 0, 0};
    ToDosStamp(st.st_mtime, dot.time, dot.date);
    listed->dos.push_back(dot);
    dot.name = "..";
    listed->dos.push_back(dot);
  }
  closedir(dir);
  for (const auto& e : listed->entries) listed->dos.push_back(e.dos);
  return listed;
}

}  // namespace folder
