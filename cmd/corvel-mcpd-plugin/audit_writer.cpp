#include "cmd/corvel-mcpd-plugin/audit_writer.h"

#include <span>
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
  // The lines kept for the end of the turn, one after another, where each ends, and their
  // completions. Lines only wait here while the thread has nothing.
  std::string turnLines;
  std::vector<std::size_t> turnEnds;
  std::vector<Completion> turnDone;
  // flush()'s own, kept for their room: the turn's lines as pieces, and the completions it runs.
  std::vector<std::string_view> pieces;
  std::vector<Completion> finished;
};

AuditWriter::AuditWriter(base::Writer& output)
    : state_(std::make_shared<State>(output)), thread_([state = state_] { serve(state); }) {}

AuditWriter::~AuditWriter() {
  flush();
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

AuditWriter::Route AuditWriter::route(bool canWaitForTurnEnd) const {
  const State& state = *state_;
  if (!state.turnEnds.empty()) return Route::joinTurn;
  if (!state.atOnce || state.writing || !state.waiting.empty()) return Route::thread;
  return canWaitForTurnEnd ? Route::startTurn : Route::atOnce;
}

void AuditWriter::keepForTurn(std::string_view line, Completion done) {
  State& state = *state_;
  state.turnLines += line;
  state.turnEnds.push_back(state.turnLines.size());
  state.turnDone.push_back(std::move(done));
}

void AuditWriter::flush() {
  State& state = *state_;
  {
    const std::lock_guard lock(state.mu);
    if (state.turnEnds.empty()) return;
    state.finished.swap(state.turnDone);
    const std::string_view lines = state.turnLines;
    std::size_t begin = 0;
    for (const std::size_t end : state.turnEnds) {
      state.pieces.push_back(lines.substr(begin, end - begin));
      begin = end;
    }
    const std::span<const std::string_view> pieces = state.pieces;
    for (std::size_t next = 0; next < pieces.size();) {
      const auto [whole, stopped] = state.output.writeEachWithoutWaiting(pieces.subspan(next));
      next += whole;
      if (!stopped.error) break;
      if (!waitsForThread(stopped.error)) {
        ++next;  // that line is lost, and its call goes on
        continue;
      }
      // The rest waits for the thread, from what is left of the stopped line on, in order.
      for (std::size_t i = next; i < pieces.size(); ++i) {
        enqueue(i == next ? pieces[i].substr(stopped.written) : pieces[i],
                std::move(state.finished[i]));
      }
      state.finished.resize(next);
      break;
    }
    state.pieces.clear();
    state.turnLines.clear();
    state.turnEnds.clear();
  }
  for (auto& done : state.finished) {
    done();
  }
  state.finished.clear();
}

bool AuditWriter::writeAtOnce(std::string& line) {
  const auto [written, error] = state_->output.writeWithoutWaiting(line);
  // Written, or failed: then the line is lost and its call goes on.
  if (!error || !waitsForThread(error)) return true;
  line.erase(0, written);  // the rest goes first when the thread writes next
  return false;
}

bool AuditWriter::waitsForThread(std::error_code error) {
  if (error == base::notSupported) state_->atOnce = false;
  return error == base::wouldBlock || error == base::notSupported;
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
      done();
    }
    taken.clear();

    lock.lock();
    state->writing = false;
    state->changed.notify_all();  // the destructor may be waiting for an idle thread
  }
}

}  // namespace plugin
