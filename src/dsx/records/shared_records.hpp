// SharedRecords: the deployment records as the whole service shares them: the RecordStore
// behind one read-write lock, which nothing outside this class sees.
//
// Readers get copies; writers change records inside one call that holds the lock exclusively
// and ends with the file written. The runs' progress updates write the file after releasing the
// lock (the text is taken under it), so that lists and reads never wait on the disk while a
// deployment reports; the rarer edits, and updates that change more than progress (the record's
// shape, below), write under it, so that a status a client was shown is on disk. No call blocks on
// anything but the lock and the records file, so it is never held across a host call or a callback
// of someone else's.
//
// Since every change goes through here (update, edit, and the taking up at load), this is
// where changes are journaled (ChangeJournal, which event streams read): each writing call ends,
// still under the lock, by telling the journal the new form of every record it changed, as the
// single-record GET answers it, and of every record it removed; once the lock is released, the
// journal wakes the readers. update knows its one record; after edit, the form of every record the
// edit could reach (RecordStore::startTracking: the ones it found, or all once it took the map) is
// compared with the journal's, so that an action on one record costs that record's encoding, not
// everybody's. A record's shape for the journal's coalescing is its status, stage, error, pod
// label, address, accessibility and Pi Agent readiness: only changes that keep all of these
// (progress figures, messages within a stage) are coalesced.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dsx/records/change_journal.hpp"
#include "dsx/records/interruption.hpp"
#include "dsx/records/record.hpp"
#include "dsx/records/store.hpp"

namespace dsx {

class SharedRecords {
 public:
  // path: the records file; apiKey: the key every record is given; coalesce: the journal's
  // window for progress-only changes (Timings::eventCoalesce).
  SharedRecords(std::string path, std::string apiKey, std::chrono::steady_clock::duration coalesce);

  // What the load made of the records whose work was going when the service last stopped.
  struct TakenUp {
    std::vector<std::string> resumed;           // their runs are to go on
    std::vector<DeploymentRecord> interrupted;  // copies of those ended (takeUpAfterRestart)
    std::vector<std::string> deleting;          // deleted, the pod not yet told (Deleting)
  };
  // Reads the records file (RecordStore::load), then takes up again every record whose work was
  // going (takeUpAfterRestart), and writes the file if anything changed (a write error is logged;
  // the records stand in memory).
  Result<TakenUp> load();

  const std::string& path() const { return store_.path(); }
  // The API key every record carries.
  const std::string& apiKey() const { return store_.apiKey(); }

  // A copy of the record (not cloneDeploymentRecord'd), or nullopt.
  std::optional<DeploymentRecord> copy(const std::string& id) const;
  // The public copy (cloneDeploymentRecord) of the user's record, or nullopt when it is missing
  // or another user's.
  std::optional<DeploymentRecord> owned(const std::string& id, const std::string& userID) const;
  // Public copies of every record of the user, in id order.
  std::vector<DeploymentRecord> ownedBy(const std::string& userID) const;
  // The ids of the records that match, under a shared lock. test must not block.
  std::vector<std::string> idsWhere(const std::function<bool(const DeploymentRecord&)>& test) const;
  // How many records of all users are in each status, under a shared lock.
  std::map<std::string, int64_t, std::less<>> countByStatus() const;
  // How many "succeeded" records are in each live service state (one not yet asked: unknown).
  std::map<std::string, int64_t, std::less<>> countByServiceState() const;
  // The (user id, serial number) of every pod with a record that matches, under a shared lock.
  // test must not block.
  std::set<std::pair<std::string, std::string>> podsWhere(
      const std::function<bool(const DeploymentRecord&)>& test) const;
  // Whether any record matches, under a shared lock. test must not block.
  bool any(const std::function<bool(const DeploymentRecord&)>& test) const;

  // The update through which runs change a record (RecordStore::updateLocked): false when the
  // record is gone or finished. change runs under the lock and must neither block nor call back;
  // the file is written before update returns: after the lock is released for a progress-only
  // change, under it for any other.
  bool update(const std::string& id, const RecordChange& change);
  // Runs edit with the store under the exclusive lock, for changes that decide on several
  // records at once or roll back a failed write. edit may write the records file, nothing else
  // that blocks.
  void edit(const std::function<void(RecordStore&)>& edit);
  // The live state of the model service on the user's pod (kServiceRunning, ...), set on its
  // "succeeded" records, with accessible true only while it runs; journaled, not written to the
  // file. The pod's answer was asked at askedAt: a record that ended after it keeps what its end
  // set. Answers copies of the records whose state changed (a first look that finds the service
  // running is not counted as a change).
  std::vector<DeploymentRecord> setServiceState(const std::string& userID,
                                                const std::string& serialNumber,
                                                std::string_view state, const Time& askedAt);
  // Like edit, for a change to the records of one user that removes none: edit answers whether
  // it changed anything, and only then are that user's records compared with the journal, so
  // that one user's frequent edits never encode everyone's records.
  void editOwnedBy(const std::string& userID, const std::function<bool(RecordStore&)>& edit);
  // Writes the records file (RecordStore::flushLocked).
  Status flush();

  // The history of changes, for event streams.
  ChangeJournal& journal() { return journal_; }

 private:
  // Tells the journal the record's current form; mu_ held.
  void journalLocked(const DeploymentRecord& record, bool seed = false);
  // Compares every record with the journal's form of it; mu_ held.
  void journalAllLocked();

  mutable std::shared_mutex mu_;
  RecordStore store_;
  ChangeJournal journal_;
};

// The JSON text of a record as the single-record GET answers it.
std::string recordView(const DeploymentRecord& record);

}  // namespace dsx
