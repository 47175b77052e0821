#include "core/cancel.hpp"

#include <utility>

namespace korvane {

void CancelToken::Cancel() {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    running_ = true;
    runner_ = std::this_thread::get_id();
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  done_.notify_all();
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelToken::CallbackId CancelToken::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      CallbackId id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool CancelToken::Remove(CallbackId id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // Already handed to Cancel(): make sure it is not still running elsewhere,
  // so the caller may free what the callback touches. A callback removing
  // itself (or another) from inside Cancel() must not wait for itself.
  if (running_ && runner_ != std::this_thread::get_id()) {
    done_.wait(lock, [this] { return !running_; });
  }
  return false;
}

}  // namespace korvane
