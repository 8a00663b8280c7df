// Numbered audit lines for the writers' tests, and the parts a torn write leaves of them.
#pragma once

#include <cstddef>
#include <string>

namespace audit::test {

inline std::string lineOf(int i) {
  return R"({"tool":"corvel_t)" + std::to_string(i) + "\"}\n";
}

inline std::string partOf(int i, std::size_t bytes) {
  return lineOf(i).substr(0, bytes);
}

inline std::string restOf(int i, std::size_t from) {
  return lineOf(i).substr(from);
}

}  // namespace audit::test
