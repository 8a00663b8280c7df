#include "cmd/corvel-mcpd-plugin/audit_writer.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

namespace plugin {

struct AuditWriter::State {
  explicit State(base::Writer& output) : output(output) {}

  struct Entry {
    std::string line;  // what is left of it to write
    bool begun;        // part of it went before
    Completion done;
  };

  // Whether a line is to begin with a line feed of its own, and how many bytes that is (0 or 1).
  [[nodiscard]] std::size_t lead() const { return torn ? 1 : 0; }
  // A write request of `size` bytes took `written`: the first `lead` of them (0 or 1) are the line
  // feed that ends a torn line, the others all of a line or what is left of it. The output then
  // ends inside a line when the request stopped after some of the line and before its end; one
  // that took nothing changes nothing.
  void took(std::size_t lead, std::size_t size, std::size_t written) {
    if (written > 0) torn = written > lead && written < size;
  }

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
  // The output ends inside a line whose write stopped part-way: the next line to start goes with
  // a line feed before it. Whoever writes has it: the loop under `mu`, or the thread while
  // `writing`.
  bool torn = false;
  // The lines kept for the end of the turn, one after another, where each ends, and their
  // completions. Lines only wait here while the thread has nothing.
  std::string turnLines;
  std::vector<std::size_t> turnEnds;
  std::vector<Completion> turnDone;
  // flush()'s own, kept for their room: the turn's lines as pieces, the first line of a run after a
  // torn one with its line feed, and the completions it runs.
  std::vector<std::string_view> pieces;
  std::string ledPiece;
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
    const std::span<std::string_view> pieces = state.pieces;
    for (std::size_t next = 0; next < pieces.size();) {
      const std::size_t lead = state.lead();
      if (lead != 0) {
        state.ledPiece.assign(1, '\n').append(pieces[next]);
        pieces[next] = state.ledPiece;
      }
      const auto [whole, stopped] = state.output.writeEachWithoutWaiting(pieces.subspan(next));
      if (whole > 0) state.torn = false;  // the first went whole, line feed and all
      const std::size_t stoppedLead = whole == 0 ? lead : 0;
      next += whole;
      if (!stopped.error) break;
      state.took(stoppedLead, pieces[next].size(), stopped.written);
      if (!waitsForThread(stopped.error)) {
        ++next;  // that line is lost, and its call goes on
        continue;
      }
      // The rest waits for the thread, from what is left of the stopped line on, in order.
      for (std::size_t i = next; i < pieces.size(); ++i) {
        const bool stoppedHere = i == next;
        enqueue(stoppedHere ? pieces[i].substr(std::max(stopped.written, stoppedLead)) : pieces[i],
                std::move(state.finished[i]), stoppedHere && stopped.written > stoppedLead);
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

AuditWriter::AtOnce AuditWriter::writeAtOnce(std::string& line) {
  State& state = *state_;
  const std::size_t lead = state.lead();
  if (lead != 0) line.insert(line.begin(), '\n');
  const auto [written, error] = state.output.writeWithoutWaiting(line);
  state.took(lead, line.size(), written);
  // Written, or failed: then the line is lost and its call goes on.
  if (!error || !waitsForThread(error)) return AtOnce::done;
  // The rest goes first when the thread writes next; a line feed that did not go is the thread's
  // to add again.
  line.erase(0, std::max(written, lead));
  return written > lead ? AtOnce::waitsBegun : AtOnce::waits;
}

bool AuditWriter::waitsForThread(std::error_code error) {
  if (error == base::notSupported) state_->atOnce = false;
  return error == base::wouldBlock || error == base::notSupported;
}

void AuditWriter::enqueue(std::string_view line, Completion done, bool begun) {
  state_->waiting.push_back({std::string(line), begun, std::move(done)});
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
    // A line that starts after a torn one takes its line feed along; the rest of a begun line
    // goes on from where it stopped.
    for (auto& [line, begun, done] : taken) {
      std::size_t lead = begun ? 0 : state->lead();
      if (lead != 0) line.insert(line.begin(), '\n');
      std::string_view rest = line;
      while (!rest.empty()) {
        const auto [written, error] = state->output.writeSome(rest);
        state->took(lead, rest.size(), written);
        if (error || written == 0) break;
        lead = 0;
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
