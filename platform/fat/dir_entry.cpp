/*
 * Converts between the raw 32-byte FAT directory entry and the DirEntry the DOS layer sees, and
 * stamps new entries with the local time. Names pass through the 11-byte field, with 05h in place
 * of a leading E5h so that such a name is not read as a deleted entry.
 */
#include "platform/fat/dir_entry.h"

#include <cstring>
#include <ctime>

#include "platform/bytes.h"
#include "platform/dos_names.h"
#include "platform/dos_stamp.h"

std::string EntryName(std::span<const uint8_t> e) {
  std::string name(reinterpret_cast<const char*>(&e[kDirName]), 8);
  std::string ext(reinterpret_cast<const char*>(&e[kDirName + 8]), 3);
  if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? name : name + "." + ext;
}

void PutName(std::span<uint8_t> e, const std::string& name) {
  FcbName fcb = ToFcb(name);
  std::memcpy(&e[kDirName], fcb.data(), 11);
  // A name whose first byte is E5h is stored as 05h; EntryName turns it back.
  if (e[kDirName] == kDeleted) e[kDirName] = 0x05;
}

DirEntry ToDirEntry(std::span<const uint8_t> e) {
  DirEntry d;
  d.name = EntryName(e);
  // The top two attribute bits are dropped, and directories and volume labels report size 0
  // whatever the size field holds.
  d.attributes = e[kDirAttributes] & 0x3F;
  d.time = Le16(e, kDirTime);
  d.date = Le16(e, kDirDate);
  d.size = (d.attributes & (kAttrDirectory | kAttrVolume)) ? 0 : Le32(e, kDirSize);
  return d;
}

void StampNow(uint16_t& time_word, uint16_t& date_word) {
  ToDosStamp(time(nullptr), time_word, date_word);
}

void StampEntry(RawEntry& raw, uint16_t time_word, uint16_t date_word) {
  PutLe16(raw, kDirCreateTime, time_word);
  PutLe16(raw, kDirCreateDate, date_word);
  PutLe16(raw, kDirAccessDate, date_word);
  PutLe16(raw, kDirTime, time_word);
  PutLe16(raw, kDirDate, date_word);
}
