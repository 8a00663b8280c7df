#include "base/run_context.h"

#include <utility>

namespace base {

RunContext::RunContext(std::function<void()> onEnd)
    : onEnd_(std::move(onEnd)), interest_(std::make_unique<Interest>()) {
  signalTask_ = std::thread([this] {
    if (interest_->waitForSignal()) {
      end();
    }
  });
}

RunContext::~RunContext() {
  stop();
  // Another thread's first stop() may still be ending the context or releasing the interest.
  endDone_.wait();
  stopDone_.wait();
  signalTask_.join();
}

void RunContext::end() noexcept {
  if (endClaimed_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (onEnd_) {
    onEnd_();
  }
  endDone_.signal();
}

void RunContext::stop() noexcept {
  const bool first = !stopClaimed_.exchange(true, std::memory_order_acq_rel);
  // Every caller returns with the context ended, a later one too while the first is still on its
  // way to end(); onEnd runs on whichever thread gets there first.
  end();
  if (!first) {
    return;
  }
  // Only the first caller releases the interest, and only after the context has ended.
  interest_->release();
  interest_->wake();
  stopDone_.signal();
}

}  // namespace base
