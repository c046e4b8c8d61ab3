// The BIOS data area at 0040:0000: the offsets that the BIOS, the console and the programs
// read and write.
#pragma once

#include <cstdint>

constexpr uint16_t kBda = 0x40;
constexpr uint16_t kBdaEquipment = 0x10;    // word: installed hardware, video bits 4-5
constexpr uint16_t kBdaMemorySize = 0x13;   // word: conventional memory in KB
constexpr uint16_t kBdaKeyHead = 0x1A;      // word: keyboard buffer head
constexpr uint16_t kBdaKeyTail = 0x1C;      // word: keyboard buffer tail
constexpr uint16_t kBdaMode = 0x49;         // byte: video mode
constexpr uint16_t kBdaColumns = 0x4A;      // word: text columns
constexpr uint16_t kBdaPageSize = 0x4C;     // word: bytes per video page
constexpr uint16_t kBdaPageStart = 0x4E;    // word: offset of the active page
constexpr uint16_t kBdaCursors = 0x50;      // 8 words: column, row of each page's cursor
constexpr uint16_t kBdaCursorType = 0x60;   // word: start and end scan lines
constexpr uint16_t kBdaPage = 0x62;         // byte: active page
constexpr uint16_t kBdaCrtcPort = 0x63;     // word: display controller index port
constexpr uint16_t kBdaModeControl = 0x65;  // byte: mode control register
constexpr uint16_t kBdaTicks = 0x6C;        // dword: timer ticks since midnight
constexpr uint16_t kBdaRows = 0x84;         // byte: rows - 1
constexpr uint16_t kBdaCharHeight = 0x85;   // word: character height
