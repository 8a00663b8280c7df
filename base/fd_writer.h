// Writes to a file descriptor the writer does not own (standard output, standard error).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "base/writer.h"

namespace base {

// The descriptor stays its owner's, and may be shared with other processes.
// Another holder may have made the descriptor non-blocking: a full pipe then means waiting for
// room, as it does for a blocking one, never a lost write. No member is read after a write
// request returns, so a write may outlive the object it was called on (a thread left stuck in
// it at exit).
//
// On Linux a run of several pieces goes through an io_uring of the writer's, made on first use by
// the thread that uses it (other threads write piece by piece): all of the run's write requests
// for one system call; a regular file's runs go piece by piece, and one opened for appending has
// a chain of its own (openChain).
//
// A regular file on a local disk file system writes promptly (writesPromptly): a buffered write
// there lands in the page cache and returns in about a microsecond, and a full disk fails it at
// once. Network and FUSE file systems, whose writes can wait on a server or a daemon for ever,
// terminals, and any file system not known here do not.
class WriteRing;
class FileDescriptorWriter final : public Writer {
 public:
  explicit FileDescriptorWriter(int fd);
  FileDescriptorWriter(const FileDescriptorWriter&) = delete;
  FileDescriptorWriter& operator=(const FileDescriptorWriter&) = delete;
  ~FileDescriptorWriter() override;
  std::error_code write(std::string_view bytes) override;
  WriteResult writeSome(std::string_view bytes) override;
  WriteResult writeWithoutWaiting(std::string_view bytes) override;
  RunResult writeEachWithoutWaiting(std::span<const std::string_view> pieces) override;
  std::unique_ptr<WriteChain> openChain() override;
  [[nodiscard]] bool writesPromptly() const override;

 private:
  // The ring, if this thread may use it.
  WriteRing* ring();

  int fd_;
  bool ringTried_ = false;
  std::unique_ptr<WriteRing> ring_;
};

// Whether a file system, named by its `statfs` f_type (its magic number), is a local disk file
// system whose buffered writes return about at once: ext2/3/4, XFS, btrfs, tmpfs, f2fs.
[[nodiscard]] bool isLocalDiskFileSystem(std::uint32_t fileSystemType);

}  // namespace base
