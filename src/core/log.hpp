// The process log: one line on standard error with a local date-and-time prefix.
#pragma once

#include <string_view>

namespace dsx {

// Writes "2006/01/02 15:04:05 text\n" to standard error as one write.
void logLine(std::string_view text);

}  // namespace dsx
