#include "core/work_pool.hpp"

#include <algorithm>

namespace korvane {

WorkPool::WorkPool(EventLoop& loop, std::size_t limit, std::chrono::milliseconds idle_exit)
    : loop_(loop),
      limit_(limit != 0 ? limit : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      idle_exit_(idle_exit) {}

WorkPool::~WorkPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  more_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkPool::Submit(std::function<Then()> job) {
  loop_.Promise();  // every job posts back, so the loop knows to wait for it
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  ++submitted_;
  // A worker handing back its last result takes the next job too.
  if (queue_.size() > idle_ + returning_ && alive_ < limit_) {
    JoinFinished();
    ++alive_;
    threads_.emplace_back([this] { Work(); });
  } else {
    more_.notify_one();
  }
}

std::size_t WorkPool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

std::size_t WorkPool::Submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}

// Under mu_: joins the workers that have left for idleness. They are past
// their last touch of the pool, or about to be (only unlocking remains).
void WorkPool::JoinFinished() {
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = more_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got) {
        finished_.push_back(std::this_thread::get_id());
        break;
      }
      continue;
    }
    std::function<Then()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Then then = job();
    job = nullptr;
    if (!then) then = [] {};
    // What the result starts on the loop may be submitted before this
    // worker waits again: it counts as free meanwhile, or another thread
    // would be started for it.
    lock.lock();
    ++returning_;
    lock.unlock();
    loop_.PostPromised(std::move(then));
    lock.lock();
    --returning_;
  }
  --alive_;
}

}  // namespace korvane
