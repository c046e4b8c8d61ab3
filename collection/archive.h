// The one archive reader of collection-scan: libarchive over a host file or over a member
// held in memory, member by member, within one expansion rule for everything read out of
// one host file. A stream that is only compressed (a .gz, .xz, .bz2 or .zst around one
// file) reads as an archive of one member.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

// Reads up to `into.size()` bytes of a host file from `at` on, fewer only where the file ends:
// bytes read, -1 on an error.
ssize_t ReadUpTo(int fd, uint64_t at, std::span<uint8_t> into);

// Bytes read out of one host file may reach `floor`, or `ratio` times what was read of the
// file itself, whichever is more. Archives read out of its members count towards the same.
struct Expansion {
  uint64_t floor = 1ull << 30;
  uint64_t ratio = 1000;
  uint64_t expanded = 0;
  archive* outer = nullptr;  // the reader of the host file: its compressed bytes so far
  bool Exceeded() const;
  bool Allows(uint64_t more) const;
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

  // A deflated or stored member of a zip file on the host can also be read straight from the
  // file, past libarchive (which then still stands at the member's first byte): its compressed
  // bytes in one read, inflated whole. Only a member whose central directory entry, local
  // header and data descriptor agree is read so, and only what checks out is given: the bytes
  // inflate to exactly its size, ending exactly at its compressed size, with its CRC-32. For
  // anything else Read reads it as always, and says what is wrong.
  //
  // Whether the current member can be read so.
  bool Direct();
  // Its compressed size (held while it is inflated).
  uint64_t DirectPacked() const { return direct_.packed; }
  // Its first `n` bytes (fewer when it is shorter) into `into`; false when they cannot be had.
  bool DirectHead(std::vector<uint8_t>& into, size_t n);
  // The whole member into `into`, counted towards the expansion; false when it does not
  // check out, or could reach the expansion bound (into is then empty).
  bool DirectWhole(std::vector<uint8_t>& into);
  // Or counted now as read whole (false: it could reach the bound), to be inflated elsewhere
  // from the entry and the file: Inflate, true when it checks out.
  bool DirectTake();
  int fd() const { return fd_; }

  // A zip file's central directory entry (32-bit sizes only).
  struct ZipEntry {
    std::string name;
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t packed = 0, size = 0, header_at = 0, data_at = 0;
  };
  const ZipEntry& direct_entry() const { return direct_; }
  // A member's bytes from the file open at `fd`, inflated into `into` (its size): true when
  // they inflate to exactly its size, end exactly at its compressed size and have its CRC-32.
  static bool Inflate(int fd, const ZipEntry& entry, std::span<uint8_t> into);

 private:
  void Start(const std::string& name);
  std::unique_ptr<archive, void (*)(archive*)> a_;
  int fd_ = -1;                // the host file, for members read straight from it
  bool zip_indexed_ = false;   // zip_ was read (empty when the file cannot be read so)
  std::vector<ZipEntry> zip_;  // the central directory, in the order of the local headers
  size_t zip_next_ = 0;        // the first entry not yet matched to a member
  uint64_t zip_file_size_ = 0;
  ZipEntry direct_;  // the current member's, when Direct()
  bool direct_ok_ = false;
  uint64_t direct_counted_ = 0;  // of it, counted towards the expansion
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
