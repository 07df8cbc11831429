// Replacing a file so that a crash or power cut at any moment leaves either the previous or the
// new complete content, never an empty or partial file.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace dsx {

// Writes data to path + ".tmp" (created or truncated, forced to owner-only mode 0600 since the
// files it is used for hold keys), flushes it to stable storage, renames it over path and
// flushes the directory so the rename itself survives. On any failure the temporary file is
// removed and path is left as it was. Errors: "open|chmod|write|sync|close|rename PATH: reason".
Status writeFileAtomically(const std::string& path, std::string_view data);

}  // namespace dsx
