// A byte sink that takes each piece in one write request and completes short writes itself.
#pragma once

#include <string_view>
#include <system_error>

namespace base {

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  virtual ~Writer() = default;

  // Writes all of `bytes`, or reports the error that stopped it (the rest is dropped).
  virtual std::error_code write(std::string_view bytes) = 0;
};

// Writes to a file descriptor the writer does not own (standard output, standard error).
class FileDescriptorWriter final : public Writer {
 public:
  explicit FileDescriptorWriter(int fd) : fd_(fd) {}
  std::error_code write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace base
