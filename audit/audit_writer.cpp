/*
 * Each flush writes the turn's batch, puts what the output cannot take behind earlier lines, then
 * moves the chain on, all under one hold of the lock; completions run after it is released.
 */
#include "audit/audit_writer.h"

#include <chrono>
#include <string_view>
#include <utility>

namespace audit {

namespace {

// Where a chain's lines go when it cannot take them: the writer's thread, in order.
AuditChain::HandOver toThread(AuditWriterThread::Locked& locked) {
  return [&locked](std::string_view rest, bool begun, AuditWriter::Completion done) {
    locked.enqueue(rest, begun, std::move(done));
  };
}

}  // namespace

AuditWriter::~AuditWriter() {
  flush();
  // Tested after the flush, which may itself have opened the chain.
  if (!chain_) return;
  {
    AuditWriterThread::Locked locked = thread_.lock();
    chain_->finish(locked.output(), toThread(locked), finished_,
                   std::chrono::steady_clock::now() + AuditWriterThread::kExitGrace);
  }
  runFinished();
}

void AuditWriter::flush() {
  {
    AuditWriterThread::Locked locked = thread_.lock();
    if (!turn_.empty()) {
      turn_.write(
          locked.output(),
          [this, &locked](std::string_view rest, bool begun, Completion done) {
            // The result can be dropped, since the advance below starts whatever this keeps in the
            // chain.
            waitBehind(locked, rest, begun, std::move(done));
          },
          finished_);
    }
    if (chain_) chain_->advance(locked.output(), toThread(locked), finished_);
  }
  runFinished();
}

void AuditWriter::runFinished() {
  for (auto& done : finished_)
    done();
  finished_.clear();
}

bool AuditWriter::waitBehind(AuditWriterThread::Locked& locked, std::string_view rest, bool begun,
                             Completion done) {
  if (!chainTried_ && loop_ != nullptr) {
    chainTried_ = true;
    chain_ = AuditChain::open(locked.output().writer(), *loop_, [this] { flush(); });
  }
  // Once a line is enqueued, busy() stays true under this lock, so the lines after it follow to
  // the thread instead of overtaking it through the chain.
  if (chain_ && chain_->usable() && !locked.busy()) {
    // Read first, because keep() may mark an advance as asked for.
    const bool needsAdvance = chain_->needsAdvance();
    chain_->keep(rest, begun, std::move(done));
    return needsAdvance;
  }
  locked.enqueue(rest, begun, std::move(done));
  return false;
}

}  // namespace audit
