#include "collection/checks.h"

#include <array>
#include <cstring>

#include "bootcure/dulm.h"
#include "chk2889/chk2889.h"
#include "cleaners/cleaner.h"
#include "finders/finder.h"

namespace {

bool Finds1800(std::span<const uint8_t> tail, uint32_t size) {
  return size > k1800Tail && Carries1800(tail.last(std::min<size_t>(tail.size(), k1800Tail)));
}

bool FindsPim2885(std::span<const uint8_t> tail, uint32_t size) {
  return size > k2885PassedOver && Find2885Body(tail).has_value();
}

bool FindsDet2885(std::span<const uint8_t> tail, uint32_t size) {
  return size > k2885PassedOver && Detects2885(tail);
}

bool Finds2889(std::span<const uint8_t> tail, uint32_t size) {
  return size >= k2889SmallestExamined && tail.size() >= k2889Body &&
         Carries2889(tail.last(k2889Body));
}

// The cleaners' marks: kind K of a cleaner's profile, read from the tail.
template <const CleanerProfile& kProfile, size_t K>
bool FindsCleanerMark(std::span<const uint8_t> tail, uint32_t size) {
  const InfectionKind& kind = kProfile.kinds[K];
  if (tail.size() < kind.mark_from_end) return false;
  return CarriesMark(kind, size, tail.subspan(tail.size() - kind.mark_from_end));
}

constexpr CureCommand kNoCure = {.program = "", .run = CureRun::kNone, .shown = ""};

// The tails are the last min(size, 3000) bytes: what each program reads, or more.
constexpr std::array kFileChecks = {
    ProgramFileCheck{.finding = "1800",
                     .what = "1800 virus (CE1800R)",
                     .extensions = ".COM.EXE",
                     .detect = Finds1800,
                     .cure = {"PIM1800", CureRun::kWholeDrive, "PIM1800 /K"}},
    ProgramFileCheck{.finding = "2885",
                     .what = "2885 virus (CE2885R)",
                     .extensions = ".COM.EXE",
                     .detect = FindsPim2885,
                     .cure = {"PIM2885", CureRun::kWholeDrive, "PIM2885 /K"}},
    // DET2885 looks further into a short file than PIM2885 does; what only it finds has no cure.
    ProgramFileCheck{.finding = "2885",
                     .what = "2885 virus (CE2885R)",
                     .extensions = ".COM.EXE",
                     .detect = FindsDet2885,
                     .cure = kNoCure},
    ProgramFileCheck{.finding = "2889",
                     .what = "2889 virus",
                     .extensions = ".EXE",
                     .detect = Finds2889,
                     .cure = {"CHK2889", CureRun::kEachDirectory, "CHK2889"}},
    ProgramFileCheck{.finding = "sUMsDos",
                     .what = "sUMsDos virus",
                     .extensions = ".COM",
                     .detect = FindsCleanerMark<kSumscln, 0>,
                     .cure = {"SUMSCLN", CureRun::kDrive, "SUMSCLN"}},
    ProgramFileCheck{.finding = "sUMsDos",
                     .what = "sUMsDos virus",
                     .extensions = ".EXE",
                     .detect = FindsCleanerMark<kSumscln, 1>,
                     .cure = {"SUMSCLN", CureRun::kDrive, "SUMSCLN"}},
    ProgramFileCheck{.finding = "Omega",
                     .what = "Omega/Indent virus",
                     .extensions = ".COM",
                     .detect = FindsCleanerMark<kOmegacln, 0>,
                     .cure = {"OMEGACLN", CureRun::kDrive, "OMEGACLN"}},
};

constexpr std::array kBootChecks = {
    BootSectorCheck{.finding = "boot",
                    .what = "boot sector virus",
                    .detect = CarriesBootSignature,
                    .cure = {"DULM", CureRun::kBootSector, "DULM"}},
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// The extension with its dot, upper-cased ("" when the name has none).
std::string Extension(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = Upper(c);
  return ext;
}

// Is the extension one of the list's ".COM.EXE" (whole extensions only)?
bool ExtensionIn(const std::string& ext, const char* list) {
  if (ext.size() < 2) return false;
  std::string_view l = list;
  for (size_t at = l.find(ext); at != std::string_view::npos; at = l.find(ext, at + 1)) {
    size_t end = at + ext.size();
    if (end == l.size() || l[end] == '.') return true;
  }
  return false;
}

}  // namespace

std::span<const ProgramFileCheck> FileChecks() { return kFileChecks; }
std::span<const BootSectorCheck> BootChecks() { return kBootChecks; }

bool IsProgramName(std::string_view name) {
  std::string ext = Extension(name);
  for (const ProgramFileCheck& c : kFileChecks)
    if (ExtensionIn(ext, c.extensions)) return true;
  return false;
}

std::vector<const ProgramFileCheck*> CheckProgramTail(std::string_view name, uint32_t size,
                                                      std::span<const uint8_t> tail) {
  std::vector<const ProgramFileCheck*> found;
  std::string ext = Extension(name);
  for (const ProgramFileCheck& c : kFileChecks) {
    if (!ExtensionIn(ext, c.extensions)) continue;
    bool named = false;
    for (const ProgramFileCheck* f : found)
      named = named || std::strcmp(f->finding, c.finding) == 0;
    if (!named && c.detect(tail, size)) found.push_back(&c);
  }
  return found;
}
