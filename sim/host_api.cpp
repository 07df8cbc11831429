/*
 * Routes host-bridge requests to the World and writes its answers as JSON. serve first advances
 * the world, splits the path into segments and tries the routes in turn; the longer calls go on in
 * upload, restoreCache and deploy. A World call that fails becomes a host error through answer or
 * writeHostError. Calls that may start or stop a service run servicesChanged_ before the answer is
 * written, so the change has been passed on by the time the client hears of it.
 */
#include "sim/host_api.hpp"

#include <boost/url/url_view.hpp>
#include <charconv>

#include "core/strings.hpp"
#include "http/json_io.hpp"
#include "sim/multipart.hpp"

namespace dsx::sim {

namespace {

using S = http::Status;
using namespace std::chrono_literals;

// Limits the text fields of an upload form; the file part is read in pieces and does not fall
// under it.
constexpr size_t kMaxFormField = 4096;

// A failed answer is written as the host error whatever ok says, and a void success becomes an
// empty JSON object.
template <class T>
void answer(http::Response& res, const HostAnswer<T>& a, S ok = S::ok) {
  if (!a) return writeHostError(res, a.error());
  if constexpr (std::is_void_v<T>) {
    http::writeJSON(res, ok, json::Value::object());
  } else {
    http::writeJSON(res, ok, json::toJSON(*a));
  }
}

// Decodes the JSON request body into out; answers 400 and returns false when it cannot.
template <class T>
bool decode(http::Request& req, http::Response& res, T& out) {
  if (auto st = http::decodeJSON(req, out); !st) {
    writeHostError(res, {S::bad_request, "decode request: " + st.error().text()});
    return false;
  }
  return true;
}

// A missing key and a key with an empty value both give an empty string.
std::string queryValue(const std::string& rawQuery, std::string_view key) {
  std::string target = "/?" + rawQuery;  // the view borrows it
  boost::urls::url_view u(target);
  auto it = u.params().find(key);
  return it == u.params().end() ? std::string() : std::string((*it).value);
}

}  // namespace

void writeHostError(http::Response& res, const HostError& e) {
  json::Value body = json::Value::object();
  body[e.key] = e.text;
  http::writeJSON(res, e.status, body);
}

void HostAPI::serve(http::Request& req, http::Response& res) {
  world_.advance();
  // The caller must have matched the prefix already: substr throws when the path is shorter than
  // it.
  std::string_view rest = std::string_view(req.path()).substr(kHostPrefix.size());
  if (rest.starts_with("/")) rest.remove_prefix(1);
  std::vector<std::string> seg = split(rest, '/');
  std::string_view method = req.method();
  // The number of segments must agree exactly, and "*" accepts one segment of any content. So
  // devices/A1/images/load/j7 fits the shape with five elements, but not the one that ends in
  // cancel.
  auto is = [&](std::initializer_list<std::string_view> shape) {
    if (seg.size() != shape.size()) return false;
    size_t i = 0;
    for (auto s : shape) {
      if (s != "*" && seg[i] != s) return false;
      ++i;
    }
    return true;
  };
  // Remembers that some shape fitted with another method. The search goes on, since a later route
  // may fit both; if none does, the answer is 405 instead of 404.
  bool methodMismatch = false;
  auto route = [&](std::string_view want, std::initializer_list<std::string_view> shape) {
    if (!is(shape)) return false;
    if (method == want) return true;
    methodMismatch = true;
    return false;
  };

  if (route("GET", {"capabilities"})) return http::writeJSON(res, S::ok, world_.capabilities());

  std::string user = trimmed(req.header("X-QV-User-ID"));
  // Only the capabilities route has been tried so far, so a mismatch here means that path with a
  // wrong method. It needs no user and falls through to the 405 below.
  if (user.empty() && !methodMismatch) {
    return writeHostError(res, {S::unauthorized, "X-QV-User-ID header is required"});
  }

  if (route("GET", {"devices"})) return http::writeJSON(res, S::ok, world_.devices(user));
  if (seg.size() >= 3 && seg[0] == "devices") {
    const std::string& sn = seg[1];
    if (route("GET", {"devices", "*", "resources"})) return answer(res, world_.resources(user, sn));
    if (route("GET", {"devices", "*", "process", "status"}))
      return answer(res, world_.processStatus(user, sn));
    if (route("POST", {"devices", "*", "process", "stop"})) {
      ProcessStopRequest body;
      if (!decode(req, res, body)) return;
      auto done = world_.stopProcesses(user, sn, body);
      // Runs whether or not the stop succeeded; done is looked at only afterwards.
      servicesChanged_();
      return answer(res, done);
    }
    if (route("POST", {"devices", "*", "artifacts", "status"})) {
      ArtifactStatusRequest body;
      if (!decode(req, res, body)) return;
      return answer(res, world_.artifactStatus(user, sn, body));
    }
    if (route("POST", {"devices", "*", "artifacts", "upload"})) return upload(req, res, user, sn);
    if (route("POST", {"devices", "*", "images", "load"})) {
      ImageLoadRequest body;
      if (!decode(req, res, body)) return;
      auto a = world_.startImageLoad(user, sn, body);
      // The test of a comes first because an error holds no value to look into. A job id means
      // that work goes on, hence 202; without one the answer is final, hence 200.
      return answer(res, a, a && !a->JobID.empty() ? S::accepted : S::ok);
    }
    if (route("GET", {"devices", "*", "images", "load", "*"}))
      return answer(res, world_.imageLoad(user, sn, seg[4]));
    if (route("POST", {"devices", "*", "images", "load", "*", "cancel"}))
      return answer(res, world_.cancelImageLoad(user, sn, seg[4]));
    if (route("POST", {"devices", "*", "cache", "restore"}))
      return restoreCache(req, res, user, sn);
    if (route("POST", {"devices", "*", "services", "deploy"})) return deploy(req, res, user, sn);
    if (route("GET", {"devices", "*", "services", "progress"})) {
      std::string id = queryValue(req.rawQuery(), "serviceId");
      return answer(res, world_.deployProgress(user, sn, id));
    }
    if (route("POST", {"devices", "*", "services", "health"})) {
      HealthRequest body;
      if (!decode(req, res, body)) return;
      return answer(res, world_.health(user, sn, body));
    }
    if (route("DELETE", {"devices", "*", "services", "*"})) {
      auto done = world_.deleteService(user, sn, seg[3]);
      servicesChanged_();
      return answer(res, done);
    }
    if (route("GET", {"devices", "*", "services", "*", "resources"}))
      return answer(res, world_.serviceResources(user, sn, seg[3]));
  }
  if (route("POST", {"artifacts", "prepare"})) {
    ArtifactPrepareRequest body;
    if (!decode(req, res, body)) return;
    auto a = world_.startDownload(user, body);
    // A download that has already succeeded answers 200; any other status answers 202, and the
    // client asks again under artifacts/prepare.
    return answer(res, a, a && a->Status != "succeeded" ? S::accepted : S::ok);
  }
  if (route("GET", {"artifacts", "prepare", "*"}))
    return answer(res, world_.download(user, seg[2]));
  if (route("POST", {"artifacts", "prepare", "*", "cancel"}))
    return answer(res, world_.cancelDownload(user, seg[2]));

  if (methodMismatch) return writeHostError(res, {S::method_not_allowed, "method not allowed"});
  writeHostError(res, {S::not_found, "no such host endpoint: " + req.path()});
}

void HostAPI::upload(http::Request& req, http::Response& res, const std::string& user,
                     const std::string& sn) {
  auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) return writeHostError(res, {S::bad_request, boundary.error().text()});
  // Checked before the form is read, so an upload for a refused pod is not counted through first.
  if (auto ok = world_.checkPod(user, sn); !ok) return writeHostError(res, ok.error());

  // The file's content goes nowhere: only its length is kept.
  MultipartReader form(req, *boundary);
  std::map<std::string, std::string> fields;
  // Stays -1 until a file part is seen, which tells a form without a file from one whose file is
  // empty (0).
  int64_t received = -1;
  auto bad = [&](const std::string& text) {
    writeHostError(res, {S::bad_request, "read upload form: " + text});
  };
  // Parts may come in any order. When a field is repeated, its last value counts.
  while (true) {
    auto part = form.next();
    if (!part) return bad(part.error().text());
    if (!*part) break;
    if ((*part)->name == "file") {
      received = 0;
      while (true) {
        auto piece = form.readSome();
        if (!piece) return bad(piece.error().text());
        if (piece->empty()) break;
        received += int64_t(piece->size());
      }
    } else {
      auto value = form.readAll(kMaxFormField);
      if (!value) return bad(value.error().text());
      fields[(*part)->name] = std::move(*value);
    }
  }
  // Once these are known to be present, the fields[...] lookups below cannot insert empty entries.
  for (const char* key : {"namespace", "role", "name", "size", "sha256"}) {
    if (!fields.contains(key)) return bad(std::string("the form has no ") + key + " field");
  }
  if (received < 0) return bad("the form has no file part");
  const std::string& sizeText = fields["size"];
  int64_t declared = -1;
  // from_chars stops at the first character that does not fit: "12kB" yields 12 with end at the k,
  // so end must be compared too. Overflow is reported through ec, and a minus sign parses, hence
  // the test for negative values.
  auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), declared);
  if (ec != std::errc() || end != sizeText.data() + sizeText.size() || declared < 0)
    return bad("size must be a decimal number of bytes");
  // Both lengths are handed on, the declared and the counted one; they are not compared here.
  answer(res, world_.recordUpload(user, sn, fields["role"], fields["name"], declared, received,
                                  fields["sha256"]));
}

void HostAPI::restoreCache(http::Request& req, http::Response& res, const std::string& user,
                           const std::string& sn) {
  CacheRestoreRequest body;
  if (!decode(req, res, body)) return;
  // Three outcomes: an error, a finished response that is answered at once, or a ticket whose wait
  // must pass before finishCacheRestore is called.
  auto started = world_.startCacheRestore(user, sn, body);
  if (!started) return writeHostError(res, started.error());
  if (auto* done = std::get_if<CacheRestoreResponse>(&*started))
    return http::writeJSON(res, S::ok, *done);
  const Ticket& t = std::get<Ticket>(*started);
  if (!req.context().sleep(t.wait)) {
    res.dropConnection = true;  // the simulator is shutting down
    return;
  }
  answer(res, world_.finishCacheRestore(user, t, body));
}

void HostAPI::deploy(http::Request& req, http::Response& res, const std::string& user,
                     const std::string& sn) {
  DeployServiceRequest body;
  if (!decode(req, res, body)) return;
  auto ticket = world_.startDeploy(user, sn, body);
  // Comes before the error check, so it runs for a refused deploy as well.
  servicesChanged_();
  if (!ticket) return writeHostError(res, ticket.error());
  // A long call: it answers when the start-up has finished or failed.
  bool endpointOpened = false;
  while (true) {
    // An error ends the call, an empty result means that the start-up is still going on, and a
    // value means it has finished.
    auto result = world_.deployResult(user, *ticket);
    if (!result) {
      servicesChanged_();
      return writeHostError(res, result.error());
    }
    if (*result && !endpointOpened) {
      // The model endpoint opens now; one that cannot listen fails the start-up, and the
      // result is asked again.
      servicesChanged_();
      // Set once, so the second successful result is answered instead of looping again.
      endpointOpened = true;
      continue;
    }
    if (*result) return http::writeJSON(res, S::ok, **result);
    // Short naps, so a deploy that is superseded or deleted meanwhile ends soon.
    if (!req.context().sleep(std::min<SteadyClock::duration>(ticket->wait, 100ms))) {
      res.dropConnection = true;
      return;
    }
    // Moves the world on after the nap, before the result is asked for again.
    world_.advance();
  }
}

}  // namespace dsx::sim
