// Find first and find next: the search state lives in the program's find record, so a
// search goes on wherever the program keeps the record.
#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/dos.h"
#include "platform/dos_names.h"
#include "platform/dos_paths.h"

namespace {

// The find record's 21 bytes of search state: drive, pattern, attributes, the position of
// the next entry (32 bits: a folder may hold any number of entries) and the directory's slot.
// The name given last stays in the record's name field; it is unique in its directory, so it
// tells exactly where a search goes on after entries came or went.
constexpr size_t kStateDrive = 0, kStatePattern = 1, kStateAttributes = 12, kStateNext = 13,
                 kStateSlot = 17;
constexpr uint32_t kSearchDone = 0xFFFFFFFF;

uint32_t SearchSlot(Machine& m, int drive, const DosPath& directory) {
  auto key = std::make_pair(drive, Join(directory));
  if (auto it = m.search_slots.find(key); it != m.search_slots.end()) return it->second;
  uint32_t slot = static_cast<uint32_t>(m.searches.size());
  m.searches.push_back({drive, directory});
  m.search_slots.emplace(std::move(key), slot);
  return slot;
}

// The slot is a 24-bit field: its low word, then its high byte.
uint32_t Get24(const FindRecord& dta, size_t at) {
  return Le16(dta.bytes, at) | uint32_t{dta.bytes[at + 2]} << 16;
}
void Put24(FindRecord& dta, size_t at, uint32_t v) {
  PutLe16(dta.bytes, at, v & 0xFFFF);
  dta.bytes[at + 2] = v >> 16 & 0xFF;
}
uint32_t GetNext(const FindRecord& dta) { return Le32(dta.bytes, kStateNext); }
void PutNext(FindRecord& dta, uint32_t v) { PutLe32(dta.bytes, kStateNext, v); }

// Where a search goes on after the entry named `last`, in a listing that changed since: just
// after that entry; if it is gone, in a listing sorted by name (a folder drive's) at the first
// name after it, else one place back (the entry was deleted and those after it moved up).
uint32_t PlaceAfter(const std::vector<DirEntry>& entries, const std::string& last, uint32_t index) {
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == last) return i + 1;
  auto names = entries.begin();
  while (names != entries.end() && (names->name == "." || names->name == "..")) ++names;
  auto by_name = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
  // In on-disk order the entry given last was deleted (the program removed the file it
  // found): the entries after it have moved up by one.
  if (!std::is_sorted(names, entries.end(), by_name))
    return std::min<uint32_t>(index - 1, static_cast<uint32_t>(entries.size()));
  auto after = std::upper_bound(names, entries.end(), last,
                                [](const std::string& n, const DirEntry& e) { return n < e.name; });
  return static_cast<uint32_t>(after - entries.begin());
}

// Fills the record with the next matching entry from position `index` of the listing.
DosError FindFrom(Machine& m, FindRecord& dta, uint32_t index) {
  int drive = dta.bytes[kStateDrive];
  FcbName pattern;
  std::memcpy(pattern.data(), &dta.bytes[kStatePattern], 11);
  uint8_t search = dta.bytes[kStateAttributes];
  uint32_t slot = Get24(dta, kStateSlot);
  if (drive >= 26 || slot >= m.searches.size() || m.searches[slot].drive != drive ||
      !m.drives[drive])
    return DosError::kNoMoreFiles;
  if (m.drives[drive]->Ready() != DosError::kNone) return DosError::kNoMoreFiles;
  auto list = m.drives[drive]->List(m.searches[slot].directory);
  if (!list) {
    NoteUnreadable(m, drive, m.searches[slot].directory, list.error());
    return DosError::kNoMoreFiles;
  }
  const auto& entries = **list;
  // Entries created or deleted since the last call may have moved the one given last.
  std::string last = index > 0 ? dta.name() : std::string();
  if (!last.empty() && (index > entries.size() || entries[index - 1].name != last))
    index = PlaceAfter(entries, last, index);
  for (; index < entries.size(); ++index) {
    const DirEntry& e = entries[index];
    if (e.attributes & kAttrVolume) {
      if (!(search & kAttrVolume)) continue;
    } else {
      if (search == kAttrVolume) continue;  // a label search finds the label only
      if (e.attributes & (kAttrHidden | kAttrSystem | kAttrDirectory) & ~search) continue;
    }
    if (!FcbMatch(pattern, ToFcb(e.name))) continue;
    PutNext(dta, index + 1);
    dta.bytes[FindRecord::kAttribute] = e.attributes;
    PutLe16(dta.bytes, FindRecord::kTime, e.time);
    PutLe16(dta.bytes, FindRecord::kDate, e.date);
    PutLe32(dta.bytes, FindRecord::kSize, e.size);
    std::fill(dta.bytes.begin() + FindRecord::kName, dta.bytes.end(), 0);
    std::memcpy(&dta.bytes[FindRecord::kName], e.name.data(), std::min<size_t>(e.name.size(), 12));
    return DosError::kNone;
  }
  PutNext(dta, kSearchDone);
  return DosError::kNoMoreFiles;
}

}  // namespace

std::string FindRecord::name() const {
  const char* p = reinterpret_cast<const char*>(&bytes[kName]);
  return std::string(p, strnlen(p, 13));
}

DosError DosFindFirst(Machine& m, std::string_view pattern, uint8_t attributes, FindRecord& dta) {
  std::string name;
  auto r = Resolve(m, pattern, &name);
  if (!r) return r.error() == DosError::kFileNotFound ? DosError::kPathNotFound : r.error();
  if (name.empty()) return DosError::kNoMoreFiles;
  // A directory that does not exist finds nothing.
  if (auto listed = m.drives[r->drive]->List(r->path); !listed) {
    NoteUnreadable(m, r->drive, r->path, listed.error());
    return DosError::kPathNotFound;
  }
  dta.bytes.fill(0);
  dta.bytes[kStateDrive] = r->drive;
  FcbName fcb = ToFcb(name);
  std::memcpy(&dta.bytes[kStatePattern], fcb.data(), 11);
  dta.bytes[kStateAttributes] = attributes;
  Put24(dta, kStateSlot, SearchSlot(m, r->drive, r->path));
  return FindFrom(m, dta, 0);
}

DosError DosFindNext(Machine& m, FindRecord& dta) {
  uint32_t index = GetNext(dta);
  if (index == kSearchDone) return DosError::kNoMoreFiles;
  return FindFrom(m, dta, index);
}
