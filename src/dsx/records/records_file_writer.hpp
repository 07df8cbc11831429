// RecordsFileWriter: writes the records file from snapshots of its text, so that a change can
// take its snapshot under the records' lock and write it once the lock is released: readers of
// the records then never wait on the disk.
//
// Snapshots are numbered in the order they are taken (take is called under the records'
// exclusive lock, so the numbers follow the order of the changes). The file only moves forward:
// a snapshot no newer than the one last written is not written again, since the file already
// holds everything it held. The writer's own lock orders the writes; it is taken with or
// without the records' lock held, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace dsx {

class RecordsFileWriter {
 public:
  struct Snapshot {
    uint64_t number = 0;
    std::string text;
  };

  explicit RecordsFileWriter(std::string path);

  const std::string& path() const { return path_; }

  // Numbers the file text of the records as they stand now.
  Snapshot take(std::string text);

  // Replaces the file with the snapshot (writeFileAtomically) unless a later one is already
  // written. A failed write leaves the previous file and is logged on standard error and
  // counted, since some writers cannot answer it to anyone; the next write catches it up.
  Status write(const Snapshot& snapshot);

 private:
  const std::string path_;
  std::atomic<uint64_t> taken_{0};
  std::mutex mu_;
  uint64_t written_ = 0;  // the number of the snapshot in the file; mu_
};

}  // namespace dsx
