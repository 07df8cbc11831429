// How a failed host call stands, decided here for every call to the host bridge.
//
//   Transient  the same call may well work in a moment: no answer at all (refused, reset, timed
//              out, a connection dropped in the middle of a body), an answer cut short or not
//              JSON, 408, 429, 502, 503, 504 (a pod that is away answers 503);
//   Unknown    404: the host does not know what was asked for (a job it forgot when it
//              restarted); whether that is weather is for the step that asked to say;
//   Permanent  every other refusal, a job that ended with a reason, a file that does not match,
//              and every failure of our own.
// The nearest classified error in a cause chain decides, so that a step that gives up after a
// long outage (Permanent, with the last failure as its cause) is not tried again further up.
//
// The errors built here say in plain Chinese what went wrong, as a user may read it; what the
// host or the HTTP library said (a URL, curl's words, the host's own English) is kept as their
// cause, for the service's log line (Error::detail). The one exception is why the model service
// failed to start, which the host hands on from the service ("external service start failed:"):
// those are the model's own words about itself, shown as the host normalised them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace dsx {

enum class HostFault { Transient, Unknown, Permanent };

HostFault hostFaultOf(const Error& e);
inline bool isTransient(const Error& e) {
  return hostFaultOf(e) == HostFault::Transient;
}

// A call that got no answer (cause: the HTTP client's error).
Error hostUnreachable(Error cause);
// A call answered with a status outside its success set. what names the call for the log ("image
// load status host"); empty: the cause is the host's own message (hostResponseError).
Error hostRefused(int status, std::string_view statusLine, std::string_view body,
                  std::string_view what = {});
// A success answer that could not be read (cause: the decoder's error).
Error hostAnswerUnreadable(Error cause);

// A host's text about a failure as a user may read it: the text itself when it was written for
// people (it holds Chinese and no address), else fallback.
std::string readableHostText(std::string_view hostText, std::string_view fallback);

}  // namespace dsx
