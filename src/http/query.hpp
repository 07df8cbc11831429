// Reading a URL query.
#pragma once

#include <string>
#include <string_view>

namespace dsx::http {

// The decoded value ("+" read as a blank) of the first name=value pair of a raw query (without
// "?"); empty when there is none. A pair with a malformed escape is skipped rather than
// spoiling the pairs around it.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace dsx::http
