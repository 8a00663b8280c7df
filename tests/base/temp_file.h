// A file of a test's own in the temporary directory, opened with the given flags, removed on the
// way out. POSIX only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace test {

class TempFile {
 public:
  explicit TempFile(int flags) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/corvel-test-XXXXXX";
    const int made = ::mkstemp(path_.data());
    EXPECT_GE(made, 0);
    ::close(made);
    fd_ = ::open(path_.c_str(), flags);
    EXPECT_GE(fd_, 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  [[nodiscard]] int fd() const { return fd_; }
  // Everything in the file now.
  [[nodiscard]] std::string text() const {
    std::string text;
    const int fd = ::open(path_.c_str(), O_RDONLY);
    std::array<char, 4096> chunk{};
    for (long got = 0; (got = ::read(fd, chunk.data(), chunk.size())) > 0;)
      text.append(chunk.data(), static_cast<std::size_t>(got));
    ::close(fd);
    return text;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace test
