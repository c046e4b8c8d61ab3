// OMEGACLN: the Omega/Indent virus in .COM files. It appends 648 bytes ending in a far jump
// to the processor's reset entry (EA F0 FF 00 F0) and keeps the program's first three
// bytes 133 bytes before the end.
#include "cleaners/cleaner.h"
#include "common/cure/cure.h"

namespace {

constexpr uint32_t kAdded = 648, kStartFromEnd = 133, kStart = 3;
constexpr std::array<uint8_t, 5> kResetJump = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};

// The three bytes the repair writes must survive its cut.
constexpr InfectionKind kOmegaKinds[] = {
    {.mask = "*.com",
     .checked_from = 100,
     .mark_from_end = 5,
     .mark = kResetJump,
     .cured_from = kAdded + kStart,
     .repair = RepairOmega},
};

constexpr TitleRow kOmegaTitle[] = {
    {""},
    {""},
    {""},
    {"                                                              mm######mm", true},
    {"  m####m  ##m   m## ######  m####m    m##m                 m##ww      ww##m", true},
    {" ##w  w## ###m m### ##     ##w  w##  ##ww##               ##w            w##", true},
    {" ##    ## ##w#m#w## ##     ##       ##    ##             ##                ##", true},
    {" ##    ## ##  w  ## #####  ##  ###  ########             ##                ##", true},
    {" ##    ## ##     ## ##     ##   ##  ##    ##             ##                ##", true},
    {" ##m  m## ##     ## ##     ##m  ##  ##    ##              ##m            m##", true},
    {"  w####w  ##     ## ######  w####w  ##    ##               ww#m        m#ww", true},
    {"                                                         mmmm##w      w##mmmm", true},
    {"                                                         wwwwwww      wwwwwww", true},
    {""},
    {"    Checks and corrects .COM files infected by 'Omega/Indent' Virus <\xEA\xF0  \xF0>."},
    {"             Works on current or specified in command line drive."},
    {""},
};

// Full, lower half and upper half blocks, all yellow on blue.
constexpr LogoInk kOmegaInks[] = {{'#', 0xDB, 0x1E}, {'m', 0xDC, 0x1E}, {'w', 0xDF, 0x1E}};

}  // namespace

bool RepairOmega(Machine& m, DosHandle h, uint32_t size) {
  std::array<uint8_t, kStart> start;
  if (!ReadFileAt(m, h, size - kStartFromEnd, start)) return false;
  return WriteStartAndCut(m, h, start, size - kAdded).has_value();
}

const CleanerProfile kOmegacln = {
    .kinds = kOmegaKinds,
    .work_attribute = kAttrArchive,
    .directory_slots = 250,
    .unrunnable_marker = kResetJump,
    .title_attribute = 0x1E,
    .title = kOmegaTitle,
    .logo_inks = kOmegaInks,
    .tone_off_at_start = false,
    .end_of_run = nullptr,
};

int OmegaclnMain(Machine& m, std::span<const std::string> args) {
  return CleanerMain(m, kOmegacln, args);
}
