/*
 * Keeps the fixed table of toolkit programs and resolves a file name to its record. ToolkitMain
 * looks up its own DOS name and passes the record to HostMain along with FindToolkitProgram, the
 * lookup through which one running program can find another; an unknown name prints a line to
 * standard error and returns 70 without running anything.
 */
#include "programs/programs.h"

#include <array>
#include <cstdio>

#include "bootcure/dulm.h"
#include "chk2889/chk2889.h"
#include "cleaners/cleaner.h"
#include "command/command.h"
#include "finders/finder.h"
#include "integrity/talmek.h"
#include "multicure/trovalen.h"
#include "shell/ormx.h"
#include "treerun/travex.h"

namespace {

// Fields left out of a record take ProgramRecord's defaults; lookup walks this order and returns
// the first match, so the names must stay distinct.
constexpr std::array kPrograms = {
    ProgramRecord{.dos_name = "ORMX.EXE",
                  .host_name = "ormx",
                  .entry = OrmxMain,
                  .screen = true,
                  .default_codepage = 866},
    ProgramRecord{.dos_name = "PIM1800.EXE",
                  .host_name = "pim1800",
                  .entry = Pim1800Main,
                  .checks_own_size = true,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "PIM2885.EXE",
                  .host_name = "pim2885",
                  .entry = Pim2885Main,
                  .checks_own_size = true,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "DET2885.EXE",
                  .host_name = "det2885",
                  .entry = Det2885Main,
                  .checks_own_size = true,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "DULM.EXE",
                  .host_name = "dulm",
                  .entry = DulmMain,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "TALMEK.EXE",
                  .host_name = "talmek",
                  .entry = TalmekMain,
                  .check_host_settings = TalmekCheckHostSettings},
    ProgramRecord{
        .dos_name = "CHK2889.EXE", .host_name = "chk2889", .entry = Chk2889Main, .screen = true},
    ProgramRecord{.dos_name = "SUMSCLN.EXE",
                  .host_name = "sumscln",
                  .entry = SumsclnMain,
                  .screen = true,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "OMEGACLN.EXE",
                  .host_name = "omegacln",
                  .entry = OmegaclnMain,
                  .screen = true,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "TROVALEN.EXE",
                  .host_name = "trovalen",
                  .entry = TrovalenMain,
                  .screen = true,
                  .default_codepage = 866,
                  .drive_words = DriveWords::kAny},
    ProgramRecord{.dos_name = "TRAVEX.EXE",
                  .host_name = "travex",
                  .entry = TravexMain,
                  .screen = true,
                  .drive_words = DriveWords::kLast},
    ProgramRecord{.dos_name = "COMMAND.COM",
                  .host_name = "command",
                  .entry = CommandMain,
                  .image_paragraphs = kInterpreterParagraphs},
};

// ASCII letters only; every other byte, non-ASCII ones included, must match exactly.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

bool SameName(std::string_view a, std::string_view b) {
  // Names of unequal length can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

}  // namespace

std::span<const ProgramRecord> ToolkitPrograms() { return kPrograms; }

const ProgramRecord* FindToolkitProgram(std::string_view name) {
  for (const ProgramRecord& p : kPrograms) {
    std::string_view dos = p.dos_name;
    // Without a dot rfind gives npos and the base is the whole name. Only the record's own
    // extension matches: for TRAVEX.EXE, "travex" and "Travex.exe" find it, "TRAVEX.COM" does not.
    std::string_view base = dos.substr(0, dos.rfind('.'));
    if (SameName(name, dos) || SameName(name, base)) return &p;
  }
  return nullptr;
}

int ToolkitMain(std::string_view dos_name, const volatile char* own_size_field, int argc,
                char** argv) {
  // own_size_field, argc and argv are passed on to HostMain as given.
  const ProgramRecord* program = FindToolkitProgram(dos_name);
  if (program == nullptr) {
    std::fprintf(stderr, "no program %.*s in the toolkit\n", static_cast<int>(dos_name.size()),
                 dos_name.data());
    return 70;
  }
  return HostMain(*program, own_size_field, FindToolkitProgram, argc, argv);
}
