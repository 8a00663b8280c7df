/*
 * Ends a turn: its kept lines are written under the lock, leftovers pass to the writer thread, and
 * finished completions run.
 */
#include "cmd/corvel-mcpd-plugin/audit_writer.h"

#include <string_view>
#include <utility>

namespace plugin {

AuditWriter::~AuditWriter() {
  flush();
}

void AuditWriter::flush() {
  {
    AuditWriterThread::Locked locked = thread_.lock();
    if (turn_.empty()) return;
    turn_.write(
        locked.output(),
        [&locked](std::string_view rest, bool begun, Completion done) {
          locked.enqueue(rest, begun, std::move(done));
        },
        finished_);
  }
  // Outside the block, so answering calls does not hold the lock.
  for (auto& done : finished_)
    done();
  finished_.clear();
}

}  // namespace plugin
