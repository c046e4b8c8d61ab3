// Synthetic test programs: clean .com and .exe files, and infected copies made from them by
// laying down the byte layouts that the cures undo. No real virus code is involved: the
// "bodies" are filler bytes around the marks the finders look for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

using Bytes = std::vector<uint8_t>;

// A file laid down on the host: its folders made, the file written anew with these bytes.
void WriteBytes(const std::string& path, const Bytes& bytes);
// A host file's bytes (none when it cannot be read).
Bytes ReadBytes(const std::string& path);

// A clean .com program of `size` bytes (a jump, then deterministic filler).
Bytes MakeCom(uint32_t size, uint32_t seed = 1);
// A clean .exe program of `size` bytes (at least 64) whose MZ header describes that size.
Bytes MakeExe(uint32_t size, uint32_t seed = 1);

// Words of the test files: Le16 of platform/bytes.h reads them.
inline void SetLe16(Bytes& b, size_t at, uint16_t v) { PutLe16(b, at, v); }

// The 1800 virus: 1800 bytes appended (an .exe first padded by `padding` bytes, 0..255), the
// signature `signature_at` bytes into the body, the program's start values and first three
// bytes in the last 11 bytes, the header pointed at the body.
Bytes Infect1800Com(const Bytes& clean, uint32_t signature_at = 0x40);
Bytes Infect1800Exe(const Bytes& clean, uint8_t padding, uint32_t signature_at = 0x40);

// The 2885 virus: a body of `body_size` bytes appended (its first byte lies that far before
// the end), holding the signature's first three bytes at 0, the .com length at 6, the program's
// first 32 bytes at 10 and its last six bytes at 2001; the program's first 32 bytes then changed.
Bytes Infect2885(const Bytes& clean, bool exe, uint32_t body_size = 2900);

// The layouts that TROVALEN recognises and undoes (.COM unless named .EXE). A body is filler
// bytes around its 20-byte mark and the values the cure reads back.
// Falling letters: 1701 bytes appended, the mark 1700 before the end, the first 3 bytes
// encoded 1655 before the end, the start a jump to the mark.
Bytes InfectFallingLetters(const Bytes& clean);
// Reboot virus: 648 bytes appended, the mark 644 before the end, the first 3 bytes kept 133
// before the end, the start a near jump (E9) or, for programs of 3 to 258 bytes, a short one.
Bytes InfectReboot(const Bytes& clean, bool short_jump = false);
// Spoiled by the reboot virus: the program starts with a jump to the BIOS restart (erase only).
Bytes SpoilReboot(const Bytes& clean);
// DAVO's half cure: the reboot body still appended, the first 3 bytes put back (give the
// entry time FFFFh, date 0000h).
Bytes DavoLeftReboot(const Bytes& clean);
// Spoiled by DAVO: no body, and the first 3 bytes equal the 3 at 133 before the end (erase only;
// give the entry the DAVO stamp).
Bytes DavoSpoiled(const Bytes& clean);
// Slowdown virus: in a .COM 1808 bytes in front (its mark at 149) and 5 after; in an .EXE
// 1808 bytes appended, holding the program's length (16 bits) 1791 and SP, SS, IP, CS 1741
// before the end, the header pointed at it.
Bytes InfectSlowdownCom(const Bytes& clean);
Bytes InfectSlowdownExe(const Bytes& clean);
// VACSINA: 1300 bytes appended with "VACSIN" 1292 and the program's length (16 bits) 8 before
// the end; in a .COM the first byte is kept at the end and bytes 1-2 plus 103h 6 before it.
// By trailer (.EXE only) 132 bytes appended ending F9 FB FF 6F F5. In an .EXE the header's
// last-page count is changed (and, by text, the signature turned to "ZM").
Bytes InfectVacsinaCom(const Bytes& clean);
Bytes InfectVacsinaExe(const Bytes& clean, bool by_trailer);

// The sUMsDos virus. A .com file: a 1808-byte body in front of the program and "MsDos" at the
// end. An .exe file: 1822 bytes appended, "sUMsD" 1805 bytes before the end and the program's
// SP, SS, IP and CS 1741 bytes before it, the header's length and start pointed at the body.
Bytes InfectSumsCom(const Bytes& clean);
Bytes InfectSumsExe(const Bytes& clean);

// The Omega/Indent virus: 648 bytes appended, holding the program's first three bytes 133
// bytes before the end and the far jump EA F0 FF 00 F0 as the last five; the first three
// bytes then jump to the body.
Bytes InfectOmega(const Bytes& clean);
