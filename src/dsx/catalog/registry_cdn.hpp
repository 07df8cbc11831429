// Addresses of registry blobs on the registry's static CDN host.
//
// A blob with digest d lives at https://<CDN
// host>/docker/registry/v2/blobs/sha256/<d[0:2]>/<d>/data with d in lower case. The runtime image
// archive and the runtime cache archive are both downloaded only from there, pinned by their own
// SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace dsx {

// The path of the blob with this digest.
std::string registryCDNBlobPath(std::string_view digest);
// The full address of the blob with this digest.
std::string registryCDNBlobURL(std::string_view digest);

enum class CDNCheck {
  Ok,
  NotOnCDN,   // not an https address on the CDN host (any letter case, any port)
  WrongBlob,  // on the CDN but not exactly the blob's path, or with a query or fragment
};
CDNCheck checkRegistryCDNURL(std::string_view url, std::string_view digest);

// Refuses a download address of what (e.g. "runtime image") that is not the blob with this
// digest on the CDN, naming the check it failed.
Status requireRegistryCDNBlob(std::string_view what, std::string_view url, std::string_view digest);

}  // namespace dsx
