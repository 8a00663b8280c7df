// A writer whose every write request does what the test's script says: takes everything, takes
// some bytes, would block, is not supported, or fails; requests that may wait can be held at a
// gate until the test lets them through. It logs what it was asked, for tests that check the order
// of requests and answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/write_chain.h"
#include "base/writer.h"

namespace base::test {

// What one write request does: takes at most `takes` bytes, then stops with `error` (none: all
// of it went, or a short write).
struct Step {
  static constexpr std::size_t kAll = ~std::size_t{0};
  std::size_t takes = kAll;
  std::error_code error;

  static Step all() { return {}; }
  static Step some(std::size_t bytes, std::error_code error = {}) { return {bytes, error}; }
  static Step wouldBlock() { return {0, std::make_error_code(kWouldBlock)}; }
  static Step notSupported() { return {0, std::make_error_code(kNotSupported)}; }
  static Step fails(std::errc error = std::errc::broken_pipe) {
    return {0, std::make_error_code(error)};
  }
};

// The steps of requests numbered from 0, those not in `stops` taking everything.
inline std::vector<Step> stepsAt(const std::map<std::size_t, Step>& stops) {
  std::vector<Step> steps(stops.empty() ? 0 : stops.rbegin()->first + 1);
  for (const auto& [request, step] : stops)
    steps[request] = step;
  return steps;
}

class ScriptedWriter final : public Writer {
 public:
  // Requests that may wait (write, writeSome) and those that must not (writeWithoutWaiting, and
  // each piece of writeEachWithoutWaiting) have a script each; or, once `any` is scripted, one
  // script numbers them all together.
  enum class Kind { mayWait, withoutWaiting, any };

  // Takes every request whole, the gate open.
  ScriptedWriter() = default;
  // Every request goes to `inner`, which answers it: the scripts and the gate are not used. For a
  // real writer with a part of it taken away (openChain, say).
  explicit ScriptedWriter(Writer& inner) : inner_(&inner) {}

  std::error_code write(std::string_view bytes) override {
    if (inner_ != nullptr) return inner_->write(bytes);
    return request(Kind::mayWait, bytes).error;
  }
  WriteResult writeSome(std::string_view bytes) override {
    if (inner_ != nullptr) return inner_->writeSome(bytes);
    return request(Kind::mayWait, bytes);
  }
  WriteResult writeWithoutWaiting(std::string_view bytes) override {
    if (inner_ != nullptr) return inner_->writeWithoutWaiting(bytes);
    return request(Kind::withoutWaiting, bytes);
  }
  RunResult writeEachWithoutWaiting(std::span<const std::string_view> pieces) override {
    {
      const std::lock_guard lock(mutex_);
      runs_.emplace_back(pieces.begin(), pieces.end());
    }
    if (inner_ != nullptr) return inner_->writeEachWithoutWaiting(pieces);
    return Writer::writeEachWithoutWaiting(pieces);
  }
  std::unique_ptr<WriteChain> openChain() override { return chain ? chain() : nullptr; }
  [[nodiscard]] bool writesPromptly() const override {
    if (promptly) return *promptly;
    return inner_ != nullptr && inner_->writesPromptly();
  }

  // The next requests of `kind`, one step each, and `then` for every one after them.
  void script(Kind kind, std::vector<Step> next, Step then = Step::all()) {
    const std::lock_guard lock(mutex_);
    if (kind == Kind::any) together_ = true;
    Script& script = scriptOf(kind);
    script.next.assign(next.begin(), next.end());
    script.then = then;
  }

  // While the gate is closed, a request that may wait waits there until the gate opens or a
  // permit lets it through (one each).
  void closeGate() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void grant(int permits) {
    const std::lock_guard lock(mutex_);
    permits_ += permits;
    changed_.notify_all();
  }

  // Set before the writer is used. Where taken bytes go instead of text(), one request's at a
  // time; what openChain() opens; what writesPromptly() says (else what `inner` says, or false);
  // what runs as each request that may wait comes, before the gate;
  // how long each request that may wait takes once through it; and whether the bytes go one at a
  // time, the lock let go in between, so that writers not kept apart would interleave.
  std::function<void(std::string_view)> sink;
  std::function<std::unique_ptr<WriteChain>()> chain;
  std::optional<bool> promptly;
  std::function<void()> onWaitingWrite;
  std::chrono::milliseconds takes{0};
  bool byteByByte = false;

  // Adds an entry to the log, between the requests.
  void note(std::string entry) {
    const std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  // The bytes of every request, in the order asked (a request that may wait once through the
  // gate), and the notes.
  [[nodiscard]] std::vector<std::string> log() {
    const std::lock_guard lock(mutex_);
    return log_;
  }
  // The pieces of each run (writeEachWithoutWaiting).
  [[nodiscard]] std::vector<std::vector<std::string>> runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  [[nodiscard]] std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    text_.clear();
  }
  // Requests that may wait that came (the gate aside), and those that returned.
  [[nodiscard]] int entered() {
    const std::lock_guard lock(mutex_);
    return entered_;
  }
  [[nodiscard]] int returned() {
    const std::lock_guard lock(mutex_);
    return returned_;
  }
  // Requests of `kind` answered, refusals among them.
  [[nodiscard]] int tries(Kind kind) {
    const std::lock_guard lock(mutex_);
    return kind == Kind::mayWait          ? returned_
           : kind == Kind::withoutWaiting ? triesWithoutWaiting_
                                          : returned_ + triesWithoutWaiting_;
  }
  // Waits (up to a generous limit) until `count` requests that may wait have come, or the gate
  // opened when `orOpen`.
  bool awaitEntered(int count, bool orOpen = false) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return entered_ >= count || (orOpen && open_); });
  }

 private:
  struct Script {
    std::deque<Step> next;
    Step then;
  };

  Script& scriptOf(Kind kind) {
    switch (kind) {
      case Kind::mayWait:
        return mayWait_;
      case Kind::withoutWaiting:
        return withoutWaiting_;
      case Kind::any:
        break;
    }
    return any_;
  }

  WriteResult request(Kind kind, std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (kind == Kind::mayWait) {
      ++entered_;
      changed_.notify_all();
      if (onWaitingWrite) onWaitingWrite();
      changed_.wait(lock, [&] { return open_ || permits_ > 0; });
      if (!open_) --permits_;
      if (takes.count() > 0) {
        lock.unlock();
        std::this_thread::sleep_for(takes);
        lock.lock();
      }
    }
    log_.emplace_back(bytes);
    if (kind == Kind::withoutWaiting) ++triesWithoutWaiting_;
    Script& script = together_ ? any_ : scriptOf(kind);
    Step step = script.then;
    if (!script.next.empty()) {
      step = script.next.front();
      script.next.pop_front();
    }
    const std::string_view taken = bytes.substr(0, step.takes);
    take(lock, taken);
    WriteResult result{taken.size(), step.error};
    // A write that must not wait and stops short stops for want of room.
    if (kind == Kind::withoutWaiting && !result.error && taken.size() < bytes.size()) {
      result.error = std::make_error_code(kWouldBlock);
    }
    if (kind == Kind::mayWait) {
      ++returned_;
      changed_.notify_all();
    }
    return result;
  }

  void take(std::unique_lock<std::mutex>& lock, std::string_view bytes) {
    if (bytes.empty()) return;
    if (sink) {
      sink(bytes);
      return;
    }
    if (!byteByByte) {
      text_ += bytes;
      return;
    }
    for (const char c : bytes) {
      text_.push_back(c);
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }

  Writer* inner_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  Script mayWait_;
  Script withoutWaiting_;
  Script any_;
  bool together_ = false;
  int triesWithoutWaiting_ = 0;
  bool open_ = true;
  int permits_ = 0;
  int entered_ = 0;
  int returned_ = 0;
  std::vector<std::string> log_;
  std::vector<std::vector<std::string>> runs_;
  std::string text_;
};

}  // namespace base::test
