/*
 * Formats each line in local buffers and hands it straight to the descriptor, ignoring a failed
 * write.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace dsx {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += text;
  // The prefix keeps line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace dsx
