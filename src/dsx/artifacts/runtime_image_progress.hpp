// The runtime image step's host answers as progress snapshots: the archive download onto the
// network drive (runtimeImageProgress) and the load into the pod (imageLoadProgress).
//
// Both describe one file, the archive named by the descriptor, and fill in from the descriptor
// what the host leaves out. A finished load says ImageLoaded true; the progress model tells it
// from a finished archive download (ImageLoaded false) by that flag.
#pragma once

#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// The archive download. Starts from the answer as the model download reports it, then: an empty
// phase becomes the job's status; missing byte figures come from the progress and the archive
// size; while downloading, verifying or transferring (and not estimated) the percentage follows
// the bytes; one file at most; the archive is the current file while the job runs; file entries
// get the role "runtime-image", or one entry for the archive is made from the job's status. A
// succeeded job shows "completed" at 100 % with both byte figures equal to the archive size.
ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& answer);

// The load into the pod. The phase is the answer's phase, else its status; "completed" once
// loaded or reused; the host's "queued" shows as "transferring". While transferring the
// percentage follows the bytes (filled in from the progress and the archive size when missing);
// while loading layers, and once done, no byte figures are shown. Done (loaded, reused or
// succeeded) means 100 %, one completed file and ImageLoaded.
ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image,
                                   const ImageLoadResponse& answer);

}  // namespace dsx
