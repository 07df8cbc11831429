/*
 * Counts the bytes a wrapped stream delivers and reports them through a callback. Read and tick
 * share the count and the time of the last report without a lock, so their calls must not overlap.
 */
#include "dsx/artifacts/upload_progress_reader.hpp"

namespace dsx {

uploadProgressReader::uploadProgressReader(http::BodySource reader, int64_t total,
                                           UploadProgress onProgress, SteadyClock::duration every)
    : reader_(std::move(reader)),
      total_(total),
      onProgress_(std::move(onProgress)),
      every_(every) {}

Result<size_t> uploadProgressReader::Read(char* dst, size_t n) {
  auto got = reader_(dst, n);
  if (got) read_ += static_cast<int64_t>(*got);
  if (onProgress_) {
    bool ended = !got || *got == 0;
    auto now = SteadyClock::now();
    // With a total of 100, reads of 60, 40 and 0 report 60, 100 and 100 again, whatever the
    // interval.
    if (ended || read_ == total_ || !lastEmit_ || now - *lastEmit_ >= every_) {
      onProgress_(read_, total_);
      lastEmit_ = now;
    }
  }
  return got;
}

void uploadProgressReader::tick() {
  if (!onProgress_ || !lastEmit_) return;
  auto now = SteadyClock::now();
  if (now - *lastEmit_ < every_) return;
  onProgress_(read_, total_);
  lastEmit_ = now;
}

}  // namespace dsx
