// The one archive reader of collection-scan: libarchive over a host file or over a member
// held in memory, member by member, within one expansion rule for everything read out of
// one host file. A stream that is only compressed (a .gz, .xz, .bz2 or .zst around one
// file) reads as an archive of one member.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct archive;
struct archive_entry;

// Bytes read out of one host file may reach `floor`, or `ratio` times what was read of the
// file itself, whichever is more. Archives read out of its members count towards the same.
struct Expansion {
  uint64_t floor = 1ull << 30;
  uint64_t ratio = 1000;
  uint64_t expanded = 0;
  archive* outer = nullptr;  // the reader of the host file: its compressed bytes so far
  bool Exceeded() const;
};

class ArchiveReader {
 public:
  enum class Next : uint8_t { kMember, kEnd, kDamaged };

  // The host file open at `fd`, or bytes that outlive the reader; `name` is the file's own
  // name (a compressed stream's member is named after it, its suffix dropped).
  ArchiveReader(int fd, const std::string& name, Expansion& expansion);
  ArchiveReader(std::span<const uint8_t> bytes, const std::string& name, Expansion& expansion);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;

  bool opened() const { return opened_; }
  // One compressed stream, no archive format: its member is the whole file.
  bool raw() const { return raw_; }
  // The next regular member with a usable name (others are passed over), the end, or damage
  // (error() says what).
  Next NextMember(uint32_t member_bound);
  // The member's safe path, its declared size (-1 when the archive does not say), its
  // modification time.
  const std::string& name() const { return name_; }
  int64_t declared_size() const { return declared_; }
  int64_t mtime() const;
  // Reads the member's data: bytes read, 0 at its end, -1 on damage or past the expansion
  // bound (error() says which).
  int64_t Read(std::span<uint8_t> into);
  const std::string& error() const { return error_; }

 private:
  void Start(const std::string& name);
  std::unique_ptr<archive, void (*)(archive*)> a_;
  archive_entry* entry_ = nullptr;
  Expansion& expansion_;
  bool opened_ = false;
  bool raw_ = false;  // one compressed stream, no archive format
  uint32_t members_ = 0;
  std::string stream_name_, name_, error_;
  int64_t declared_ = -1;
};

// An archive member's path made safe below a folder: "", ".", ".." and leading "/" parts
// dropped; "" when nothing is left.
std::string SafeMemberPath(const std::string& name);
