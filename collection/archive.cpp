#include "collection/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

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
