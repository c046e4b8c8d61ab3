/*
 * Fills a Machine from environment variables in a fixed order: the memory file, then the drives,
 * then the start directory, then COMSPEC, printer, speaker and codepage. The start directory comes
 * after the drives because it needs them mounted, and its default needs the host roots that
 * ParseDrives records. Each step returns a HostError line at the first malformed setting, and
 * SetUpMachineFromEnvironment stops there, leaving whatever earlier steps already set in the
 * machine. DOS_MEMORY, DOS_START, DOS_SPEAKER and DOS_CODEPAGE are ignored when unset or empty; an
 * unset DOS_DRIVES means "C=.".
 */
#include "platform/host_setup.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/dos.h"
#include "platform/host_process.h"
#include "platform/run_lock.h"

namespace {

HostError MapMemoryFile(Machine& m, const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return HostError("DOS_MEMORY: cannot open " + ShownValue(path) + ": " + strerror(errno));
  // Two runs drawing into one memory would mix their screens: one run at a time, the other
  // waits (the lock goes with the descriptor, kept open for the run).
  WaitForRunLock(fd, path, true);
  struct stat st {};
  fstat(fd, &st);
  // A zero-length file is new: it is sized to kMemorySize and initialised once mapped. Any other
  // file must already hold at least kMemorySize bytes, and its contents are kept.
  bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, kMemorySize) != 0) {
    close(fd);
    return HostError("DOS_MEMORY: cannot size " + ShownValue(path) + ": " + strerror(errno));
  }
  if (!fresh && st.st_size < static_cast<off_t>(kMemorySize)) {
    close(fd);
    return HostError("DOS_MEMORY: " + ShownValue(path) + " is smaller than 1 MiB");
  }
  void* p = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd);
    return HostError("DOS_MEMORY: cannot map " + ShownValue(path) + ": " + strerror(e));
  }
  // On success the descriptor stays open in m.memory_fd, which keeps the run lock, and the shared
  // mapping replaces the machine's private memory.
  m.mapped = p;
  m.memory_fd = fd;
  m.memory = static_cast<uint8_t*>(p);
  m.private_memory.reset();
  if (fresh) InitFreshMemory(m);
  return std::nullopt;
}

// DOS_DRIVES: "L=PATH;L=ro:PATH". The host roots of folder drives go to `roots`.
HostError ParseDrives(Machine& m, const std::string& value, std::array<std::string, 26>& roots) {
  std::array<bool, 26> seen{};
  size_t start = 0;
  // Entries are split at ';', and empty ones (from ";;" or a trailing ';') are skipped. Example:
  // "C=.;D=ro:a.img" yields "C=." and then "D=ro:a.img"; start is then past the end and the loop
  // stops.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) {
      if (end == value.size()) break;
      continue;
    }
    // Clearing bit 5 upper-cases a letter ('c' -> 'C'). The size check also demands at least one
    // byte after '='.
    char letter = entry[0] & ~0x20;
    if (entry.size() < 3 || entry[1] != '=' || letter < 'A' || letter > 'Z')
      return HostError("DOS_DRIVES: malformed entry '" + ShownValue(entry) + "' (expected L=PATH)");
    if (seen[letter - 'A'])
      return HostError(std::string("DOS_DRIVES: drive ") + letter + " given twice");
    seen[letter - 'A'] = true;
    std::string path = entry.substr(2);
    // An "ro:" prefix makes the drive write-protected and is cut off; "ro:" alone leaves an empty
    // path, which is refused below.
    bool write_protected = path.rfind("ro:", 0) == 0;
    if (write_protected) path = path.substr(3);
    if (path.empty())
      return HostError("DOS_DRIVES: empty path for drive " + std::string(1, letter));
    struct stat st {};
    std::unique_ptr<Drive> drive;
    // A missing path still mounts the letter, as an empty drive; the warning is printed only when
    // the parent folder exists.
    if (stat(path.c_str(), &st) != 0) {
      // No disk in the drive; a missing file in a folder that is there is likely a typo.
      std::error_code ec;
      auto folder = std::filesystem::absolute(path, ec).parent_path();
      if (!ec && std::filesystem::is_directory(folder, ec))
        fprintf(stderr, "DOS_DRIVES: %s does not exist; drive %c: has no disk\n",
                ShownValue(path).c_str(), letter);
      drive = MakeEmptyDrive();
    } else if (S_ISDIR(st.st_mode)) {
      drive = MakeDirectoryDrive(path, write_protected);
      std::error_code ec;
      // Only folder drives get a root. If canonical fails, the root is empty and
      // StartFromWorkingDirectory skips the drive.
      roots[letter - 'A'] = std::filesystem::canonical(path, ec).string();
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      drive = MakeImageDrive(path, write_protected);
      // An image that holds no volume is still mounted, with a warning.
      if (drive->Ready() != DosError::kNone)
        fprintf(stderr, "DOS_DRIVES: %s holds no FAT12/FAT16 volume; drive %c: has no disk\n",
                ShownValue(path).c_str(), letter);
    } else {
      return HostError("DOS_DRIVES: " + ShownValue(path) + " is neither a folder nor a disk image");
    }
    MountDrive(m, letter, std::move(drive));
    // The source is recorded without its "ro:" prefix.
    m.drive_sources[letter - 'A'] = path;
  }
  return std::nullopt;
}

// The host working directory as a DOS directory of a folder drive, when it lies inside one.
bool StartFromWorkingDirectory(Machine& m, const std::array<std::string, 26>& roots) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return false;
  for (int d = 0; d < 26; ++d) {
    if (roots[d].empty()) continue;
    // Drives are tried from A, and the first root that holds the working directory wins. A
    // relative path starting with ".." lies outside the root. Example: root /work/dos and working
    // directory /work/dos/GAMES give "C:\GAMES\" for drive C.
    auto rel = std::filesystem::relative(cwd, roots[d], ec);
    if (ec || rel.empty() || *rel.begin() == "..") continue;
    m.current_drive = d;
    std::string path(1, char('A' + d));
    path += ":\\";
    if (rel != ".") {
      for (auto& part : rel) path += part.string() + "\\";
    }
    // Host names may differ from their DOS names; the change of directory looks them up.
    if (DosChangeDirectory(m, path) != DosError::kNone) m.current_directory[d].clear();
    return true;
  }
  return false;
}

HostError ParseStart(Machine& m, const std::string& value) {
  // value[0] is read only when present; "c:" passes as drive C.
  char letter = value.empty() ? 0 : value[0] & ~0x20;
  if (value.size() < 2 || value[1] != ':' || letter < 'A' || letter > 'Z')
    return HostError("DOS_START: '" + ShownValue(value) + "' is not of the form L:\\PATH");
  int d = letter - 'A';
  if (!m.drives[d])
    return HostError("DOS_START: drive " + std::string(1, letter) + ": is not in DOS_DRIVES");
  m.current_drive = d;
  std::string path = value;
  // A bare "C:" means the root.
  if (path.size() == 2) path += "\\";
  // A drive with no disk accepts any path without a change of directory.
  if (m.drives[d]->Ready() == DosError::kNone && DosChangeDirectory(m, path) != DosError::kNone)
    return HostError("DOS_START: no directory " + ShownValue(value));
  return std::nullopt;
}

}  // namespace

HostError SetUpMachineFromEnvironment(Machine& m, int default_codepage) {
  const char* memory = getenv("DOS_MEMORY");
  if (memory != nullptr && *memory != '\0')
    if (HostError e = MapMemoryFile(m, memory)) return e;

  const char* drives = getenv("DOS_DRIVES");
  // DOS_DRIVES set to an empty string mounts nothing and fails below, unlike an unset one, which
  // mounts the working directory as C:.
  std::string drive_list = drives != nullptr ? drives : "C=.";
  std::array<std::string, 26> roots;  // to place the start directory
  if (HostError e = ParseDrives(m, drive_list, roots)) return e;
  bool any = false;
  for (auto& d : m.drives) any = any || d != nullptr;
  if (!any) return HostError("DOS_DRIVES: no drive given");

  const char* start = getenv("DOS_START");
  if (start != nullptr && *start != '\0') {
    if (HostError e = ParseStart(m, start)) return e;
  } else if (!StartFromWorkingDirectory(m, roots)) {
    // Without a start directory, C is used when mounted, or else the lowest mounted letter. The
    // loop ends because `any` proved that at least one drive is mounted.
    m.current_drive = m.drives[2] ? 2 : 0;
    while (!m.drives[m.current_drive]) ++m.current_drive;
  }

  // COMSPEC as DOS keeps it: unset on the host means the toolkit's interpreter.
  if (const char* comspec = getenv("COMSPEC")) m.comspec = std::string(comspec).substr(0, 127);

  const char* printer = getenv("DOS_PRINTER");
  // An empty DOS_PRINTER is stored as given, unlike the settings that follow.
  if (printer != nullptr) m.printer_path = printer;

  const char* speaker = getenv("DOS_SPEAKER");
  if (speaker != nullptr && *speaker != '\0') {
    std::string s = speaker;
    if (s == "off") {
      m.speaker.output = Speaker::Output::kOff;
    } else if (s.rfind("wav:", 0) == 0 && s.size() > 4) {
      m.speaker.output = Speaker::Output::kWav;
      m.speaker.wav_path = s.substr(4);
    } else {
      return HostError("DOS_SPEAKER: '" + ShownValue(s) + "' is neither off nor wav:FILE");
    }
  }

  m.console.codepage = default_codepage;
  const char* codepage = getenv("DOS_CODEPAGE");
  if (codepage != nullptr && *codepage != '\0') {
    // Set as soon as the variable is given, even before its value is checked.
    m.codepage_set = true;
    std::string c = codepage;
    if (c == "437")
      m.console.codepage = 437;
    else if (c == "866")
      m.console.codepage = 866;
    else
      return HostError("DOS_CODEPAGE: '" + ShownValue(c) + "' is neither 437 nor 866");
  }
  return std::nullopt;
}
