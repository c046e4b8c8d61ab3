#include "platform/folder/listing_batches.h"

#include <fcntl.h>
#include <liburing.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/folder/attributes.h"

namespace folder {
namespace {

// Entries one batch asks about, four requests each: statx by name; and, linked, an O_PATH
// open by name into the ring's own descriptor table, the read of user.DOSATTRIB through it
// and its close. O_PATH opens no device, pipe or socket and needs no permission on the entry;
// with O_NOFOLLOW a link swapped in meanwhile is the link itself, never what it points to.
constexpr unsigned kBatchEntries = 256;
constexpr unsigned kRequestsPerEntry = 4;
enum Step : unsigned { kStat, kOpen, kReadAttribute, kClose };
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;

// Off: where measured (a virtual machine, kernel 6.18) each request of a batch but the opens
// and closes went to one of the kernel's worker threads, which cost more than the plain call
// it saved.
std::atomic<bool> batches_wanted = false;
thread_local bool listed_in_batches = false;

// One thread's ring (a ring takes requests from the thread that made it), its descriptor
// slots and the buffers the kernel fills; unusable for good where the kernel refuses it.
class Ring {
 public:
  Ring() { usable_ = Start(); }
  ~Ring() {
    if (made_) io_uring_queue_exit(&ring_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool Usable() const { return usable_; }
  // Asks about up to kBatchEntries entries in one submission and waits for every answer.
  void Ask(int dir_fd, std::span<EntryFacts> batch);

 private:
  bool Start();

  io_uring ring_{};
  bool made_ = false, usable_ = false;
  struct Answer {
    struct statx stx;
    char value[256];
  };
  std::unique_ptr<Answer[]> answers_;
};

bool Ring::Start() {
  io_uring_params params{};
  // Completions are taken only while this thread waits for them (kernel 6.1); older kernels
  // run them at once.
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER |
                 IORING_SETUP_DEFER_TASKRUN;
  unsigned entries = kBatchEntries * kRequestsPerEntry;
  int made = io_uring_queue_init_params(entries, &ring_, &params);
  if (made == -EINVAL) {
    params = {};
    params.flags = IORING_SETUP_SUBMIT_ALL;
    made = io_uring_queue_init_params(entries, &ring_, &params);
  }
  if (made < 0) return false;  // ENOSYS, EPERM (io_uring_disabled, seccomp), ENOMEM, EINVAL
  made_ = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
  bool all = probe != nullptr;
  for (int op : {IORING_OP_STATX, IORING_OP_OPENAT, IORING_OP_FGETXATTR, IORING_OP_CLOSE})
    all = all && io_uring_opcode_supported(probe, op);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!all || io_uring_register_files_sparse(&ring_, kBatchEntries) < 0) return false;
  answers_ = std::make_unique<Answer[]>(kBatchEntries);
  return true;
}

void Ring::Ask(int dir_fd, std::span<EntryFacts> batch) {
  for (unsigned i = 0; i < batch.size(); ++i) {
    const char* name = batch[i].name->c_str();
    auto request = [&](Step step) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_sqe_set_data64(sqe, uint64_t{i} * kRequestsPerEntry + step);
      return sqe;
    };
    io_uring_prep_statx(request(kStat), dir_fd, name, AT_SYMLINK_NOFOLLOW, kStatxMask,
                        &answers_[i].stx);
    io_uring_sqe* open = request(kOpen);
    io_uring_prep_openat_direct(open, dir_fd, name, O_PATH | O_NOFOLLOW, 0, i);
    open->flags |= IOSQE_IO_LINK;  // a failed open cancels the read and the close
    io_uring_sqe* read = request(kReadAttribute);
    io_uring_prep_fgetxattr(read, static_cast<int>(i), kDosAttribName, answers_[i].value,
                            sizeof answers_[i].value);
    read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;  // closed whatever the read gives
    io_uring_prep_close_direct(request(kClose), i);
  }
  unsigned waiting = static_cast<unsigned>(batch.size()) * kRequestsPerEntry;
  int submitted;
  do submitted = io_uring_submit_and_wait(&ring_, waiting);
  while (submitted == -EINTR || submitted == -EAGAIN || submitted == -EBUSY);
  if (submitted < 0) {
    // Nothing was taken: the ring is left as it is and not used again.
    usable_ = false;
    return;
  }
  while (waiting > 0) {
    io_uring_cqe* cqe;
    int got = io_uring_wait_cqe(&ring_, &cqe);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got < 0) {
      // The answers still due are not waited for: the buffers are the ring's, never used
      // again; what is missing is asked plainly.
      usable_ = false;
      return;
    }
    uint64_t data = io_uring_cqe_get_data64(cqe);
    int result = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    --waiting;
    EntryFacts& facts = batch[data / kRequestsPerEntry];
    const Answer& answer = answers_[data / kRequestsPerEntry];
    switch (data % kRequestsPerEntry) {
      case kStat:
        if (result == 0 && (answer.stx.stx_mask & kStatxMask) == kStatxMask) {
          facts.stated = true;
          facts.st.st_mode = answer.stx.stx_mode;
          facts.st.st_size = static_cast<off_t>(answer.stx.stx_size);
          facts.st.st_mtim.tv_sec = answer.stx.stx_mtime.tv_sec;
          facts.st.st_mtim.tv_nsec = answer.stx.stx_mtime.tv_nsec;
        }
        break;
      case kReadAttribute:
        // ECANCELED: the entry did not open (gone, or a kind O_PATH refuses); EBADF: the
        // kernel reads no attribute through an O_PATH descriptor. Both are asked plainly.
        if (result == -EBADF) usable_ = false;
        if (result == -ECANCELED || result == -EBADF) break;
        facts.attribute_asked = true;  // any other failure: no attribute, as a plain read
        if (result >= 0) facts.attribute = ParseDosAttrib(answer.value, result);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void ExamineInBatches(int dir_fd, std::span<EntryFacts> facts) {
  listed_in_batches = false;
  if (!batches_wanted) return;
  thread_local Ring ring;
  for (size_t at = 0; at < facts.size() && ring.Usable(); at += kBatchEntries)
    ring.Ask(dir_fd, facts.subspan(at, std::min<size_t>(kBatchEntries, facts.size() - at)));
  listed_in_batches = ring.Usable();
}

void UseListingBatches(bool use) { batches_wanted = use; }

bool ListingBatchesOn() { return batches_wanted; }

bool ListedInBatches() { return listed_in_batches; }

}  // namespace folder
