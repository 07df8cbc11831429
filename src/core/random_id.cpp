/*
 * Draws bytes from OpenSSL's generator and spells them in hex; a failed draw gives an error
 * instead of an id.
 */
#include "core/random_id.hpp"

#include <openssl/rand.h>

#include "core/strings.hpp"

namespace dsx {

Result<std::string> randomID() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("read random bytes: source failed");
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace dsx
