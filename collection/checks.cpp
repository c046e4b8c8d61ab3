/*
 * Binds each toolkit program's detector to one constant record, in two tables: file checks, each
 * applying to a list of extensions and reading a ProgramFile, and a boot-sector check. The small
 * Finds adapters turn a ProgramFile into the argument each detector takes, and the templates stamp
 * out one adapter per cleaner kind or TROVALEN category. IsProgramName and CheckProgramFile both
 * take the upper-cased extension from the name and test it against each record's list.
 * CheckProgramFile then runs the detectors in table order and keeps at most one record per finding
 * name, so the order of the table decides which cure a shared finding gets.
 */
#include "collection/checks.h"

#include <array>
#include <cstring>

#include "bootcure/dulm.h"
#include "chk2889/chk2889.h"
#include "cleaners/cleaner.h"
#include "finders/finder.h"
#include "multicure/classify.h"

namespace {

// FindsCategory hands the classifier the same head and tail spans, so they must hold at least as
// many bytes as it reads.
static_assert(kScanHead >= kClassifyHead && kScanTail >= kClassifyTail);

// Only a file larger than k1800Tail is examined, and only its last k1800Tail bytes are passed (the
// whole tail when it is shorter).
bool Finds1800(const ProgramFile& f) {
  return f.size > k1800Tail && Carries1800(f.tail.last(std::min<size_t>(f.tail.size(), k1800Tail)));
}

// Files of k2885PassedOver bytes or fewer are taken as clean. A body found anywhere in the tail
// counts.
bool FindsPim2885(const ProgramFile& f) {
  return f.size > k2885PassedOver && Find2885Body(f.tail).has_value();
}

// Uses the same size gate as FindsPim2885, but Detects2885 decides instead of a search for the
// body.
bool FindsDet2885(const ProgramFile& f) { return f.size > k2885PassedOver && Detects2885(f.tail); }

// The file must have at least k2889SmallestExamined bytes, and its tail must hold k2889Body bytes.
// Only those last bytes are examined.
bool Finds2889(const ProgramFile& f) {
  return f.size >= k2889SmallestExamined && f.tail.size() >= k2889Body &&
         Carries2889(f.tail.last(k2889Body));
}

// The cleaners' marks: kind K of a cleaner's profile, read from the tail.
template <const CleanerProfile& kProfile, size_t K>
bool FindsCleanerMark(const ProgramFile& f) {
  // K picks the kind out of the profile at compile time, so each table entry names its own kind of
  // infection.
  const InfectionKind& kind = kProfile.kinds[K];
  // The mark lies mark_from_end bytes before the end of the file. A tail shorter than that cannot
  // hold it, so the file counts as clean.
  if (f.tail.size() < kind.mark_from_end) return false;
  // The subspan starts exactly mark_from_end bytes before the end. The full size goes along for
  // CarriesMark's own tests.
  return CarriesMark(kind, f.size, f.tail.subspan(f.tail.size() - kind.mark_from_end));
}

// TROVALEN's category N of a .COM (kCom) or an .EXE file.
template <int N, bool kCom>
bool FindsCategory(const ProgramFile& f) {
  // tail_from is the file offset where the tail begins. For a 5000-byte file with a 3000-byte tail
  // it is 2000; for a 100-byte file the tail is the whole file and it is 0.
  ProgramBytes bytes{.size = f.size,
                     .time = f.time,
                     .date = f.date,
                     .head = f.head,
                     .tail = f.tail,
                     .tail_from = f.size - static_cast<uint32_t>(f.tail.size())};
  // kCom picks the .COM or .EXE classifier. A file with no category, or with a category of another
  // number, does not count.
  Classification c = kCom ? ClassifyCom(bytes) : ClassifyExe(bytes);
  return c.category != nullptr && c.category->number == N;
}

// The record of a check without a cure: empty program and shown names and CureRun::kNone.
constexpr CureCommand kNoCure = {.program = "", .run = CureRun::kNone, .shown = ""};
// TROVALEN restores or finishes the cure of each file as a Y to its question does; a spoilt
// file it can only erase, and a copy is never erased.
constexpr CureCommand kTrovalen = {"TROVALEN", CureRun::kEachFile, "TROVALEN"};
constexpr CureCommand kTrovalenErase = {"TROVALEN", CureRun::kEraseOnly, "TROVALEN (erase only)"};

// The tails are the last min(size, 3000) bytes, the heads the first min(size, 169): what each
// program reads, or more.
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
    ProgramFileCheck{.finding = "falling",
                     .what = "falling letters virus",
                     .extensions = ".COM",
                     .detect = FindsCategory<1, true>,
                     .cure = kTrovalen},
    ProgramFileCheck{.finding = "reboot",
                     .what = "reboot virus",
                     .extensions = ".COM",
                     .detect = FindsCategory<2, true>,
                     .cure = kTrovalen},
    ProgramFileCheck{.finding = "reboot-spoilt",
                     .what = "spoilt by the reboot virus (a jump to the BIOS restart)",
                     .extensions = ".COM",
                     .detect = FindsCategory<3, true>,
                     .cure = kTrovalenErase},
    ProgramFileCheck{.finding = "davo-body",
                     .what = "reboot virus body left by DAVO's cure",
                     .extensions = ".COM",
                     .detect = FindsCategory<4, true>,
                     .cure = kTrovalen},
    ProgramFileCheck{.finding = "davo-spoilt",
                     .what = "spoilt by DAVO's cure",
                     .extensions = ".COM",
                     .detect = FindsCategory<5, true>,
                     .cure = kTrovalenErase},
    ProgramFileCheck{.finding = "slowdown",
                     .what = "slowdown virus",
                     .extensions = ".COM",
                     .detect = FindsCategory<6, true>,
                     .cure = kTrovalen},
    ProgramFileCheck{.finding = "slowdown",
                     .what = "slowdown virus",
                     .extensions = ".EXE",
                     .detect = FindsCategory<6, false>,
                     .cure = kTrovalen},
    ProgramFileCheck{.finding = "vacsina",
                     .what = "VACSINA virus",
                     .extensions = ".COM",
                     .detect = FindsCategory<7, true>,
                     .cure = kTrovalen},
    ProgramFileCheck{.finding = "vacsina",
                     .what = "VACSINA virus",
                     .extensions = ".EXE",
                     .detect = FindsCategory<7, false>,
                     .cure = kTrovalen},
};

// The one boot-sector check, run over sector 0. Its cure hands the volume's boot sector to DULM.
constexpr std::array kBootChecks = {
    BootSectorCheck{.finding = "boot",
                    .what = "boot sector virus",
                    .detect = CarriesBootSignature,
                    .cure = {"DULM", CureRun::kBootSector, "DULM"}},
};

// Upper-cases ASCII letters only, without asking the locale. Every other byte, including the bytes
// of UTF-8 names, passes unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// The extension with its dot, upper-cased ("" when the name has none).
std::string Extension(std::string_view name) {
  // Both slash kinds separate folders, so host paths and DOS paths alike give up their last part.
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A name without a dot, or with only a leading one such as ".profile", has no extension.
  // "A.B.COM" gives ".COM".
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = Upper(c);
  return ext;
}

// Is the extension one of the list's ".COM.EXE" (whole extensions only)?
bool ExtensionIn(const std::string& ext, const char* list) {
  // An empty extension, or a lone "." from a name ending in a dot, matches nothing.
  if (ext.size() < 2) return false;
  std::string_view l = list;
  // A hit counts only where the list's next character is a dot or the list ends. So ".CO" is found
  // at 0 in ".COM.EXE" but is rejected, because 'M' follows.
  for (size_t at = l.find(ext); at != std::string_view::npos; at = l.find(ext, at + 1)) {
    size_t end = at + ext.size();
    if (end == l.size() || l[end] == '.') return true;
  }
  return false;
}

}  // namespace

// Spans over the static tables, valid for the whole run.
std::span<const ProgramFileCheck> FileChecks() { return kFileChecks; }
std::span<const BootSectorCheck> BootChecks() { return kBootChecks; }

// True when some check's list holds the name's extension. With the table as it stands, that is
// .COM or .EXE in any case.
bool IsProgramName(std::string_view name) {
  std::string ext = Extension(name);
  for (const ProgramFileCheck& c : kFileChecks)
    if (ExtensionIn(ext, c.extensions)) return true;
  return false;
}

std::vector<const ProgramFileCheck*> CheckProgramFile(std::string_view name,
                                                      const ProgramFile& file) {
  // Holds pointers into the static kFileChecks, in table order.
  std::vector<const ProgramFileCheck*> found;
  std::string ext = Extension(name);
  for (const ProgramFileCheck& c : kFileChecks) {
    if (!ExtensionIn(ext, c.extensions)) continue;
    // A finding name already found is not detected again. For a .COM carrying the 2885 virus,
    // FindsPim2885 matches first and FindsDet2885 never runs, so PIM2885's cure is kept.
    bool named = false;
    for (const ProgramFileCheck* f : found)
      named = named || std::strcmp(f->finding, c.finding) == 0;
    if (!named && c.detect(file)) found.push_back(&c);
  }
  return found;
}
