// ChangeJournal: the numbered history of record changes that event streams read.
//
// Every change the service makes to a record becomes one entry with the next sequence number,
// across all users: the owner, the record id, the kind (Record: created or changed; Deleted) and
// what a stream sends for it, the record as the single-record GET answers it (its JSON text; a
// deletion's is {"id": ...}). The newest `retained` entries are kept (10,000 by default), fewer
// when their texts would take more than `retainedBytes` (8 MiB by default), so a
// reader that comes back with the number of the last entry it saw continues exactly where it
// left off as long as that number is inside the window; any other number gets a snapshot again.
//
// Numbers continue from the wall clock in microseconds when the journal is made, so a number
// handed out by an earlier run of the service is below this run's window and never mistaken
// for one of this run's (it would take more than a million changes a second to catch up).
//
// Coalescing is done here, where numbers are given, so that every reader, connected or coming
// back, sees the same history. Writers give each form of a record its shape, the part that is not
// progress (for records: status, stage, error, pod label, address, readiness; see SharedRecords).
// A change that keeps the shape (progress-only) within `coalesce` of the record's last entry is
// not journaled at once: it
// becomes the record's pending entry, which a later progress-only change replaces. The pending
// entry is journaled when the window ends (the journal's timer thread) or just before the record's
// next change that is not progress-only (a new shape, a deletion). So one record yields at most
// one progress entry per window, and no status or stage is ever merged away.
//
// Writers (SharedRecords) call seed, changed and deleted under their own lock, which is always
// taken before the journal's. Readers learn of new entries through a subscription: publish(),
// which the writer calls once its lock is released (and the timer thread after a flush), calls
// the wake of every subscriber of a user with new entries, with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dsx {

enum class ChangeKind { Record, Deleted };

struct JournalEntry {
  uint64_t seq = 0;
  ChangeKind kind = ChangeKind::Record;
  std::string userID;
  std::string recordID;
  std::shared_ptr<const std::string> data;  // the JSON text a stream sends
};

class ChangeJournal {
 public:
  static constexpr size_t kRetained = 10000;
  // The bytes of the retained entries' texts at most (a record with its 2,000 log lines is about
  // 230 KB, so entries of such records would otherwise take gigabytes).
  static constexpr size_t kRetainedBytes = size_t{8} << 20;

  explicit ChangeJournal(std::chrono::steady_clock::duration coalesce, size_t retained = kRetained,
                         size_t retainedBytes = kRetainedBytes);
  ~ChangeJournal();  // stops and joins the timer thread; pending entries are dropped
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // ---- writers (under their own lock) ----

  // The record as it stood before this run of the service changed anything: no entry.
  void seed(const std::string& userID, const std::string& id, std::string data, std::string shape);
  // The record now reads data (of this shape): journaled or made pending as above; nothing when
  // data is what the record last read.
  void changed(const std::string& userID, const std::string& id, std::string data,
               std::string shape);
  // The record is gone (its pending entry, if any, is journaled first); nothing for an unknown id.
  void deleted(const std::string& id);
  // The ids of the records the journal knows (not deleted).
  std::vector<std::string> ids() const;
  // Wakes the subscribers of every user who has new entries since the last publish. Call it with
  // no lock held.
  void publish();

  // ---- readers ----

  // The user's records as of `head` (their last journaled form, pending changes not included),
  // in id order.
  struct Snapshot {
    uint64_t head = 0;
    std::vector<std::shared_ptr<const std::string>> records;
  };
  Snapshot snapshot(const std::string& userID) const;
  // The number of the newest entry.
  uint64_t head() const;
  // Whether every entry after `after` is retained: a reader there can continue.
  bool continues(uint64_t after) const;
  // Up to max entries of the user after `after`, in order, and no more once their texts take
  // maxBytes (always at least one), and the position to read from next (past other users'
  // entries too). nullopt when entries after `after` are no longer retained.
  struct Read {
    std::vector<JournalEntry> entries;
    uint64_t next = 0;
  };
  std::optional<Read> read(const std::string& userID, uint64_t after, size_t max,
                           size_t maxBytes = SIZE_MAX) const;

  // Calls wake (from any thread, with no lock held) whenever the user has new entries, until the
  // returned handle is destroyed. wake must be cheap and must not call into the journal.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class ChangeJournal;
    Subscription(ChangeJournal& journal, std::string userID, uint64_t id)
        : journal_(journal), userID_(std::move(userID)), id_(id) {}
    ChangeJournal& journal_;
    std::string userID_;
    uint64_t id_;
  };
  [[nodiscard]] std::unique_ptr<Subscription> subscribe(const std::string& userID,
                                                        std::function<void()> wake);
  // The users with a subscriber now.
  std::set<std::string> subscribedUsers() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Wake = std::shared_ptr<const std::function<void()>>;

  // What the journal knows of one record.
  struct Known {
    std::string userID;
    std::shared_ptr<const std::string> journaled;  // the data of its last entry (or its seed)
    std::string shape;                             // of its latest form, pending or not
    Clock::time_point lastEntry;                   // when its last entry was journaled
    std::shared_ptr<const std::string> pending;    // a progress-only change not yet journaled
    Clock::time_point due;                         // when pending is journaled at the latest
  };

  // The number of the oldest entry kept (head_ + 1 when none is); mu_ held.
  uint64_t oldestLocked() const { return entries_.empty() ? head_ + 1 : entries_.front().seq; }
  // Whether every entry after `after` is retained; mu_ held.
  bool continuesLocked(uint64_t after) const {
    return after <= head_ && after + 1 >= oldestLocked();
  }
  void appendLocked(ChangeKind kind, const std::string& userID, const std::string& id,
                    std::shared_ptr<const std::string> data);
  void flushPendingLocked(const std::string& id, Known& k, Clock::time_point now);
  void runTimer();

  const Clock::duration coalesce_;
  const size_t retained_;
  const size_t retainedBytes_;

  mutable std::mutex mu_;  // guards everything below
  uint64_t head_;          // the newest number given
  std::deque<JournalEntry> entries_;
  size_t entryBytes_ = 0;  // the sizes of the entries' texts
  std::map<std::string, Known> known_;
  std::set<std::string> unpublished_;  // users with entries not yet published
  std::map<std::string, std::map<uint64_t, Wake>> subscribers_;
  uint64_t nextSubscriber_ = 1;
  bool stopping_ = false;
  std::condition_variable timerWake_;  // a record got a pending entry, or stopping
  std::thread timer_;                  // last: it starts once the rest is built
};

}  // namespace dsx
