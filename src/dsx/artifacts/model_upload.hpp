// uploadModelArtifact: one model file streamed from the user's network drive to a pod.
//
// The file lies at root/role/name on the drive (where the download job put it). Before anything
// is opened, root must be this user's download folder (compared after cleaning, so a trailing
// "/" is fine) and role and name must be bare names (not empty, no "/" or NUL, not "." or
// ".."); otherwise the upload fails with "模型制品路径无效", so no caller can make it read a file
// outside the package folder.
//
// The upload is one multipart form (namespace, role, name, size, sha256, then the file part
// "file"), produced while it is sent: the file is read piece by piece as the connection takes
// it, nothing beyond the client's copy buffer is held, and no length is computed in advance.
// The file part is read through a limit of the declared size plus one byte, so a file longer
// than declared reaches the host with one byte more than declared (and the host refuses it),
// and through an uploadProgressReader that reports to onRead, also while the pod takes nothing. The
// call uses the transfer client: its time-out (6 h) bounds this one file.
//
// A host that answers with a failure while the form is still being sent ends the sending: the
// rest of the file is never read, and the host's message is returned. Ending ctx aborts the
// upload at once. The form is produced on the calling thread (from the client's read
// callback), so onRead runs there too and no thread outlives the call.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/upload_progress_reader.hpp"
#include "dsx/catalog/artifact_file.hpp"

namespace dsx {

inline constexpr std::string_view kModelArtifactPathInvalid = "模型制品路径无效";

// The host's reused flag on success: the pod held the file already.
Result<bool> uploadModelArtifact(const ArtifactDeps& deps, const Context& ctx,
                                 std::string_view serialNumber, std::string_view userID,
                                 std::string_view root, std::string_view role,
                                 const ArtifactFile& file, const UploadProgress& onRead);

// path with "." elements, doubled and trailing "/" removed and ".." resolved lexically; "." for
// an empty path. Paths on the drive and entries of the pod's store are compared in this form.
std::string cleanFilePath(std::string_view path);

}  // namespace dsx
