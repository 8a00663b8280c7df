#include "cmd/corvel-mcpd-plugin/audit_writer.h"

#include <string_view>
#include <utility>

namespace plugin {

struct AuditWriter::State {
  explicit State(base::Writer& output) : output(output) {}

  struct Entry {
    std::string line;  // what is left of it to write
    Completion done;
  };

  base::Writer& output;
  // The plugin's lock `mu`: lines reach the output in the order they take it. It is held across
  // the writes that cannot wait, and never across one that can, so the loop waits at most for
  // the few instructions the thread needs to take the queue.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Entry> waiting;  // queued, not yet taken by the thread
  bool writing = false;        // the thread holds lines it has not finished
  bool stopping = false;       // no more lines come: the thread ends once the queue is empty
  bool atOnce = true;          // until the output says it cannot write without waiting
  std::string line;            // the line being encoded and written at once
};

AuditWriter::AuditWriter(base::Writer& output)
    : state_(std::make_shared<State>(output)), thread_([state = state_] { serve(state); }) {}

AuditWriter::~AuditWriter() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->changed.notify_all();
  const bool idle = state_->changed.wait_for(
      lock, exitGrace, [&] { return state_->waiting.empty() && !state_->writing; });
  lock.unlock();
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();  // it keeps the state alive, and writes what it holds if it ever can
  }
}

std::unique_lock<std::mutex> AuditWriter::lockMu() {
  return std::unique_lock(state_->mu);
}

std::string& AuditWriter::lineBuffer() {
  state_->line.clear();
  return state_->line;
}

bool AuditWriter::writeAtOnce(std::string& line) {
  State& state = *state_;
  if (!state.atOnce || state.writing || !state.waiting.empty()) return false;
  const auto [written, error] = state.output.writeWithoutWaiting(line);
  if (!error) return true;
  if (error == base::wouldBlock) {
    line.erase(0, written);  // the rest goes first when the thread writes next
    return false;
  }
  if (error == base::notSupported) {
    state.atOnce = false;  // the output would have to be waited for: never try again
    return false;
  }
  return true;  // the write failed: the line is lost and its call goes on
}

void AuditWriter::enqueue(std::string_view line, Completion done) {
  state_->waiting.push_back({std::string(line), std::move(done)});
  if (!state_->writing && state_->waiting.size() == 1) state_->changed.notify_all();
}

void AuditWriter::serve(const std::shared_ptr<State>& state) {
  std::vector<State::Entry> taken;
  std::unique_lock lock(state->mu);
  for (;;) {
    state->changed.wait(lock, [&] { return !state->waiting.empty() || state->stopping; });
    if (state->waiting.empty()) return;  // stopping, and nothing left
    taken.swap(state->waiting);
    state->writing = true;
    lock.unlock();

    // One write request per line, which a pipe takes whole when it fits in PIPE_BUF (4096 bytes on
    // Linux) however many others write to it; a write that fails loses the rest of its line only.
    for (auto& [line, done] : taken) {
      std::string_view rest = line;
      while (!rest.empty()) {
        const auto [written, error] = state->output.writeSome(rest);
        if (error || written == 0) break;
        rest.remove_prefix(written);
      }
      if (done.valid()) done();
    }
    taken.clear();

    lock.lock();
    state->writing = false;
    state->changed.notify_all();  // the destructor may be waiting for an idle thread
  }
}

}  // namespace plugin
