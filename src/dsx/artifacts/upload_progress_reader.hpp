// uploadProgressReader: the content of one model file as the upload reads it, reporting how far
// it got.
//
// It wraps the stream read from the file (already limited to the file's declared size plus one
// byte) and reports (bytes read, declared size) to its callback: on the first read, then at most
// once per interval while bytes flow, once when exactly the declared size has been read, and
// once when the stream ends or fails. So a file of many gigabytes gives about one report a
// second, and its last report always tells how much was sent, short or long. A pod that stops
// taking bytes stops the reads too; tick, called now and then while the upload runs, then
// repeats the last count once per interval, so a stall can be seen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace dsx {

// Bytes read so far and the file's declared size.
using UploadProgress = std::function<void(int64_t read, int64_t total)>;

class uploadProgressReader {
 public:
  // onProgress may be empty: nothing is reported.
  uploadProgressReader(http::BodySource reader, int64_t total, UploadProgress onProgress,
                       SteadyClock::duration every);

  // Reads from the wrapped stream into dst (at most n bytes), reports when due, and returns
  // what the wrapped read returned: a count (0 at the end) or its error.
  Result<size_t> Read(char* dst, size_t n);

  // Reports the count again when an interval has passed since the last report; nothing before
  // the first read. Also after the last read: a small file is read whole into the connection's
  // buffers at once, long before the pod has taken it.
  void tick();

  int64_t read() const { return read_; }

 private:
  http::BodySource reader_;
  int64_t read_ = 0;
  int64_t total_ = 0;
  std::optional<SteadyClock::time_point> lastEmit_;  // none yet: the first read reports
  UploadProgress onProgress_;
  SteadyClock::duration every_;
};

}  // namespace dsx
