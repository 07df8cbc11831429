// Replacing a file so that a crash or power cut at any moment leaves either the previous or the
// new complete content, never an empty or partial file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace dsx {

// The step of a replacement that failed, so callers can say it in their own words.
enum class AtomicWriteStep { Create, Chmod, Write, Sync, Close, Rename };

struct AtomicWriteError {
  AtomicWriteStep step;
  Error error;  // "open|chmod|write|sync|close|rename PATH: reason"
};

// Writes data to a temporary file next to path, forces it to owner-only mode 0600 (the files
// this is used for hold keys), flushes it to stable storage, renames it over path and flushes
// the directory so the rename itself survives. The temporary file is temporaryFileFor(path), or,
// with a tempPattern such as ".models-XXXXXX.json", a new file of that name in path's directory
// with the "XXXXXX" made random. On any failure the temporary file is removed and path is left
// as it was.
std::expected<void, AtomicWriteError> replaceFileAtomically(const std::string& path,
                                                            std::string_view data,
                                                            std::string_view tempPattern = {});

// replaceFileAtomically with temporaryFileFor(path), its error as a plain Error.
Status writeFileAtomically(const std::string& path, std::string_view data);

// path + "." + this process's id + ".tmp": a name of this writer's own, so that two processes
// replacing the same file (two services or simulators started in one folder) never write into
// each other's temporary file, and one that a test can still name.
std::string temporaryFileFor(const std::string& path);

}  // namespace dsx
