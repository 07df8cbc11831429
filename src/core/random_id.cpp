#include "core/random_id.hpp"

#include <openssl/rand.h>

namespace dsx {

Result<std::string> randomID() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("read random bytes: source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(24);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

}  // namespace dsx
