#include "base/fd_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "base/write_chain.h"
#include "base/write_ring.h"
#include "base/writer.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>
#endif

namespace base {

namespace {

// write() on `fd`, retried after a signal: the count written, or -1 with errno set.
long writeOnce(int fd, std::string_view bytes) {
  for (;;) {
#ifdef _WIN32
    constexpr std::size_t kMaxChunk = 1U << 30;
    const long written =
        ::_write(fd, bytes.data(),
                 static_cast<unsigned>(bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk));
#else
    const long written = ::write(fd, bytes.data(), bytes.size());
#endif
    if (written >= 0 || errno != EINTR) return written;
  }
}

#ifndef _WIN32
bool wouldWait(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Waits until `fd` can take more; an error or hang-up counts as ready, so that the next write
// reports it.
void awaitWritable(int fd) {
  pollfd watched{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
}
#endif

// One write request that waits until `fd` takes some of `bytes`.
WriteResult writeSomeTo(int fd, std::string_view bytes) {
  for (;;) {
    const long written = writeOnce(fd, bytes);
    if (written >= 0) return {static_cast<std::size_t>(written), {}};
#ifndef _WIN32
    // Someone made the descriptor non-blocking: wait for room as a blocking write would.
    if (wouldWait(errno)) {
      awaitWritable(fd);
      continue;
    }
#endif
    return {0, {errno, std::generic_category()}};
  }
}

}  // namespace

FileDescriptorWriter::FileDescriptorWriter(int fd) : fd_(fd) {}

FileDescriptorWriter::~FileDescriptorWriter() = default;

WriteResult FileDescriptorWriter::writeSome(std::string_view bytes) {
  return writeSomeTo(fd_, bytes);
}

std::error_code FileDescriptorWriter::write(std::string_view bytes) {
  const int fd = fd_;  // nothing of *this is read once a write has started
  while (!bytes.empty()) {
    const WriteResult result = writeSomeTo(fd, bytes);
    if (result.error) return result.error;
    if (result.written == 0) return std::make_error_code(std::errc::io_error);  // no progress
    bytes.remove_prefix(result.written);
  }
  return {};
}

WriteResult FileDescriptorWriter::writeWithoutWaiting(std::string_view bytes) {
#if defined(RWF_NOWAIT)
  // RWF_NOWAIT asks the kernel to fail with EAGAIN wherever the write would wait: for room in a
  // pipe or socket buffer, for the page cache, for a lock held across I/O. Descriptors that cannot
  // honour it (regular files on most file systems, terminals) refuse it with EOPNOTSUPP before
  // writing anything. It works whether or not the descriptor is non-blocking, without touching
  // its flags, which it shares with other processes.
  iovec piece{.iov_base = const_cast<char*>(bytes.data()), .iov_len = bytes.size()};
  const ssize_t written = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
  if (written >= 0) {
    const auto count = static_cast<std::size_t>(written);
    return {count, count == bytes.size() ? std::error_code() : std::make_error_code(kWouldBlock)};
  }
  const int error = errno;
  if (wouldWait(error) || error == EINTR) return {0, std::make_error_code(kWouldBlock)};
  if (error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) {
    return {0, std::make_error_code(kNotSupported)};
  }
  return {0, {error, std::generic_category()}};
#else
  return Writer::writeWithoutWaiting(bytes);
#endif
}

namespace {

// Whether a run of writes to `fd` may go through the ring. Not for a regular file: where its file
// system takes RWF_NOWAIT for buffered writes (XFS, btrfs), the ring's writes at the file position
// would take the position without the lock that write() takes, so a line could land on another
// writer's, and one opened for appending could have O_APPEND cleared by another holder meanwhile.
// Its runs go piece by piece (pwritev2 at the position takes the lock, as write() does); the
// chain (openChain) is what keeps a regular file off the thread. No file system here takes
// buffered RWF_NOWAIT writes, so no test can tell the two paths apart.
bool ringMayWrite(int fd) {
#ifdef _WIN32
  static_cast<void>(fd);
  return false;
#else
  struct stat status {};
  return ::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode);
#endif
}

}  // namespace

WriteRing* FileDescriptorWriter::ring() {
  if (!ringTried_) {
    ringTried_ = true;
    if (ringMayWrite(fd_)) ring_ = WriteRing::open();
  }
  return ring_ && ring_->owner() == std::this_thread::get_id() ? ring_.get() : nullptr;
}

RunResult FileDescriptorWriter::writeEachWithoutWaiting(std::span<const std::string_view> pieces) {
  WriteRing* const linked = pieces.size() > 1 ? ring() : nullptr;
  if (linked != nullptr) {
    RunResult run = linked->write(fd_, pieces);
    const bool refused = run.stopped.error == kWouldBlock && run.stopped.written == 0;
    if (!refused) return run;
    // Nothing of the piece went: one plain request tells whether the file had no room, or cannot
    // promise not to wait, and may take it after all. The rest then goes piece by piece, so that
    // a file the ring always refuses costs one wasted system call per run at most.
    RunResult rest = Writer::writeEachWithoutWaiting(pieces.subspan(run.piecesWritten));
    rest.piecesWritten += run.piecesWritten;
    return rest;
  }
  return Writer::writeEachWithoutWaiting(pieces);
}

std::unique_ptr<WriteChain> FileDescriptorWriter::openChain() {
#ifdef _WIN32
  return nullptr;
#else
  // Only a regular file opened for appending: each of its writes lands at the end of the file
  // under the file's own lock, whoever else writes to it. The ring's writes at the file's position
  // would take the position without the lock that write() takes, so with another writer sharing
  // the open file (a parent's standard error) one of them could write over the other's lines; the
  // chain asks each write to append, and stops starting once another holder clears the flag.
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) == 0) return nullptr;
  return WriteChain::openRing(fd_);
#endif
}

bool FileDescriptorWriter::writesPromptly() const {
#ifdef __linux__
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  struct statfs fileSystem {};
  if (::fstatfs(fd_, &fileSystem) != 0) return false;
  // Magic numbers are 32 bits, whatever the width of f_type.
  return isLocalDiskFileSystem(static_cast<std::uint32_t>(fileSystem.f_type));
#else
  return false;
#endif
}

bool isLocalDiskFileSystem(std::uint32_t fileSystemType) {
  // From <linux/magic.h>, spelt out so that the list is the same wherever this is built.
  static constexpr std::array<std::uint32_t, 5> kLocalDisk = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // XFS
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0xF2F52010,  // f2fs
  };
  return std::ranges::find(kLocalDisk, fileSystemType) != kLocalDisk.end();
}

}  // namespace base
