// A callable with no arguments that may own what cannot be copied (a call's Responder, say).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace base {

// Move-only: one allocation for the callable it holds, and none of std::packaged_task's
// machinery for a result nobody waits on.
class MoveOnlyTask {
 public:
  MoveOnlyTask() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyTask> &&
                                              std::is_invocable_v<std::decay_t<F>&>>>
  explicit MoveOnlyTask(F&& f)
      : held_(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f))) {}

  // Runs the callable; one that holds none does nothing.
  void operator()() {
    if (held_) held_->run();
  }
  explicit operator bool() const { return held_ != nullptr; }

 private:
  struct Base {
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Held final : Base {
    explicit Held(F&& f) : f(std::move(f)) {}
    explicit Held(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };

  std::unique_ptr<Base> held_;
};

}  // namespace base
