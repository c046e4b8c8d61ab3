#include "collection/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bytes.h"

ssize_t ReadUpTo(int fd, uint64_t at, std::span<uint8_t> into) {
  size_t got = 0;
  while (got < into.size()) {
    ssize_t n = pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c += 0x20;
  return s;
}

// The member of a compressed stream: the file's name without its compression suffix.
std::string StreamMemberName(const std::string& file) {
  std::string base = file.substr(file.find_last_of('/') + 1), lower = Lower(base);
  for (const char* suffix : {".gz", ".xz", ".bz2", ".zst", ".lz", ".lzma", ".z"}) {
    std::string s = suffix;
    if (lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0)
      return base.substr(0, base.size() - s.size());
  }
  return base.empty() ? "data" : base + ".data";
}

std::string ErrorOf(archive* a, const char* otherwise) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : otherwise;
}

// Reads exactly `n` bytes at `at`; false on an error or a short file.
bool ReadExactly(int fd, uint64_t at, uint8_t* into, size_t n) {
  return ReadUpTo(fd, at, std::span(into, n)) == static_cast<ssize_t>(n);
}

// Whether an extra field holds a Zip64 record (sizes past 32 bits, read differently).
bool HasZip64(std::span<const uint8_t> extra) {
  for (size_t at = 0; at + 4 <= extra.size(); at += 4 + Le16(extra, at + 2))
    if (Le16(extra, at) == 0x0001) return true;
  return false;
}

constexpr uint32_t kCentralMark = 0x02014b50, kLocalMark = 0x04034b50, kEndMark = 0x06054b50,
                   kDescriptorMark = 0x08074b50;
constexpr uint16_t kEncrypted = 1 << 0, kSizesAfter = 1 << 3, kStrongEncryption = 1 << 6;
constexpr uint16_t kStored = 0, kDeflated = 8;
constexpr uint64_t kCentralBound = 16ull << 20;  // a larger directory is left to libarchive

// A zip file's central directory, entries in the order of their local headers; empty when
// the file does not end in a plain (not Zip64, not prefixed) directory.
std::vector<ArchiveReader::ZipEntry> ReadCentralDirectory(int fd, uint64_t& size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 22) return {};
  size = static_cast<uint64_t>(st.st_size);
  const uint64_t tail_at = size - std::min<uint64_t>(size, 22 + 0xFFFF);
  std::vector<uint8_t> tail(size - tail_at);
  if (!ReadExactly(fd, tail_at, tail.data(), tail.size())) return {};
  // The end record: its comment reaches the end of the file.
  size_t end = tail.size() - 22;
  for (;; --end) {
    if (Le32(tail, end) == kEndMark && end + 22 + Le16(tail, end + 20) == tail.size()) break;
    if (end == 0) return {};
  }
  const auto e = std::span<const uint8_t>(tail).subspan(end);
  const uint64_t count = Le16(e, 10), central_size = Le32(e, 12), central_at = Le32(e, 16);
  if (Le16(e, 4) != 0 || Le16(e, 6) != 0 || Le16(e, 8) != count || count == 0xFFFF ||
      central_at + central_size != tail_at + end || central_size > kCentralBound)
    return {};
  std::vector<uint8_t> central(central_size);
  if (!ReadExactly(fd, central_at, central.data(), central.size())) return {};
  std::vector<ArchiveReader::ZipEntry> entries;
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > central.size() || Le32(central, at) != kCentralMark) return {};
    const auto c = std::span<const uint8_t>(central).subspan(at);
    size_t name = Le16(c, 28), extra = Le16(c, 30), comment = Le16(c, 32);
    if (at + 46 + name + extra + comment > central.size()) return {};
    ArchiveReader::ZipEntry z{
        .name = std::string(reinterpret_cast<const char*>(c.data() + 46), name),
        .flags = Le16(c, 8),
        .method = Le16(c, 10),
        .crc = Le32(c, 16),
        .packed = Le32(c, 20),
        .size = Le32(c, 24),
        .header_at = Le32(c, 42)};
    // Zip64 records or markers: not read so (an entry no member will match).
    if (HasZip64(c.subspan(46 + name, extra)) || z.packed == 0xFFFFFFFF || z.size == 0xFFFFFFFF ||
        z.header_at == 0xFFFFFFFF)
      z.name.clear();
    entries.push_back(std::move(z));
    at += 46 + name + extra + comment;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.header_at < b.header_at; });
  // Two entries over one local header: left to libarchive.
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].header_at == entries[i - 1].header_at) return {};
  return entries;
}

libdeflate_decompressor* Inflater() {
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return d.get();
}

archive* NewReader() {
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  // Last, so that any archive format is taken before it: one compressed file.
  archive_read_support_format_raw(a);
  return a;
}

}  // namespace

bool Expansion::Exceeded() const {
  uint64_t read =
      outer != nullptr
          ? static_cast<uint64_t>(std::max<la_int64_t>(archive_filter_bytes(outer, -1), 0))
          : 0;
  return expanded > std::max(floor, ratio * read);
}

ArchiveReader::ArchiveReader(int fd, const std::string& name, Expansion& expansion)
    : a_(NewReader(), [](archive* a) { archive_read_free(a); }), expansion_(expansion) {
  opened_ = archive_read_open_fd(a_.get(), fd, 1 << 16) == ARCHIVE_OK;
  fd_ = fd;
  if (expansion_.outer == nullptr) expansion_.outer = a_.get();
  Start(name);
}

ArchiveReader::ArchiveReader(std::span<const uint8_t> bytes, const std::string& name,
                             Expansion& expansion)
    : a_(NewReader(), [](archive* a) { archive_read_free(a); }), expansion_(expansion) {
  opened_ = archive_read_open_memory(a_.get(), bytes.data(), bytes.size()) == ARCHIVE_OK;
  Start(name);
}

ArchiveReader::~ArchiveReader() {
  if (expansion_.outer == a_.get()) expansion_.outer = nullptr;
}

void ArchiveReader::Start(const std::string& name) {
  stream_name_ = StreamMemberName(name);
  if (!opened_) error_ = ErrorOf(a_.get(), "not an archive");
}

ArchiveReader::Next ArchiveReader::NextMember(uint32_t member_bound) {
  direct_ok_ = false;
  direct_counted_ = 0;
  if (!opened_) return Next::kDamaged;
  for (;;) {
    int r = archive_read_next_header(a_.get(), &entry_);
    if (r == ARCHIVE_EOF) return Next::kEnd;
    if (r < ARCHIVE_WARN) {
      error_ = ErrorOf(a_.get(), "unreadable member header");
      return Next::kDamaged;
    }
    raw_ = archive_format(a_.get()) == ARCHIVE_FORMAT_RAW;
    // Taken as one compressed file only when it is compressed: otherwise its mark promised
    // an archive that libarchive could not read.
    if (raw_ && archive_filter_count(a_.get()) < 2) {
      error_ = "not an archive that can be read";
      return Next::kDamaged;
    }
    if (++members_ > member_bound) {
      error_ = "more than " + std::to_string(member_bound) + " members";
      return Next::kDamaged;
    }
    // The name as the archive holds it: UTF-8 where it says so, else its own bytes.
    const char* raw_name = archive_entry_pathname_utf8(entry_);
    if (raw_name == nullptr) raw_name = archive_entry_pathname(entry_);
    name_ = raw_ ? stream_name_ : SafeMemberPath(raw_name != nullptr ? raw_name : "");
    if (archive_entry_filetype(entry_) != AE_IFREG && !raw_) continue;
    if (name_.empty()) continue;
    declared_ = !raw_ && archive_entry_size_is_set(entry_) ? archive_entry_size(entry_) : -1;
    return Next::kMember;
  }
}

int64_t ArchiveReader::mtime() const {
  return archive_entry_mtime_is_set(entry_) ? archive_entry_mtime(entry_) : 0;
}

int64_t ArchiveReader::Read(std::span<uint8_t> into) {
  // Read through libarchive after all: from the member's first byte, counted from there.
  expansion_.expanded -= direct_counted_;
  direct_counted_ = 0;
  direct_ok_ = false;
  la_ssize_t n = archive_read_data(a_.get(), into.data(), into.size());
  if (n < 0) {
    error_ = name_ + ": " + ErrorOf(a_.get(), "unreadable data");
    return -1;
  }
  expansion_.expanded += static_cast<uint64_t>(n);
  if (expansion_.Exceeded()) {
    error_ = "expands more than " + std::to_string(expansion_.ratio) +
             " times its size (an archive bomb?)";
    return -1;
  }
  return n;
}

bool ArchiveReader::Direct() {
  if (direct_ok_) return true;
  if (fd_ < 0 || entry_ == nullptr || raw_ || declared_ < 0 ||
      (archive_format(a_.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP)
    return false;
  if (!zip_indexed_) {
    zip_indexed_ = true;
    zip_ = ReadCentralDirectory(fd_, zip_file_size_);
  }
  // The member is the next entry of the same name and size; entries before it that no
  // member matched (folders, links) are passed over.
  const char* name = archive_entry_pathname(entry_);
  if (name == nullptr) return false;
  size_t i = zip_next_;
  while (i < zip_.size() &&
         (zip_[i].name != name || zip_[i].size != static_cast<uint64_t>(declared_)))
    ++i;
  if (i == zip_.size()) return false;
  zip_next_ = i + 1;
  ZipEntry z = zip_[i];
  if ((z.flags & (kEncrypted | kStrongEncryption)) != 0 ||
      (z.method != kStored && z.method != kDeflated) || (z.method == kStored && z.packed != z.size))
    return false;
  // The local header: the same name, flags and method (and sizes and CRC when it holds them).
  std::vector<uint8_t> local(30 + z.name.size());
  if (!ReadExactly(fd_, z.header_at, local.data(), local.size()) || Le32(local, 0) != kLocalMark ||
      Le16(local, 6) != z.flags || Le16(local, 8) != z.method || Le16(local, 26) != z.name.size() ||
      std::memcmp(&local[30], z.name.data(), z.name.size()) != 0)
    return false;
  if ((z.flags & kSizesAfter) == 0 &&
      (Le32(local, 14) != z.crc || Le32(local, 18) != z.packed || Le32(local, 22) != z.size))
    return false;
  const size_t extra = Le16(local, 28);
  std::vector<uint8_t> extras(extra);
  if (!ReadExactly(fd_, z.header_at + local.size(), extras.data(), extra) || HasZip64(extras))
    return false;
  z.data_at = z.header_at + local.size() + extra;
  // The compressed bytes (and descriptor) lie in the file, and are no more than a deflate
  // stream of the member's size can take: what is held to inflate stays bounded by the
  // member's size, whatever the directory claims.
  const uint64_t descriptor = (z.flags & kSizesAfter) != 0 ? 16 : 0;
  if (z.data_at + z.packed + descriptor > zip_file_size_ || z.packed > z.size + z.size / 8 + 1024)
    return false;
  direct_ = std::move(z);
  direct_ok_ = true;
  return true;
}

// Whether `more` bytes expanded now stay within the bound at every point of reading them
// through libarchive, which will have read at least as much of the file as now by then.
bool Expansion::Allows(uint64_t more) const {
  uint64_t read =
      outer != nullptr
          ? static_cast<uint64_t>(std::max<la_int64_t>(archive_filter_bytes(outer, -1), 0))
          : 0;
  return expanded + more <= std::max(floor, ratio * read);
}

bool ArchiveReader::DirectHead(std::vector<uint8_t>& into, size_t n) {
  into.clear();
  if (!direct_ok_) return false;
  n = static_cast<size_t>(std::min<uint64_t>(n, direct_.size));
  if (!expansion_.Allows(n)) return false;
  into.resize(n);
  bool whole = false;
  if (direct_.method == kStored) {
    whole = ReadExactly(fd_, direct_.data_at, into.data(), n);
  } else {
    // Inflated from the first compressed bytes: 16 KiB hold the first 4 KiB of any stream
    // a zip tool writes.
    std::vector<uint8_t> packed(static_cast<size_t>(std::min<uint64_t>(direct_.packed, 16 << 10)));
    z_stream z{};
    if (ReadExactly(fd_, direct_.data_at, packed.data(), packed.size()) &&
        inflateInit2(&z, -MAX_WBITS) == Z_OK) {
      z.next_in = packed.data();
      z.avail_in = static_cast<uInt>(packed.size());
      z.next_out = into.data();
      z.avail_out = static_cast<uInt>(n);
      int r = inflate(&z, Z_SYNC_FLUSH);
      whole = z.avail_out == 0 && (r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR);
      inflateEnd(&z);
    }
  }
  if (!whole) {
    into.clear();
    return false;
  }
  // Counted as when libarchive reads it.
  expansion_.expanded += n;
  direct_counted_ = n;
  return true;
}

bool ArchiveReader::Inflate(int fd, const ZipEntry& z, std::span<uint8_t> into) {
  if (into.size() != z.size) return false;
  const bool descriptor = (z.flags & kSizesAfter) != 0;
  std::vector<uint8_t> packed(static_cast<size_t>(z.packed) + (descriptor ? 16 : 0));
  if (!ReadExactly(fd, z.data_at, packed.data(), packed.size())) return false;
  if (descriptor) {
    const auto d = std::span<const uint8_t>(packed).subspan(z.packed);
    if (Le32(d, 0) != kDescriptorMark || Le32(d, 4) != z.crc || Le32(d, 8) != z.packed ||
        Le32(d, 12) != z.size)
      return false;
  }
  bool whole = false;
  if (z.method == kStored) {
    std::memcpy(into.data(), packed.data(), into.size());
    whole = true;
  } else {
    size_t in = 0, out = 0;
    whole = libdeflate_deflate_decompress_ex(Inflater(), packed.data(), z.packed, into.data(),
                                             into.size(), &in, &out) == LIBDEFLATE_SUCCESS &&
            in == z.packed && out == into.size();
  }
  return whole && libdeflate_crc32(0, into.data(), into.size()) == z.crc;
}

bool ArchiveReader::DirectTake() {
  if (!direct_ok_ || !expansion_.Allows(direct_.size - direct_counted_)) return false;
  expansion_.expanded += direct_.size - direct_counted_;
  direct_counted_ = direct_.size;
  return true;
}

bool ArchiveReader::DirectWhole(std::vector<uint8_t>& into) {
  into.clear();
  if (!direct_ok_ || !expansion_.Allows(direct_.size - direct_counted_)) return false;
  into.resize(static_cast<size_t>(direct_.size));
  if (!Inflate(fd_, direct_, into)) {
    into.clear();
    return false;
  }
  return DirectTake();
}

std::string SafeMemberPath(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}
