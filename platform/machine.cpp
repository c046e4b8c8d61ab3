#include "platform/machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/bda.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/ports.h"

namespace {

constexpr uint32_t kTicksAddress = kBda * 16 + kBdaTicks;
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint16_t kRomHandlers = 0xFF00;  // F000:FF00, one IRET per vector

void RefreshTicks(Machine& m, uint32_t linear) {
  if (linear + 1 >= kTicksAddress && linear < kTicksAddress + 4) {
    uint32_t ticks = MachineTicks(m);
    std::memcpy(m.memory + kTicksAddress, &ticks, 4);
  }
}

}  // namespace

Machine::Machine() : private_memory(kMemorySize) {
  memory = private_memory.data();
  InitFreshMemory(*this);
}

Machine::~Machine() {
  if (mapped != nullptr) munmap(mapped, kMemorySize);
}

uint8_t PeekByte(Machine& m, uint16_t segment, uint16_t offset) {
  uint32_t at = Linear(segment, offset);
  RefreshTicks(m, at);
  return m.memory[at];
}

uint16_t PeekWord(Machine& m, uint16_t segment, uint16_t offset) {
  return PeekByte(m, segment, offset) | PeekByte(m, segment, offset + 1) << 8;
}

void PokeByte(Machine& m, uint16_t segment, uint16_t offset, uint8_t value) {
  m.memory[Linear(segment, offset)] = value;
}

void PokeWord(Machine& m, uint16_t segment, uint16_t offset, uint16_t value) {
  PokeByte(m, segment, offset, value & 0xFF);
  PokeByte(m, segment, offset + 1, value >> 8);
}

void InitFreshMemory(Machine& m) {
  std::memset(m.memory, 0, kMemorySize);
  // Every vector points to an IRET of its own in the ROM area.
  for (uint16_t v = 0; v < 256; ++v) {
    PokeWord(m, 0, v * 4, kRomHandlers - 0x100 + v);
    PokeWord(m, 0, v * 4 + 2, kRomSegment);
    PokeByte(m, kRomSegment, kRomHandlers - 0x100 + v, 0xCF);
  }
  PokeWord(m, kBda, kBdaEquipment, 0x0021);   // equipment: colour 80 columns, one floppy? (bit 0)
  PokeWord(m, kBda, kBdaMemorySize, 640);     // memory size in KB
  PokeByte(m, kBda, kBdaMode, 3);             // video mode
  PokeWord(m, kBda, kBdaColumns, 80);         // columns
  PokeWord(m, kBda, kBdaPageSize, 4096);      // page size
  PokeWord(m, kBda, kBdaPageStart, 0);        // page start
  PokeWord(m, kBda, kBdaCursorType, 0x0607);  // cursor shape
  PokeByte(m, kBda, kBdaPage, 0);             // active page
  PokeWord(m, kBda, kBdaCrtcPort, 0x3D4);     // display controller port
  PokeByte(m, kBda, kBdaModeControl, 0x29);   // mode control
  PokeByte(m, kBda, kBdaRows, 24);            // rows - 1
  PokeWord(m, kBda, kBdaCharHeight, 16);      // character height
  PokeWord(m, kBda, kBdaKeyHead, 0x1E);       // keyboard buffer head and tail
  PokeWord(m, kBda, kBdaKeyTail, 0x1E);
  for (uint32_t cell = 0; cell < 80 * 25; ++cell) PokeWord(m, 0xB800, cell * 2, 0x0720);
  // ROM: the BIOS date and the model byte of an AT.
  std::memcpy(m.memory + 0xFFFF5, "01/10/84", 8);
  m.memory[0xFFFFE] = 0xFC;
}

void MountDrive(Machine& m, char letter, std::unique_ptr<Drive> drive) {
  int index = (letter & ~0x20) - 'A';
  m.drives[index] = std::move(drive);
  m.current_directory[index].clear();
}

namespace {

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

bool MapMemoryFile(Machine& m, const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "DOS_MEMORY: cannot open " + path + ": " + strerror(errno));
  struct stat st {};
  fstat(fd, &st);
  bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, kMemorySize) != 0) {
    close(fd);
    return Fail(error, "DOS_MEMORY: cannot size " + path + ": " + strerror(errno));
  }
  if (!fresh && st.st_size < static_cast<off_t>(kMemorySize)) {
    close(fd);
    return Fail(error, "DOS_MEMORY: " + path + " is smaller than 1 MiB");
  }
  void* p = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED)
    return Fail(error, "DOS_MEMORY: cannot map " + path + ": " + strerror(errno));
  m.mapped = p;
  m.memory = static_cast<uint8_t*>(p);
  m.private_memory.clear();
  m.private_memory.shrink_to_fit();
  if (fresh) InitFreshMemory(m);
  return true;
}

// DOS_DRIVES: "L=PATH;L=ro:PATH". The host roots of folder drives go to `roots`.
bool ParseDrives(Machine& m, const std::string& value, std::array<std::string, 26>& roots,
                 std::string& error) {
  std::array<bool, 26> seen{};
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) {
      if (end == value.size()) break;
      continue;
    }
    char letter = entry[0] & ~0x20;
    if (entry.size() < 3 || entry[1] != '=' || letter < 'A' || letter > 'Z')
      return Fail(error, "DOS_DRIVES: malformed entry '" + entry + "' (expected L=PATH)");
    if (seen[letter - 'A'])
      return Fail(error, std::string("DOS_DRIVES: drive ") + letter + " given twice");
    seen[letter - 'A'] = true;
    std::string path = entry.substr(2);
    bool write_protected = path.rfind("ro:", 0) == 0;
    if (write_protected) path = path.substr(3);
    if (path.empty())
      return Fail(error, "DOS_DRIVES: empty path for drive " + std::string(1, letter));
    struct stat st {};
    std::unique_ptr<Drive> drive;
    if (stat(path.c_str(), &st) != 0) {
      // No disk in the drive; a missing file in a folder that is there is likely a typo.
      std::error_code ec;
      auto folder = std::filesystem::absolute(path, ec).parent_path();
      if (!ec && std::filesystem::is_directory(folder, ec))
        fprintf(stderr, "DOS_DRIVES: %s does not exist; drive %c: has no disk\n", path.c_str(),
                letter);
      drive = MakeEmptyDrive();
    } else if (S_ISDIR(st.st_mode)) {
      drive = MakeDirectoryDrive(path, write_protected);
      std::error_code ec;
      roots[letter - 'A'] = std::filesystem::canonical(path, ec).string();
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      drive = MakeImageDrive(path, write_protected);
      if (drive->Ready() != DosError::kNone)
        fprintf(stderr, "DOS_DRIVES: %s holds no FAT12/FAT16 volume; drive %c: has no disk\n",
                path.c_str(), letter);
    } else {
      return Fail(error, "DOS_DRIVES: " + path + " is neither a folder nor a disk image");
    }
    MountDrive(m, letter, std::move(drive));
  }
  return true;
}

// The host working directory as a DOS directory of a folder drive, when it lies inside one.
bool StartFromWorkingDirectory(Machine& m, const std::array<std::string, 26>& roots) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return false;
  for (int d = 0; d < 26; ++d) {
    if (roots[d].empty()) continue;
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

bool ParseStart(Machine& m, const std::string& value, std::string& error) {
  char letter = value.empty() ? 0 : value[0] & ~0x20;
  if (value.size() < 2 || value[1] != ':' || letter < 'A' || letter > 'Z')
    return Fail(error, "DOS_START: '" + value + "' is not of the form L:\\PATH");
  int d = letter - 'A';
  if (!m.drives[d])
    return Fail(error, "DOS_START: drive " + std::string(1, letter) + ": is not in DOS_DRIVES");
  m.current_drive = d;
  std::string path = value;
  if (path.size() == 2) path += "\\";
  if (m.drives[d]->Ready() == DosError::kNone && DosChangeDirectory(m, path) != DosError::kNone)
    return Fail(error, "DOS_START: no directory " + value);
  return true;
}

}  // namespace

bool SetUpMachineFromEnvironment(Machine& m, int default_codepage, std::string& error) {
  const char* memory = getenv("DOS_MEMORY");
  if (memory != nullptr && *memory != '\0' && !MapMemoryFile(m, memory, error)) return false;

  const char* drives = getenv("DOS_DRIVES");
  std::string drive_list = drives != nullptr ? drives : "C=.";
  std::array<std::string, 26> roots;  // to place the start directory
  if (!ParseDrives(m, drive_list, roots, error)) return false;
  bool any = false;
  for (auto& d : m.drives) any = any || d != nullptr;
  if (!any) return Fail(error, "DOS_DRIVES: no drive given");

  const char* start = getenv("DOS_START");
  if (start != nullptr && *start != '\0') {
    if (!ParseStart(m, start, error)) return false;
  } else if (!StartFromWorkingDirectory(m, roots)) {
    m.current_drive = m.drives[2] ? 2 : 0;
    while (!m.drives[m.current_drive]) ++m.current_drive;
  }

  const char* printer = getenv("DOS_PRINTER");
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
      return Fail(error, "DOS_SPEAKER: '" + s + "' is neither off nor wav:FILE");
    }
  }

  m.console.codepage = default_codepage;
  const char* codepage = getenv("DOS_CODEPAGE");
  if (codepage != nullptr && *codepage != '\0') {
    std::string c = codepage;
    if (c == "437")
      m.console.codepage = 437;
    else if (c == "866")
      m.console.codepage = 866;
    else
      return Fail(error, "DOS_CODEPAGE: '" + c + "' is neither 437 nor 866");
  }
  return true;
}
