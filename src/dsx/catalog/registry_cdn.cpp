#include "dsx/catalog/registry_cdn.hpp"

#include <boost/url.hpp>

#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"

namespace dsx {

std::string registryCDNBlobPath(std::string_view digest) {
  // Lower-casing first gives digests that differ only in letter case one path: "ABCD..." becomes
  // "/ab/abcd.../data" after the fixed prefix.
  std::string d = toLower(digest);
  return "/docker/registry/v2/blobs/sha256/" + d.substr(0, 2) + "/" + d + "/data";
}

std::string registryCDNBlobURL(std::string_view digest) {
  boost::urls::url u;
  u.set_scheme_id(boost::urls::scheme::https);
  u.set_host(build::kRegistryCDNHost);
  u.set_path(registryCDNBlobPath(digest));
  return std::string(u.buffer());
}

CDNCheck checkRegistryCDNURL(std::string_view url, std::string_view digest) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::https ||
      !equalFoldASCII(u->host_address(), build::kRegistryCDNHost)) {
    return CDNCheck::NotOnCDN;
  }
  // The path comparison is case-sensitive, so a URL spelling the digest in upper case is
  // WrongBlob.
  if (u->path() != registryCDNBlobPath(digest) || u->has_query() || u->has_fragment()) {
    return CDNCheck::WrongBlob;
  }
  return CDNCheck::Ok;
}

Status requireRegistryCDNBlob(std::string_view what, std::string_view url,
                              std::string_view digest) {
  switch (checkRegistryCDNURL(url, digest)) {
    case CDNCheck::NotOnCDN:
      return fail(std::string(what) + " must use the " + std::string(build::kRegistryHost) +
                  " CDN");
    case CDNCheck::WrongBlob:
      return fail(std::string(what) + " CDN URL does not match its SHA256");
    case CDNCheck::Ok:
      break;
  }
  return {};
}

}  // namespace dsx
