#include "platform/fat/file_data.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

std::shared_ptr<FatNode> FatFileData::Live(uint64_t at) {
  auto it = nodes_.find(at);
  if (it == nodes_.end()) return nullptr;
  auto node = it->second.lock();
  if (!node) nodes_.erase(it);
  return node;
}

DosResult<std::shared_ptr<FatNode>> FatFileData::NodeAt(uint64_t at, const RawEntry& raw) {
  if (auto live = Live(at)) return live;
  auto node = std::make_shared<FatNode>();
  node->entry_at = at;
  node->entry = raw;
  auto chain = fat_.Chain(Le16(raw, kDirCluster));
  if (!chain) return DosFail(chain.error());
  // A chain too short for the size would leave the file's tail outside its clusters.
  if (uint64_t{chain->size()} * g_.cluster_bytes() < Le32(raw, kDirSize))
    return DosFail(health_.Damaged());
  node->chain = std::move(*chain);
  if (nodes_.size() >= 64) std::erase_if(nodes_, [](const auto& p) { return p.second.expired(); });
  nodes_[at] = node;
  return node;
}

void FatFileData::Moved(uint64_t from, uint64_t to, const RawEntry& raw) {
  auto live = nodes_.find(from);
  if (live == nodes_.end()) return;
  if (auto node = live->second.lock()) {
    node->entry = raw;
    node->entry_at = to;
    nodes_.erase(live);
    nodes_[to] = node;
  }
}

void FatFileData::FreeFrom(FatNode& n, size_t keep) {
  if (keep >= n.chain.size()) return;
  fat_.Truncate(n.chain, keep);
  if (keep == 0) PutLe16(n.entry, kDirCluster, 0);
}

// Grows a file's chain to hold `length` bytes, as far as free clusters allow; returns the
// length its clusters hold.
uint64_t FatFileData::Grow(FatNode& n, uint64_t length) {
  uint64_t cb = g_.cluster_bytes();
  bool empty = n.chain.empty();
  fat_.Extend(n.chain, static_cast<size_t>((length + cb - 1) / cb));
  if (empty && !n.chain.empty()) PutLe16(n.entry, kDirCluster, n.chain[0]);
  return std::min<uint64_t>(length, n.chain.size() * cb);
}

// Reads a file's bytes, each run of consecutive clusters with one call.
DosError FatFileData::ReadRuns(const FatNode& n, uint64_t position, uint64_t count, uint8_t* into) {
  uint32_t bps = g_.bytes_per_sector;
  uint64_t cluster_bytes = g_.cluster_bytes();
  std::vector<uint8_t>& buffer = read_buffer_;
  uint64_t done = 0;
  while (done < count) {
    uint64_t at = position + done;
    size_t index = static_cast<size_t>(at / cluster_bytes);
    if (index >= n.chain.size()) return health_.Damaged();
    uint64_t in_cluster = at % cluster_bytes;
    uint64_t run = cluster_bytes - in_cluster;
    for (size_t k = index;
         done + run < count && k + 1 < n.chain.size() && n.chain[k + 1] == n.chain[k] + 1; ++k)
      run += cluster_bytes;
    uint64_t chunk = std::min(run, count - done);
    uint64_t first = g_.ClusterSector(n.chain[index]) + in_cluster / bps;
    uint32_t within = static_cast<uint32_t>(in_cluster % bps);
    auto sectors = static_cast<uint32_t>((within + chunk + bps - 1) / bps);
    buffer.resize(size_t{sectors} * bps);
    if (volume_.Read(first, sectors, buffer.data()) != DosError::kNone) return DosError::kReadFault;
    std::memcpy(into + done, buffer.data() + within, chunk);
    done += chunk;
  }
  return DosError::kNone;
}

// Copies bytes into a file's clusters, sector by sector (`from` null writes zeros).
DosError FatFileData::Store(FatNode& n, uint64_t position, uint64_t count, const uint8_t* from) {
  uint32_t bps = g_.bytes_per_sector;
  std::vector<uint8_t> sector(bps);
  uint64_t done = 0;
  while (done < count) {
    uint64_t at = position + done;
    size_t index = static_cast<size_t>(at / g_.cluster_bytes());
    if (index >= n.chain.size()) return health_.Damaged();
    uint32_t in_cluster = static_cast<uint32_t>(at % g_.cluster_bytes());
    uint64_t s = g_.ClusterSector(n.chain[index]) + in_cluster / bps;
    uint32_t within = in_cluster % bps;
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(bps - within, count - done));
    if (chunk != bps && volume_.Read(s, 1, sector.data()) != DosError::kNone)
      return DosError::kWriteFault;
    if (from != nullptr)
      std::memcpy(sector.data() + within, from + done, chunk);
    else
      std::memset(sector.data() + within, 0, chunk);
    if (volume_.Write(s, 1, sector.data()) != DosError::kNone) return DosError::kWriteFault;
    done += chunk;
  }
  return DosError::kNone;
}

DosError FatFileData::Commit(FatNode& n) {
  n.entry[kDirAttributes] |= kAttrArchive;
  uint16_t time_word, date_word;
  StampNow(time_word, date_word);
  PutLe16(n.entry, kDirTime, time_word);
  PutLe16(n.entry, kDirDate, date_word);
  if (DosError e = directories_.WriteEntry(n.entry_at, n.entry); e != DosError::kNone) return e;
  return fat_.Flush();
}

DosResult<uint32_t> FatFileData::Read(FatNode& n, uint32_t position, std::span<uint8_t> into) {
  uint32_t size = Le32(n.entry, kDirSize);
  if (position >= size) return 0;
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(into.size(), size - position));
  if (DosError e = ReadRuns(n, position, count, into.data()); e != DosError::kNone)
    return DosFail(e);
  return count;
}

DosResult<uint32_t> FatFileData::Write(FatNode& n, uint32_t position,
                                       std::span<const uint8_t> from) {
  uint32_t size = Le32(n.entry, kDirSize);
  uint64_t end = std::min<uint64_t>(uint64_t{position} + from.size(), 0xFFFFFFFF);
  if (end > size) end = Grow(n, end);  // a full disk writes what fits
  if (position > size && end > size) {
    if (DosError e = Store(n, size, std::min<uint64_t>(position, end) - size, nullptr);
        e != DosError::kNone)
      return DosFail(e);
  }
  uint32_t written = end > position ? static_cast<uint32_t>(end - position) : 0;
  if (DosError e = Store(n, position, written, from.data()); e != DosError::kNone)
    return DosFail(e);
  if (end > size) PutLe32(n.entry, kDirSize, static_cast<uint32_t>(end));
  FreeFrom(n, static_cast<size_t>((uint64_t{Le32(n.entry, kDirSize)} + g_.cluster_bytes() - 1) /
                                  g_.cluster_bytes()));
  if (DosError e = Commit(n); e != DosError::kNone) return DosFail(e);
  return written;
}

DosError FatFileData::SetLength(FatNode& n, uint32_t length) {
  uint32_t size = Le32(n.entry, kDirSize);
  if (length > size) {
    uint64_t end = Grow(n, length);
    if (end > size) {
      if (DosError e = Store(n, size, end - size, nullptr); e != DosError::kNone) return e;
    }
    length = static_cast<uint32_t>(end);
  }
  PutLe32(n.entry, kDirSize, length);
  FreeFrom(n,
           static_cast<size_t>((uint64_t{length} + g_.cluster_bytes() - 1) / g_.cluster_bytes()));
  return Commit(n);
}

// The new contents go to clusters of their own first; one write of the directory entry then
// moves the file onto them, and only after that are its old clusters freed. Killed or failing
// at any step, the image holds the old file or the new one; at worst clusters stay marked
// used that no file holds (lost clusters, harmless to every file).
DosError FatFileData::Rewrite(FatNode& n, std::span<const uint8_t> start, uint32_t length) {
  if (start.size() > length || length > Le32(n.entry, kDirSize)) return DosError::kGeneralFailure;
  uint64_t cb = g_.cluster_bytes();
  size_t need = static_cast<size_t>((uint64_t{length} + cb - 1) / cb);
  std::vector<uint16_t> fresh;
  auto give_back = [&](DosError e) {
    fat_.Free(fresh);
    fat_.Flush();
    return e;
  };
  fat_.Extend(fresh, need);
  if (fresh.size() < need) return give_back(DosError::kWriteFault);  // no room: left as it was
  std::vector<uint8_t> data(static_cast<size_t>(cb));
  for (size_t i = 0; i < need; ++i) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(cb, length - i * cb));
    std::fill(data.begin(), data.end(), 0);
    if (ReadRuns(n, i * cb, count, data.data()) != DosError::kNone)
      return give_back(DosError::kReadFault);
    // The new start may reach over several clusters (a program moved down whole).
    if (uint64_t from = i * cb; from < start.size())
      std::copy_n(start.begin() + static_cast<long>(from),
                  static_cast<size_t>(std::min<uint64_t>(cb, start.size() - from)), data.begin());
    if (volume_.Write(g_.ClusterSector(fresh[i]), g_.sectors_per_cluster, data.data()) !=
        DosError::kNone)
      return give_back(DosError::kWriteFault);
  }
  if (fat_.Flush() != DosError::kNone) return give_back(DosError::kWriteFault);
  RawEntry entry = n.entry;
  PutLe16(entry, kDirCluster, fresh.empty() ? 0 : fresh[0]);
  PutLe32(entry, kDirSize, length);
  entry[kDirAttributes] |= kAttrArchive;
  uint16_t time_word, date_word;
  StampNow(time_word, date_word);
  PutLe16(entry, kDirTime, time_word);
  PutLe16(entry, kDirDate, date_word);
  if (directories_.WriteEntry(n.entry_at, entry) != DosError::kNone)
    return give_back(DosError::kWriteFault);
  n.entry = entry;
  std::vector<uint16_t> old = std::move(n.chain);
  n.chain = std::move(fresh);
  fat_.Free(old);
  fat_.Flush();  // a failure here only leaves the old clusters lost: the file is the new one
  return DosError::kNone;
}
