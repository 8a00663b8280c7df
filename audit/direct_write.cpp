/*
 * Times each blocking write; one taking exactly 5 ms leaves usable_ set.
 */
#include "audit/direct_write.h"

namespace audit {

void DirectWrite::write(LineOutput& output, std::string& line) {
  const auto begin = clock_();
  output.writeMayWait(line, false);
  if (clock_() - begin > kStall) usable_ = false;
}

}  // namespace audit
