// The io_uring chain on a real file: which descriptors get one, and what the kernel does with a
// chain: pieces in order and whole, appending though the open file stops appending, one piece cut
// short stopping the rest, the descriptor readable once the chain is decided.
#include "base/write_chain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_writer.h"
#include "tests/base/temp_file.h"

namespace {

using test::TempFile;

constexpr int kAppend = O_WRONLY | O_APPEND;

// Waits until the chain's descriptor is readable, then takes the outcome, which must be there.
std::optional<base::RunResult> awaitOutcome(base::WriteChain& chain) {
  pollfd watched{.fd = chain.descriptor(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&watched, 1, 10'000), 1) << "the chain's descriptor never turned readable";
  return chain.reap();
}

// Only a regular file opened for appending gets a chain: its writes land at the end whoever else
// writes to it, where writes at the position could write over another writer's lines.
TEST(WriteChain, OnlyARegularFileOpenedForAppendingGetsOne) {
  TempFile atPosition(O_WRONLY);
  EXPECT_EQ(base::FileDescriptorWriter(atPosition.fd()).openChain(), nullptr);
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
  ::fcntl(pipe[1], F_SETFL, ::fcntl(pipe[1], F_GETFL) | O_APPEND);
  EXPECT_EQ(base::FileDescriptorWriter(pipe[1]).openChain(), nullptr);
  ::close(pipe[0]);
  ::close(pipe[1]);
  TempFile append(kAppend);
  if (!base::WriteChain::openRing(append.fd())) GTEST_SKIP() << "no io_uring here";
  EXPECT_NE(base::FileDescriptorWriter(append.fd()).openChain(), nullptr);
}

TEST(WriteChain, PiecesLandInOrderAndWholeAndTheDescriptorTellsWhenTheChainIsDone) {
  TempFile file(kAppend);
  auto chain = base::FileDescriptorWriter(file.fd()).openChain();
  if (!chain) GTEST_SKIP() << "no io_uring here";
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    lines.push_back("line " + std::to_string(i) + "\n");
    expected += lines.back();
  }
  const std::vector<std::string_view> pieces(lines.begin(), lines.end());
  std::size_t next = 0;
  // More than one chain takes: each starts what it can, the next one the rest.
  while (next < pieces.size()) {
    const std::size_t started = chain->start(std::span(pieces).subspan(next));
    ASSERT_GT(started, 0U);
    EXPECT_EQ(chain->start(pieces), 0U) << "a second chain started while one was in flight";
    const auto outcome = awaitOutcome(*chain);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->piecesWritten, started);
    EXPECT_FALSE(outcome->stopped.error);
    next += started;
  }
  EXPECT_EQ(file.text(), expected);
}

// Another holder of the open file clears O_APPEND and moves the position back while a chain is
// in flight: the requests the kernel had yet to run still append, and nothing is written over. A
// chain started once the flag is gone is refused, with nothing written, for the writes that take
// the position's lock (write()) to go instead.
TEST(WriteChain, AppendsThoughAnotherHolderOfTheFileClearsO_APPEND) {
  TempFile file(kAppend);
  auto chain = base::FileDescriptorWriter(file.fd()).openChain();
  if (!chain) GTEST_SKIP() << "no io_uring here";
  const std::string before = "written before the chain\n";
  ASSERT_EQ(::write(file.fd(), before.data(), before.size()), static_cast<long>(before.size()));
  std::vector<std::string> lines;
  std::string expected = before;
  for (int i = 0; i < 128; ++i) {
    lines.push_back("line " + std::to_string(i) + "\n");
    expected += lines.back();
  }
  const std::vector<std::string_view> pieces(lines.begin(), lines.end());

  ASSERT_EQ(chain->start(pieces), pieces.size());
  ASSERT_EQ(::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_APPEND), 0);
  ASSERT_EQ(::lseek(file.fd(), 0, SEEK_SET), 0);
  const auto outcome = awaitOutcome(*chain);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->piecesWritten, pieces.size());
  EXPECT_FALSE(outcome->stopped.error) << outcome->stopped.error.message();
  EXPECT_EQ(file.text(), expected);

  EXPECT_EQ(chain->start(pieces), 0U) << "a chain started on a file no longer appending";
  EXPECT_EQ(chain->reap(), std::nullopt);
  EXPECT_EQ(file.text(), expected);
}

// The file may not grow past a limit (RLIMIT_FSIZE, with SIGXFSZ ignored): a piece that crosses it
// goes in part, the chain stops there and nothing after it is written; the rest of that piece,
// past the limit, fails.
TEST(WriteChain, APieceCutShortStopsTheChain) {
  TempFile file(kAppend);
  auto chain = base::FileDescriptorWriter(file.fd()).openChain();
  if (!chain) GTEST_SKIP() << "no io_uring here";
  const std::array<std::string, 3> lines{"first line\n", "second line\n", "third line\n"};
  const std::vector<std::string_view> pieces(lines.begin(), lines.end());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = lines[0].size() + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  ASSERT_EQ(chain->start(pieces), 3U);
  const auto cut = awaitOutcome(*chain);
  const std::string_view rest = std::string_view(lines[1]).substr(5);
  ASSERT_EQ(chain->start(std::span(&rest, 1)), 1U);
  const auto beyond = awaitOutcome(*chain);

  ::setrlimit(RLIMIT_FSIZE, &saved);
  static_cast<void>(std::signal(SIGXFSZ, previousHandler));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->piecesWritten, 1U);
  EXPECT_EQ(cut->stopped.written, 5U);
  EXPECT_FALSE(cut->stopped.error) << cut->stopped.error.message();
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(beyond->piecesWritten, 0U);
  EXPECT_EQ(beyond->stopped.error, std::errc::file_too_large);
  EXPECT_EQ(file.text(), lines[0] + lines[1].substr(0, 5));
}

}  // namespace
