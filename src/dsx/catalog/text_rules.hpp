// Small text rules shared by the manifest and runtime descriptor checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dsx {

// Non-empty and every byte a hexadecimal digit (either case).
bool isHexText(std::string_view s);

// s equals its own last path element: non-empty and free of "/", or exactly "/".
bool isSinglePathElement(std::string_view s);

// A file name that can be placed in a folder as it is: a single path element free of "/",
// backslash, CR, LF and NUL.
bool isPlainFileName(std::string_view s);

// s read as a base-10 signed 64-bit integer with an optional sign; nullopt when it does not
// read as one in full.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace dsx
