// FileDescriptorWriter on real descriptors: writes that must not wait never do, and writes that
// may wait do so instead of losing bytes when the descriptor was made non-blocking.
#include "base/fd_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/run_context.h"

namespace {

// Both ends of a pipe or socket pair, closed on the way out.
struct Ends {
  int read = -1;
  int write = -1;
  Ends() = default;
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
  ~Ends() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)), 0);
}

void makePipe(Ends& ends) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  ends.read = fds[0];
  ends.write = fds[1];
}

// Fills the pipe to the last byte, with 'f's; the write end is left as `nonBlocking` says.
void fill(const Ends& ends, bool nonBlocking) {
  setNonBlocking(ends.write, true);
  const std::string page(4096, 'f');
  for (const std::size_t size : {page.size(), std::size_t{1}}) {
    while (::write(ends.write, page.data(), size) > 0) {
    }
  }
  setNonBlocking(ends.write, nonBlocking);
}

// Reads until the end of the stream.
std::string readAll(int fd) {
  std::string out;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

constexpr std::string_view kLine = "{\"event\":\"corvel.tool.request\"}\n";

// Whether the system refuses writes that must not wait even on a pipe with room, as qemu-user
// does (it takes pwritev2 without flags only, and has no io_uring either), with an error the writer
// reads as "not supported". A Linux kernel takes RWF_NOWAIT on a pipe, so there this is false.
bool systemRefusesWritesThatMustNotWait() {
  Ends ends;
  makePipe(ends);
  char byte = 'x';
  iovec piece{.iov_base = &byte, .iov_len = 1};
  if (::pwritev2(ends.write, &piece, 1, -1, RWF_NOWAIT) >= 0) return false;
  return errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
}

constexpr const char* kRefusedHere =
    "this system refuses RWF_NOWAIT on a pipe (an emulator?), so the kernel's writes that must not "
    "wait cannot be tried; WritesThatMustNotWaitNeverDo checks that each is then refused whole";

TEST(FileDescriptorWriter, WritesThatMustNotWaitNeverDo) {
  base::ignoreBrokenPipe();
  struct Case {
    std::string name;
    std::function<void(Ends&)> open;
    // What writeWithoutWaiting may answer: the whole line, or an error and nothing written.
    bool mayTakeAll;
    std::errc error;  // the one error allowed (if not all went)
  };
  const std::vector<Case> cases = {
      {"pipe with room", makePipe, true, base::kNotSupported},
      {"full blocking pipe",
       [](Ends& ends) {
         makePipe(ends);
         fill(ends, false);
       },
       false, base::kWouldBlock},
      {"full non-blocking pipe",
       [](Ends& ends) {
         makePipe(ends);
         fill(ends, true);
       },
       false, base::kWouldBlock},
      {"socket",
       [](Ends& ends) {
         std::array<int, 2> fds{};
         ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
         ends.read = fds[0];
         ends.write = fds[1];
       },
       true, base::kNotSupported},
      {"null device", [](Ends& ends) { ends.write = ::open("/dev/null", O_WRONLY); }, true,
       base::kNotSupported},
      // Some file systems write to the page cache without waiting, others refuse.
      {"regular file",
       [](Ends& ends) {
         char name[] = "/tmp/corvel-writer-XXXXXX";
         ends.write = ::mkstemp(name);
         ::unlink(name);
       },
       true, base::kNotSupported},
      {"closed stream held by a read-only descriptor",
       [](Ends& ends) { ends.write = ::open("/dev/null", O_RDONLY); }, false,
       std::errc::bad_file_descriptor},
      {"broken pipe",
       [](Ends& ends) {
         makePipe(ends);
         ::close(std::exchange(ends.read, -1));
       },
       false, std::errc::broken_pipe},
  };
  // Where the system refuses them, every such write must be refused as not supported with nothing
  // written, so that the line goes to a writer that may wait instead.
  const bool refused = systemRefusesWritesThatMustNotWait();
  // One line alone, and a run of three, which goes through the writer's ring.
  for (const std::size_t pieces : {1, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + std::to_string(pieces) + " piece(s)" +
                   (refused ? ", refused by the system" : ""));
      Ends ends;
      c.open(ends);
      ASSERT_GE(ends.write, 0);
      base::FileDescriptorWriter writer(ends.write);
      const std::vector<std::string_view> run(pieces, kLine);
      const auto [piecesWritten, stopped] =
          pieces == 1 ? base::RunResult{0, writer.writeWithoutWaiting(kLine)}
                      : writer.writeEachWithoutWaiting(run);
      if (!stopped.error) {
        EXPECT_TRUE(c.mayTakeAll && !refused);
        EXPECT_EQ(pieces == 1 ? stopped.written : piecesWritten,
                  pieces == 1 ? kLine.size() : pieces);
      } else {
        EXPECT_EQ(stopped.error, std::make_error_code(refused ? base::kNotSupported : c.error))
            << stopped.error.message();
        EXPECT_EQ(piecesWritten, 0u);
        EXPECT_EQ(stopped.written, 0u);
      }
    }
  }
}

TEST(FileDescriptorWriter, ARunStopsAtTheFirstPieceThatDoesNotGoAndNothingLaterOvertakesIt) {
  if (systemRefusesWritesThatMustNotWait()) GTEST_SKIP() << kRefusedHere;
  // A pipe of one page with 200 bytes of room: the a's fit, the b's do not, and the c's would
  // fit in what the a's left, but must not go before the b's.
  Ends ends;
  makePipe(ends);
  ASSERT_EQ(::fcntl(ends.write, F_SETPIPE_SZ, 4096), 4096);
  const std::string filler(4096 - 200, 'f');
  ASSERT_EQ(::write(ends.write, filler.data(), filler.size()), 4096 - 200);
  const std::string a(100, 'a');
  const std::string b(150, 'b');
  const std::string c(50, 'c');
  base::FileDescriptorWriter writer(ends.write);
  const std::vector<std::string_view> run = {a, b, c};
  const auto [piecesWritten, stopped] = writer.writeEachWithoutWaiting(run);
  EXPECT_EQ(piecesWritten, 1u);
  EXPECT_EQ(stopped.error, std::make_error_code(base::kWouldBlock));
  EXPECT_EQ(stopped.written, 0u);
  ::close(std::exchange(ends.write, -1));
  const std::string got = readAll(ends.read);
  EXPECT_TRUE(got.starts_with(filler));
  EXPECT_EQ(got.substr(filler.size()), a);
}

TEST(FileDescriptorWriter, APieceThatGoesInPartIsShortAndStopsTheRun) {
  if (systemRefusesWritesThatMustNotWait()) GTEST_SKIP() << kRefusedHere;
  // A socket takes part of a piece larger than its buffer. Alone, the piece says it went short, or
  // its caller would take the rest for written; in a run, the piece after it must not follow the
  // part, or the rest, written later, would come after it.
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "in a run");
    Ends ends;
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
    ends.read = fds[0];
    ends.write = fds[1];
    const std::string big(1 << 20, 'b');
    const std::string small = "s\n";
    base::FileDescriptorWriter writer(ends.write);
    const std::vector<std::string_view> run = {big, small};
    const auto [piecesWritten, stopped] = alone
                                              ? base::RunResult{0, writer.writeWithoutWaiting(big)}
                                              : writer.writeEachWithoutWaiting(run);
    EXPECT_EQ(piecesWritten, 0u);
    EXPECT_EQ(stopped.error, std::make_error_code(base::kWouldBlock));
    EXPECT_GT(stopped.written, 0u);
    EXPECT_LT(stopped.written, big.size());
    ::close(std::exchange(ends.write, -1));
    EXPECT_EQ(readAll(ends.read), big.substr(0, stopped.written));
  }
}

TEST(FileDescriptorWriter, ARunLongerThanOneSubmissionGoesWholeAndInOrder) {
  if (systemRefusesWritesThatMustNotWait()) GTEST_SKIP() << kRefusedHere;
  Ends ends;
  makePipe(ends);
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i)
    lines.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '.') + "\n");
  const std::vector<std::string_view> run(lines.begin(), lines.end());
  base::FileDescriptorWriter writer(ends.write);
  const auto [piecesWritten, stopped] = writer.writeEachWithoutWaiting(run);
  EXPECT_EQ(piecesWritten, lines.size());
  EXPECT_FALSE(stopped.error) << stopped.error.message();
  ::close(std::exchange(ends.write, -1));
  std::string expected;
  for (const auto& l : lines)
    expected += l;
  EXPECT_EQ(readAll(ends.read), expected);
}

TEST(FileDescriptorWriter, NonBlockingPipeIsWaitedForNotGivenUp) {
  // More than a pipe holds, into a full pipe that someone else made non-blocking: every byte
  // arrives, in order, once the reader gets going.
  Ends ends;
  makePipe(ends);
  fill(ends, true);
  std::string bytes;
  for (int i = 0; bytes.size() < 300000; ++i)
    bytes += std::to_string(i) + "\n";
  base::FileDescriptorWriter writer(ends.write);
  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drained = readAll(ends.read);
  });
  const std::error_code error = writer.write(bytes);
  ::close(std::exchange(ends.write, -1));  // the reader's end of the stream, whatever happened
  reader.join();
  EXPECT_FALSE(error) << error.message();
  ASSERT_GE(drained.size(), bytes.size());
  EXPECT_EQ(drained.substr(drained.size() - bytes.size()), bytes);
  EXPECT_EQ(drained.find_first_not_of('f'), drained.size() - bytes.size());
}

// Only local disk file systems write promptly; whatever can wait on a server or a daemon (network,
// FUSE, a layer over another file system) and whatever is not known here keeps the writer's thread.
TEST(FileDescriptorWriter, OnlyLocalDiskFileSystemsWritePromptly) {
  const struct {
    const char* name;
    std::uint32_t type;  // statfs f_type
    bool local;
  } cases[] = {
      {"ext2, ext3, ext4", 0xEF53, true},
      {"XFS", 0x58465342, true},
      {"btrfs", 0x9123683E, true},
      {"tmpfs", 0x01021994, true},
      {"f2fs", 0xF2F52010, true},
      {"NFS", 0x6969, false},
      {"SMB2", 0xFE534D42, false},
      {"CIFS", 0xFF534D42, false},
      {"FUSE", 0x65735546, false},
      {"9p", 0x01021997, false},
      {"overlayfs", 0x794C7630, false},
      {"ceph", 0x00C36400, false},
      {"procfs", 0x9FA0, false},
      {"none at all", 0, false},
      // ext4's magic in the high half of a wider f_type is another number.
      {"ext4's in the wrong half", 0xEF530000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::isLocalDiskFileSystem(c.type), c.local) << c.name;
}

// What a real descriptor says: a regular file as its file system is classified, anything else not
// at all (a pipe, a character device), however fast it is.
TEST(FileDescriptorWriter, WritesPromptlyOnlyToARegularFileOnALocalDisk) {
  Ends ends;
  makePipe(ends);
  EXPECT_FALSE(base::FileDescriptorWriter(ends.write).writesPromptly()) << "a pipe";
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(base::FileDescriptorWriter(null).writesPromptly()) << "/dev/null";
  ::close(null);
  const char* dir = std::getenv("TMPDIR");
  for (const std::string& directory :
       {std::string(dir != nullptr ? dir : "/tmp"), std::string("/dev/shm")}) {
    std::string path = directory + "/corvel-fs-XXXXXX";
    const int file = ::mkstemp(path.data());
    if (file < 0) continue;  // no such directory here
    ::unlink(path.c_str());
    struct statfs fileSystem {};
    ASSERT_EQ(::fstatfs(file, &fileSystem), 0);
    EXPECT_EQ(base::FileDescriptorWriter(file).writesPromptly(),
              base::isLocalDiskFileSystem(static_cast<std::uint32_t>(fileSystem.f_type)))
        << path;
    ::close(file);
  }
}

}  // namespace
