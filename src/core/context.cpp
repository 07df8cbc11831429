#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace dsx {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyClock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallbackID = 1;
  // The callback being run by the cancelling thread, so that unregistering it can wait for it.
  uint64_t runningCallback = 0;
  std::thread::id runningThread;
  std::condition_variable callbackDone;
};

namespace {

// Ends s and its children. Callbacks run one at a time on this thread, outside the lock; while
// one runs it stays marked, and its Registration's destructor waits for it to return.
void cancelState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::unique_lock lock(s->mu);
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
    s->cv.notify_all();
    while (!s->callbacks.empty()) {
      auto node = s->callbacks.extract(s->callbacks.begin());
      s->runningCallback = node.key();
      s->runningThread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      lock.lock();
      s->runningCallback = 0;
      s->callbackDone.notify_all();
    }
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child, why);
  }
}

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(SteadyClock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(s)});
      // An entry keeps the memory of its context's state (one allocation with the weak pointer's
      // count) until its deadline, which may be hours away after the context is gone: entries of
      // contexts already gone are dropped whenever the queue has doubled since the last sweep.
      if (queue_.size() >= 2 * swept_ + 64) {
        sweepLocked();
        swept_ = queue_.size();
      }
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    SteadyClock::time_point at;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = queue_.top().at;
      if (SteadyClock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      auto weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = weak.lock()) cancelState(s, Error::deadlineExceeded());
      lock.lock();
    }
  }

  void sweepLocked() {
    std::vector<Entry> live;
    for (; !queue_.empty(); queue_.pop()) {
      if (!queue_.top().state.expired()) live.push_back(queue_.top());
    }
    for (auto& e : live)
      queue_.push(std::move(e));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  size_t swept_ = 0;  // the queue's size after the last sweep
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    std::optional<Error> parentErr;
    {
      std::lock_guard lock(parent.state_->mu);
      s->deadline = parent.state_->deadline;
      if (parent.state_->err) {
        parentErr = parent.state_->err;
      } else {
        auto& kids = parent.state_->children;
        std::erase_if(kids, [](const auto& w) { return w.expired(); });
        kids.push_back(s);
      }
    }
    if (parentErr) cancelState(s, *parentErr);
  }
  CancelFunc cancel = [weak = std::weak_ptr<State>(s)] {
    if (auto st = weak.lock()) cancelState(st, Error::canceled());
  };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent,
                                                    SteadyClock::duration timeout) {
  return withDeadline(parent, SteadyClock::now() + timeout);
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent,
                                                     SteadyClock::time_point deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& s = ctx.state_;
  {
    std::lock_guard lock(s->mu);
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};  // parent ends first
    s->deadline = deadline;
  }
  if (SteadyClock::now() >= deadline) {
    cancelState(s, Error::deadlineExceeded());
  } else {
    DeadlineTimer::instance().add(deadline, s);
  }
  return {ctx, cancel};
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::sleep(SteadyClock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return {};
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
  if (state_->err) return std::unexpected(*state_->err);
  return {};
}

void Context::wait() const {
  if (!state_) {
    // The background never ends; callers only do this in tests or by mistake.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      r.id_ = state_->nextCallbackID++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = state_;
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  Registration old(std::move(*this));  // undone when it goes out of scope
  state_ = std::move(o.state_);
  id_ = std::exchange(o.id_, 0);
  return *this;
}

Context::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->runningCallback == id_ &&
        s->runningThread != std::this_thread::get_id()) {
      // The callback is running on the cancelling thread: what it uses must outlive it.
      s->callbackDone.wait(lock, [&] { return s->runningCallback != id_; });
    }
  }
  state_.reset();
}

}  // namespace dsx
