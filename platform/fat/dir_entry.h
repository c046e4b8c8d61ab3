// The 32-byte directory entry of a FAT volume, read and written at named offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/drive.h"

constexpr size_t kDirName = 0, kDirAttributes = 11, kDirCreateTime = 14, kDirCreateDate = 16,
                 kDirAccessDate = 18, kDirTime = 22, kDirDate = 24, kDirCluster = 26, kDirSize = 28;
constexpr uint32_t kDirEntrySize = 32;
constexpr uint8_t kDeleted = 0xE5, kLongNameAttributes = 0x0F;

using RawEntry = std::array<uint8_t, kDirEntrySize>;

// "NAME    EXT" as "NAME.EXT"; a leading 05h stands for E5h.
std::string EntryName(std::span<const uint8_t> e);
// A valid 8.3 name into the name field.
void PutName(std::span<uint8_t> e, const std::string& name);
// The entry as a find returns it.
DirEntry ToDirEntry(std::span<const uint8_t> e);

// A live entry: neither the end mark, deleted, nor a long-name piece.
inline bool IsLive(std::span<const uint8_t> e) {
  return e[0] != 0 && e[0] != kDeleted && (e[kDirAttributes] & 0x3F) != kLongNameAttributes;
}

// The host's local time as a DOS time and date word.
void StampNow(uint16_t& time_word, uint16_t& date_word);
// Every stamp of a new entry (created, last accessed, written) set to one moment.
void StampEntry(RawEntry& raw, uint16_t time_word, uint16_t date_word);
