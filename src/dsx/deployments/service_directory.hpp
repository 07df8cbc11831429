// Whether a failed service delete means the service was already gone from the pod.
//
// A pod whose service directory no longer exists refuses the delete, in one of two shapes: the
// pod's own 400 {"err": "service directory not found"}, or the host bridge's 502 whose detail
// carries that 400 answer after "external service delete failed: 400 Bad Request:". Either
// counts as a successful delete. The not-found text occurs misspelt too.
#pragma once

#include <string_view>

namespace dsx {

// The text, trimmed and lower-cased, is "service directory not found" or its misspelling
// "service direcory not found".
bool isServiceDirectoryNotFound(std::string_view text);

// The host's answer (status and body) to a service delete says the service directory does not
// exist. A body that is not a JSON object with text members detail and err says nothing.
bool serviceDirectoryAlreadyAbsent(int status, std::string_view body);

}  // namespace dsx
