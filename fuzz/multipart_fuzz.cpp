// The simulator's upload form reader. Input: one byte for the size of the pieces the body
// arrives in (0: 64 KiB), the Content-Type value up to the first newline, then the body. The
// form is read as the upload route reads it: the "file" part streamed, every other part read
// whole up to a limit.
#include <cstdlib>

#include "memory_request.hpp"
#include "sim/multipart.hpp"

using namespace dsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? 64 * 1024 : data[0];
  std::string rest = fuzz::text(data + 1, size - 1);
  const size_t eol = rest.find('\n');
  if (eol == std::string::npos) return 0;
  const std::string contentType = rest.substr(0, eol);
  auto boundary = sim::multipartBoundary(contentType);
  if (!boundary) return 0;

  fuzz::MemoryRequest m("POST", "/model-host/v1/devices/SN/upload", rest.substr(eol + 1),
                        {{"Content-Type", contentType}}, piece);
  sim::MultipartReader form(m.request(), *boundary);
  // Every step consumes input or ends the form, so the parts are fewer than the input's bytes.
  for (size_t parts = 0; parts <= size; ++parts) {
    auto part = form.next();
    if (!part || !*part) return 0;
    if ((*part)->name == "file") {
      while (true) {
        auto piece = form.readSome();
        if (!piece) return 0;
        if (piece->empty()) break;
        if (piece->size() > sim::kMultipartWindow) std::abort();
      }
    } else if (!form.readAll(4096)) {
      return 0;
    }
  }
  std::abort();  // more parts than the body could hold: the reader went round in circles
}
