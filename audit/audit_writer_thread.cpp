#include "audit/audit_writer_thread.h"

#include <condition_variable>
#include <string>
#include <utility>
#include <vector>

namespace audit {
namespace {

struct QueuedLine {
  std::string line;  // what is left of it to write
  bool begun;        // part of it went before
  AuditWriterThread::Completion done;
};

// Each completion runs once its line is done with. One write request a line, which a pipe takes
// whole when it fits in PIPE_BUF (4096 bytes on Linux) however many others write to it.
void writeTaken(LineOutput& output, std::vector<QueuedLine>& taken) {
  for (auto& [line, begun, done] : taken) {
    output.writeMayWait(line, begun);
    done();
  }
  taken.clear();
}

}  // namespace

struct AuditWriterThread::State {
  explicit State(base::Writer& writer) : output(writer) {}

  std::mutex mu;
  std::condition_variable changed;
  LineOutput output;
  std::vector<QueuedLine> waiting;  // queued, not yet taken by the thread
  bool writing = false;             // the thread holds lines it has not finished
  bool callerWriting = false;       // a caller writes a line of its own (Locked::writeHere)
  bool stopping = false;            // no more lines come: the thread ends once the queue is empty
};

AuditWriterThread::AuditWriterThread(base::Writer& output)
    : state_(std::make_shared<State>(output)), thread_([state = state_] { serve(state); }) {}

AuditWriterThread::~AuditWriterThread() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->changed.notify_all();
  const bool idle = state_->changed.wait_for(lock, kExitGrace, [&] {
    return state_->waiting.empty() && !state_->writing && !state_->callerWriting;
  });
  lock.unlock();
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();  // it keeps the state alive, and writes what it holds if it ever can
  }
}

AuditWriterThread::Locked AuditWriterThread::lock() {
  return Locked(*state_);
}

void AuditWriterThread::serve(const std::shared_ptr<State>& state) {
  std::vector<QueuedLine> taken;
  std::unique_lock lock(state->mu);
  for (;;) {
    // Lines queued while a caller writes its own go after it.
    state->changed.wait(lock, [&] {
      return !state->callerWriting && (!state->waiting.empty() || state->stopping);
    });
    if (state->waiting.empty()) return;  // stopping, and nothing left
    taken.swap(state->waiting);
    state->writing = true;
    lock.unlock();

    // The output is the thread's while `writing`: nobody else writes to it meanwhile.
    writeTaken(state->output, taken);

    lock.lock();
    state->writing = false;
    state->changed.notify_all();  // the destructor may be waiting for an idle thread
  }
}

AuditWriterThread::Locked::Locked(State& state) : state_(state), lock_(state.mu) {}

bool AuditWriterThread::Locked::busy() const {
  return state_.writing || state_.callerWriting || !state_.waiting.empty();
}

LineOutput& AuditWriterThread::Locked::output() const {
  return state_.output;
}

void AuditWriterThread::Locked::writeHere(std::string_view line) {
  std::string own(line);
  state_.callerWriting = true;
  lock_.unlock();
  // The output is the caller's while `callerWriting`, as it is the thread's while `writing`.
  state_.output.writeMayWait(own, false);
  lock_.lock();
  state_.callerWriting = false;
  // The thread, for what was queued meanwhile, or the destructor; else no one is to be woken.
  if (!state_.waiting.empty() || state_.stopping) state_.changed.notify_all();
}

void AuditWriterThread::Locked::enqueue(std::string_view rest, bool begun, Completion done) {
  state_.waiting.push_back({std::string(rest), begun, std::move(done)});
  if (!state_.writing && state_.waiting.size() == 1) state_.changed.notify_all();
}

}  // namespace audit
