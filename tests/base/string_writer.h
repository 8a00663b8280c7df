// A writer that keeps everything written to it, for tests and fuzz targets that check output.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/writer.h"

namespace base::test {

class StringWriter final : public Writer {
 public:
  std::error_code write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

}  // namespace base::test
