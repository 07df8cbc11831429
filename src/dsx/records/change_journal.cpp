/*
 * Gives record changes their numbers and hands them out by owner. A write enters through changed()
 * or deleted(), which append an entry or park the text as the record's pending form; the timer
 * thread appends parked texts once due. Appending only notes the owner in unpublished_, and
 * publish() turns those notes into wake calls after mu_ is released. A reader starts from
 * snapshot() and goes on with read() from its head.
 */
#include "dsx/records/change_journal.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace dsx {

namespace {

// The system clock, not the steady one: the steady clock's epoch is unspecified and may change
// with a reboot, so its numbers could not be compared across runs.
uint64_t wallClockMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

std::shared_ptr<const std::string> deletionData(const std::string& id) {
  json::Value v = json::Value::object();
  v["id"] = id;
  return std::make_shared<const std::string>(json::encode(v));
}

}  // namespace

// head_ starts as a number no entry has: from 1000, the first entry gets 1001.
ChangeJournal::ChangeJournal(Clock::duration coalesce, size_t retained, size_t retainedBytes)
    : coalesce_(coalesce),
      retained_(std::max<size_t>(retained, 1)),
      retainedBytes_(retainedBytes),
      head_(wallClockMicros()),
      timer_([this] { runTimer(); }) {}

ChangeJournal::~ChangeJournal() {
  {
    // Set under mu_, so the timer thread cannot test stopping_ and then fall asleep past the
    // notification. The lock is released before the join, as the thread needs it to leave its
    // loop.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timerWake_.notify_all();
  timer_.join();
}

// For a new id lastEntry stays at the clock's epoch, so the first progress after a seed is
// normally journaled without waiting for a window.
void ChangeJournal::seed(const std::string& userID, const std::string& id, std::string data,
                         std::string shape) {
  std::lock_guard lock(mu_);
  Known& k = known_[id];
  k.userID = userID;
  k.journaled = std::make_shared<const std::string>(std::move(data));
  k.shape = std::move(shape);
  k.pending.reset();
}

void ChangeJournal::changed(const std::string& userID, const std::string& id, std::string data,
                            std::string shape) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  auto it = known_.find(id);
  if (it == known_.end()) {
    Known& k = known_[id];
    k.userID = userID;
    k.shape = std::move(shape);
    k.lastEntry = now;
    k.journaled = std::make_shared<const std::string>(std::move(data));
    appendLocked(ChangeKind::Record, userID, id, k.journaled);
    return;
  }
  Known& k = it->second;
  // Compared with the pending text if there is one: with A journaled and B pending, a return to A
  // must replace B, not be dropped as known.
  const std::string& latest = k.pending ? *k.pending : *k.journaled;
  if (latest == data && k.userID == userID) return;
  auto text = std::make_shared<const std::string>(std::move(data));
  // Worked out before k.shape is overwritten below. A new owner counts as more than progress.
  const bool progressOnly = k.userID == userID && k.shape == shape;
  k.shape = std::move(shape);
  if (!progressOnly) {
    // Flushed before userID changes, so that the older text gets the lower number and goes to the
    // owner it was written for.
    flushPendingLocked(id, k, now);
    k.userID = userID;
    k.journaled = text;
    k.lastEntry = now;
    appendLocked(ChangeKind::Record, userID, id, std::move(text));
    return;
  }
  // With a window of 1 s and an entry at 10.0, a change at 10.3 is parked until 11.0; one at 10.8
  // replaces its text but not its due time, so steady progress cannot put the entry off and the
  // timer needs no second wake.
  if (k.pending || now - k.lastEntry < coalesce_) {
    if (!k.pending) {
      k.due = k.lastEntry + coalesce_;
      timerWake_.notify_one();
    }
    k.pending = std::move(text);
    return;
  }
  k.journaled = text;
  k.lastEntry = now;
  appendLocked(ChangeKind::Record, userID, id, std::move(text));
}

void ChangeJournal::deleted(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = known_.find(id);
  if (it == known_.end()) return;
  flushPendingLocked(id, it->second, Clock::now());
  // Taken out before the erase, which destroys the Known that holds it.
  std::string userID = std::move(it->second.userID);
  known_.erase(it);
  appendLocked(ChangeKind::Deleted, userID, id, deletionData(id));
}

std::vector<std::string> ChangeJournal::ids() const {
  std::vector<std::string> ids;
  std::lock_guard lock(mu_);
  ids.reserve(known_.size());
  for (const auto& [id, k] : known_)
    ids.push_back(id);
  return ids;
}

// With retained_ 3 and entries 5, 6 and 7, adding 8 drops 5. A reader at 5 still continues, since
// it needs 6 next; one at 4 does not.
void ChangeJournal::appendLocked(ChangeKind kind, const std::string& userID, const std::string& id,
                                 std::shared_ptr<const std::string> data) {
  // Counted before data is moved into the entry, which leaves it null.
  entryBytes_ += data->size();
  entries_.push_back(JournalEntry{
      .seq = ++head_, .kind = kind, .userID = userID, .recordID = id, .data = std::move(data)});
  // The newest entry stays whatever its size: a reader at the head can always continue.
  while (entries_.size() > 1 && (entries_.size() > retained_ || entryBytes_ > retainedBytes_)) {
    entryBytes_ -= entries_.front().data->size();
    entries_.pop_front();
  }
  unpublished_.insert(userID);
}

// Sets lastEntry to now, so the flush itself opens the next window.
void ChangeJournal::flushPendingLocked(const std::string& id, Known& k, Clock::time_point now) {
  if (!k.pending) return;
  k.journaled = std::move(k.pending);
  k.pending.reset();
  k.lastEntry = now;
  appendLocked(ChangeKind::Record, k.userID, id, k.journaled);
}

// The wakes are copied as shared pointers, which keeps each function alive while it runs without
// the lock. Users without a subscriber are cleared too: nothing is kept for one who subscribes
// later.
void ChangeJournal::publish() {
  std::vector<Wake> wakes;
  {
    std::lock_guard lock(mu_);
    for (const auto& user : unpublished_) {
      auto it = subscribers_.find(user);
      if (it == subscribers_.end()) continue;
      for (const auto& [n, wake] : it->second)
        wakes.push_back(wake);
    }
    unpublished_.clear();
  }
  for (const auto& wake : wakes)
    (*wake)();
}

void ChangeJournal::runTimer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Searched afresh on each pass, since records may have changed while the wait had released
    // mu_; a spurious wake therefore does no harm.
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, k] : known_) {
      if (k.pending && (!earliest || k.due < *earliest)) earliest = k.due;
    }
    if (!earliest) {
      timerWake_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (now < *earliest) {
      timerWake_.wait_until(lock, *earliest);
      continue;
    }
    // Every pending entry that is due, the earliest first (ties in id order).
    std::vector<std::pair<Clock::time_point, std::string>> due;
    for (const auto& [id, k] : known_) {
      if (k.pending && k.due <= now) due.emplace_back(k.due, id);
    }
    std::sort(due.begin(), due.end());
    // The lock has been held since the ids were collected, so known_[id] finds an existing record
    // and does not create one.
    for (const auto& [at, id] : due)
      flushPendingLocked(id, known_[id], now);
    // publish() locks mu_ itself, and the mutex is not recursive.
    lock.unlock();
    publish();
    lock.lock();
  }
}

ChangeJournal::Snapshot ChangeJournal::snapshot(const std::string& userID) const {
  Snapshot s;
  std::lock_guard lock(mu_);
  // Head and records are read under one lock. A pending text left out here will get a number above
  // this head, so a reader going on from it receives the text.
  s.head = head_;
  for (const auto& [id, k] : known_) {
    if (k.userID == userID) s.records.push_back(k.journaled);
  }
  return s;
}

uint64_t ChangeJournal::head() const {
  std::lock_guard lock(mu_);
  return head_;
}

bool ChangeJournal::continues(uint64_t after) const {
  std::lock_guard lock(mu_);
  return continuesLocked(after);
}

std::optional<ChangeJournal::Read> ChangeJournal::read(const std::string& userID, uint64_t after,
                                                       size_t max, size_t maxBytes) const {
  Read r;
  size_t bytes = 0;
  std::lock_guard lock(mu_);
  // Past this check the start index is in range: with 101 the oldest and after 103, it is 3, entry
  // 104. At the head it equals the size, so the result is empty and next stays at after.
  if (!continuesLocked(after)) return std::nullopt;
  r.next = after;
  // Numbers are consecutive, so the entry after `after` sits at a known place.
  for (size_t i = after + 1 - oldestLocked();
       i < entries_.size() && r.entries.size() < max && bytes < maxBytes; ++i) {
    const JournalEntry& e = entries_[i];
    // Moved on before the owner is checked, so other users' entries are not scanned again.
    r.next = e.seq;
    if (e.userID != userID) continue;
    r.entries.push_back(e);
    // The limit is tested before an entry is taken, so the last may pass it: with maxBytes 100 and
    // texts of 60, two are returned.
    bytes += e.data ? e.data->size() : 0;
  }
  return r;
}

// Entries already published do not call this wake, so a reader should subscribe first and read
// afterwards to miss none.
std::unique_ptr<ChangeJournal::Subscription> ChangeJournal::subscribe(const std::string& userID,
                                                                      std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = nextSubscriber_++;
  subscribers_[userID][id] = std::make_shared<const std::function<void()>>(std::move(wake));
  return std::unique_ptr<Subscription>(new Subscription(*this, userID, id));
}

std::set<std::string> ChangeJournal::subscribedUsers() const {
  std::set<std::string> users;
  std::lock_guard lock(mu_);
  for (const auto& [user, wakes] : subscribers_) {
    if (!wakes.empty()) users.insert(user);
  }
  return users;
}

// Locks the journal's mutex, so the handle must be destroyed before the journal and never while
// mu_ is held.
ChangeJournal::Subscription::~Subscription() {
  std::lock_guard lock(journal_.mu_);
  auto it = journal_.subscribers_.find(userID_);
  if (it == journal_.subscribers_.end()) return;
  it->second.erase(id_);
  if (it->second.empty()) journal_.subscribers_.erase(it);
}

}  // namespace dsx
