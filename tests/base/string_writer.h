// A writer that keeps everything written to it, for tests and fuzz targets that check output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "base/writer.h"

namespace base::test {

class StringWriter final : public Writer {
 public:
  // How one write request ends instead of taking everything: it takes the first `taken` bytes
  // and stops with `error` (broken_pipe for a reader that left, wouldBlock for a full pipe). With
  // no error it is a short write, as a pipe's can be: wouldBlock for a write that must not wait.
  struct Stop {
    std::size_t taken;
    std::error_code error;
  };

  std::error_code write(std::string_view bytes) override { return writeSome(bytes).error; }
  WriteResult writeSome(std::string_view bytes) override { return take(bytes); }
  // Taken like any other request, or, unless `takesWithoutWaiting`, refused as a terminal would.
  WriteResult writeWithoutWaiting(std::string_view bytes) override {
    if (!takesWithoutWaiting) return {0, std::make_error_code(kNotSupported)};
    WriteResult result = take(bytes);
    if (!result.error && result.written < bytes.size()) result.error = make_error_code(kWouldBlock);
    return result;
  }

  [[nodiscard]] bool writesPromptly() const override { return promptly; }

  std::string text;
  // By the number of the request, counted from 0 over the requests taken (refusals aside).
  std::map<std::size_t, Stop> stops;
  bool takesWithoutWaiting = false;
  bool promptly = false;

 private:
  WriteResult take(std::string_view bytes) {
    const auto stop = stops.find(requests_++);
    if (stop == stops.end()) {
      text.append(bytes);
      return {bytes.size(), {}};
    }
    const std::size_t taken = std::min(stop->second.taken, bytes.size());
    text.append(bytes.substr(0, taken));
    return {taken, stop->second.error};
  }

  std::size_t requests_ = 0;
};

}  // namespace base::test
