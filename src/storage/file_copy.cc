#include "storage/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

namespace ferrylo::storage {
namespace {

constexpr uint64_t KERNEL_COPY_PIECE = uint64_t{1} << 30;
constexpr size_t BUFFER_BYTES = 256 * 1024;

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == EPERM || err == ETXTBSY;
}

}  // namespace

// Copies through one buffer from `copied` up to `limit` or the end.
platform::OsResult<uint64_t> copy_through_buffer(int in, int out, uint64_t limit, uint64_t copied) {
  std::unique_ptr<char[]> buffer;
  while (copied < limit) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(BUFFER_BYTES);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - copied, BUFFER_BYTES));
    const ssize_t n = ::read(in, buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    const auto length = static_cast<size_t>(n);
    if (auto written = platform::write_all(out, {buffer.get(), length}); !written) {
      return std::unexpected(written.error());
    }
    copied += length;
  }
  return copied;
}

platform::OsResult<uint64_t> copy_file_contents(int in, int out,
                                                std::optional<uint64_t> max_bytes) {
  const uint64_t limit = max_bytes.value_or(std::numeric_limits<uint64_t>::max());
  uint64_t copied = 0;

  // A zero answer is not trusted as the end: files such as those of /proc report no size to
  // the in-kernel copy, so the plain reads below make sure.
  while (copied < limit) {
    const size_t piece = static_cast<size_t>(std::min(limit - copied, KERNEL_COPY_PIECE));
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !kernel_copy_unsupported(errno)) return std::unexpected(errno);
    break;
  }

  return copy_through_buffer(in, out, limit, copied);
}

}  // namespace ferrylo::storage
