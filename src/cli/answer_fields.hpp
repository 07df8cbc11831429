// The fields of the service's JSON answers, read leniently: one that is missing or of another
// type reads as "", 0 or false, so that a record of an older or newer service never stops the
// client.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace dsx::cli {

std::string textOf(const json::Value& v, const char* key);
int64_t numberOf(const json::Value& v, const char* key);
bool flagOf(const json::Value& v, const char* key);

}  // namespace dsx::cli
