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
  // Another thread's first stop() may still be releasing the interest.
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
  if (stopClaimed_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  end();
  interest_->release();
  interest_->wake();
  stopDone_.signal();
}

}  // namespace base
