// What the connections of one server hold together: request messages still arriving (by the
// memory they take), requests whose handler runs, answers and refusals not yet sent. Each
// connection keeps its part up to date through a Share; the total decides the pressure that every
// connection's receive credit obeys (Pressure), so that many connections, each
// within its own bounds, cannot add up past the process's. One event loop; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace rpc {

class ProcessBudget {
 public:
  // How the process as a whole stands against its budget.
  enum class Pressure {
    none,
    overBudget,  // as a connection past its request budget
    overLimit,   // a connection over its share is refused every stream; others as overBudget
  };
  struct Limits {
    // Past it, streams are refused; past three quarters of it, only the stream nearest completion
    // of each connection gets window.
    std::size_t budget;
    // What every connection may hold whatever the others do: room for one call of the largest
    // size, so that a connection holding little always completes its calls.
    std::size_t share;
  };
  // Past the peak by this much, and down to half of it: memory worth giving back to the system.
  static constexpr std::size_t kTrimStep = std::size_t{32} << 20;

  explicit ProcessBudget(Limits limits) : limits_(limits) {}

  [[nodiscard]] Pressure pressure() const {
    if (held_ > limits_.budget) return Pressure::overLimit;
    if (held_ > limits_.budget / 4 * 3) return Pressure::overBudget;
    return Pressure::none;
  }
  [[nodiscard]] std::size_t held() const { return held_; }
  [[nodiscard]] const Limits& limits() const { return limits_; }

  // Runs (on the loop, from within a connection's work: post what touches other connections)
  // once the pressure is back to none: connections paused or refused credit for the process's
  // sake may go on.
  std::function<void()> onRelief;
  // Runs once a large part of what was held at the peak has been given back.
  std::function<void()> onFreed;

  // One connection's part of the total; gives it back when destroyed.
  class Share {
   public:
    explicit Share(std::shared_ptr<ProcessBudget> budget) : budget_(std::move(budget)) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { set(0); }

    void set(std::size_t bytes) {
      if (bytes == bytes_) return;
      budget_->change(std::exchange(bytes_, bytes), bytes);
    }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    [[nodiscard]] bool overShare() const { return bytes_ > budget_->limits_.share; }
    [[nodiscard]] const ProcessBudget& budget() const { return *budget_; }

   private:
    std::shared_ptr<ProcessBudget> budget_;
    std::size_t bytes_ = 0;
  };

 private:
  void change(std::size_t from, std::size_t to) {
    const Pressure before = pressure();
    held_ = held_ - from + to;
    if (held_ > peak_) peak_ = held_;
    if (before != Pressure::none && pressure() == Pressure::none && onRelief) onRelief();
    if (peak_ - held_ >= kTrimStep && held_ <= peak_ / 2) {
      peak_ = held_;
      if (onFreed) onFreed();
    }
  }

  const Limits limits_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;  // since memory was last given back
};

}  // namespace rpc
