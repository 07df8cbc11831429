// Reading a whole file, the counterpart of atomic_file.hpp.
#pragma once

#include <string>

#include "core/error.hpp"

namespace dsx {

// The whole content of the file at path, or why it could not be read ("open|read PATH: reason").
// missing, when given, tells whether the file is simply not there.
Result<std::string> readWholeFile(const std::string& path, bool* missing = nullptr);

}  // namespace dsx
