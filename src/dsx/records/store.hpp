// RecordStore: all deployment records in memory, mirrored to the records file.
//
// The store has no lock of its own: SharedRecords (shared_records.hpp) holds it behind its
// read-write lock, and every call, except load before the service starts, is made under that
// lock (shared for reading, exclusive for any change and for writing the file). Records are shared
// by reference between handlers and background tasks; whatever leaves the store is a
// cloneDeploymentRecord copy.
//
// The file is rewritten whole after every change that stands: written to
// "deployments.json.PID.tmp" (a name of this process's own, mode 0600), flushed to stable
// storage and renamed over "deployments.json", so a crash or power cut at any moment leaves
// either the previous or the new complete file. The text is taken under the lock
// (snapshotLocked); the write may happen under it (flushLocked) or after it is released
// (file().write), in the order of the changes either way (RecordsFileWriter).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "dsx/records/record.hpp"
#include "dsx/records/records_file_writer.hpp"

namespace dsx {

using RecordChange = std::function<void(DeploymentRecord&)>;

// Forces the identity fields to the current package values: ModelID, APIKey (apiKey, the
// configured key) and, when blank, ModelProvider ("modelscope"). True when anything changed.
bool refreshDeploymentModelIdentity(DeploymentRecord& record, std::string_view apiKey);

class RecordStore {
 public:
  using Map = std::map<std::string, std::shared_ptr<DeploymentRecord>>;

  // path: the records file; apiKey: the key every record is given.
  RecordStore(std::string path, std::string apiKey);

  const std::string& path() const { return file_.path(); }
  const std::string& apiKey() const { return apiKey_; }

  // Reads the file once at start. A missing file means no records. Errors: "read deployment
  // records: ..." and "parse deployment records: ..." (an empty file is malformed). When two
  // elements share an id the later wins. Records whose identity had to be refreshed are
  // written back at once, and that write's error is returned.
  Status load();

  // The file's text from the map, oldest start time first, numbered for the writer.
  RecordsFileWriter::Snapshot snapshotLocked();
  // Writes the whole file from the map now (file().write(snapshotLocked())). The map is
  // unchanged whatever happens; on error the previous file stays in place and the error is also
  // logged on standard error, since some writers cannot answer it to anyone.
  Status flushLocked();
  // The writer of the file, which has its own lock: a snapshot taken under the records' lock is
  // written through it once that lock is released.
  RecordsFileWriter& file() { return file_; }

  // The update through which background tasks change a record: false without calling change
  // when the id is unknown or the record is "canceled", "failed" or "succeeded". Otherwise
  // applies change to the live record and then keeps its invariants: progress never falls and
  // stays in 0..100; unless the new status is finished or "stopped", the stage never moves to
  // a lower rank (the old stage, message and phase progress are kept); within the same stage
  // phase progress never falls, nor do the bytes of the same transfer (the same total, file and
  // file status). Logs one entry when status, stage, message or error changed and sets
  // ElapsedSeconds. The caller writes the file (a write error leaves the change in memory). True
  // when applied.
  bool updateLocked(const std::string& id, const RecordChange& change);

  // The records by id. The caller holds the lock.
  Map& records() {
    reachedAll();
    return records_;
  }
  const Map& records() const {
    reachedAll();
    return records_;
  }
  // The live record, or nullptr.
  std::shared_ptr<DeploymentRecord> find(const std::string& id) const;

  // Which records a caller could have changed between startTracking and stopTracking: the ones
  // find and updateLocked handed out, or all of them once records() was called (even the const
  // form: its pointers lead to live records). So SharedRecords tells the journal what an edit
  // changed without encoding every record. Both calls, and everything in between, under the
  // exclusive lock: readers under the shared lock never note anything.
  struct Reached {
    bool all = false;
    std::set<std::string> ids;
  };
  void startTracking() { reached_ = Reached{}; }
  Reached stopTracking() { return *std::exchange(reached_, std::nullopt); }

 private:
  void reachedAll() const {
    if (reached_) reached_->all = true;
  }

  RecordsFileWriter file_;
  std::string apiKey_;
  Map records_;
  mutable std::optional<Reached> reached_;  // while tracking
};

}  // namespace dsx
