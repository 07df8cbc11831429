/*
 * Patterns are registered first and then looked up for each request by a scan over all of them.
 * serve redirects an unclean path, otherwise has match choose a pattern and calls its answer,
 * which picks the route by method or gives the 405. isQuick foretells the outcome of serve without
 * running anything, so a change to the order of checks in one must be made in the other.
 */
#include "http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>

namespace dsx::http {

namespace {
// Both kinds of quotes are escaped too, since serve puts the result inside a quoted href.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}
}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The bound includes path.size(), where the last element of a path ending in "/" is empty; the
  // step past the end then stops the loop.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    if (element == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a", while
      // "/a/./b//../c" becomes "/a/c".
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    i = end + 1;
  }
  std::string out;
  for (auto e : kept) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  // A trailing slash (also one written as "/." or "/..") stays, so subtree patterns still match.
  bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  if (trailing) out += '/';
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view rest = path.substr(i + 1);
    // Only whole elements count: "/a/..b" and "/.a" are clean.
    if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

namespace {

// The segments of a clean absolute path: "/a/b/" is {"a", "b", ""}, "/" is {""}.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  // The first character is dropped unchecked, so path must not be empty; serve and isQuick make
  // sure of that with isCleanPath before they call match.
  path.remove_prefix(1);
  for (size_t i = 0;;) {
    size_t end = path.find('/', i);
    out.push_back(path.substr(i, end == std::string_view::npos ? end : end - i));
    if (end == std::string_view::npos) return out;
    i = end + 1;
  }
}

bool isParameter(std::string_view segment) {
  // "{}" has no name and is therefore a literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the whole pattern a (already matched) is to win over the whole pattern b (matched too).
bool moreSpecific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Both matched the same path, so they have equally many segments. For "/a/b", "/a/{x}" beats
  // "/{y}/b" because the first segment decides. With no difference in kind the result is false,
  // and match keeps the pattern registered earlier.
  for (size_t i = 0; i < a.size(); ++i) {
    const bool pa = isParameter(a[i]), pb = isParameter(b[i]);
    if (pa != pb) return pb;
  }
  return false;
}

}  // namespace

void Router::handle(std::string_view method, std::string_view pattern, Handler handler,
                    bool quick) {
  auto same = [&](const auto& p) { return p->text == pattern; };
  auto it = std::find_if(patterns_.begin(), patterns_.end(), same);
  if (it == patterns_.end()) {
    auto p = std::make_unique<Pattern>();
    p->text = pattern;
    p->subtree = pattern.ends_with('/');
    if (!p->subtree) {
      for (auto segment : segmentsOf(pattern))
        p->segments.emplace_back(segment);
    }
    // The answer looks at the pattern's routes when a request comes, so methods added to the same
    // pattern later are served without wrapping it again.
    Handler answer = [at = p.get()](Request& req, Response& res) { dispatch(*at, req, res); };
    p->answer = wrap_ ? wrap_(p->text, std::move(answer)) : std::move(answer);
    patterns_.push_back(std::move(p));
    it = patterns_.end() - 1;
  }
  (*it)->routes.push_back(Route{std::string(method), std::move(handler), quick});
}

const Router::Route* Router::routeFor(const Pattern& p, std::string_view method) {
  // Registration order decides: a kAnyMethod route placed before a GET route also takes the GET
  // requests.
  for (const auto& r : p.routes) {
    if (r.method == method || r.method == kAnyMethod) return &r;
  }
  return nullptr;
}

void Router::dispatch(const Pattern& p, Request& req, Response& res) {
  if (const Route* r = routeFor(p, req.method())) return r->handler(req, res);
  // Reached only when the pattern has no kAnyMethod route, so "*" never appears in the list.
  std::string allow;
  for (const auto& r : p.routes) {
    if (!allow.empty()) allow += ", ";
    allow += r.method;
  }
  res.result(Status::method_not_allowed);
  res.set(Field::allow, allow);
}

bool Router::isQuick(const Request& req) const {
  // These checks follow serve: the redirect runs no handler, and neither does the 405 that a
  // missing route stands for below. A path without a pattern counts as not quick.
  if (!isCleanPath(req.path())) return true;
  const Pattern* p = match(req.path(), nullptr);
  if (!p) return false;
  const Route* r = routeFor(*p, req.method());
  return !r || r->quick;
}

const Router::Pattern* Router::match(std::string_view path, PathValues* values) const {
  const std::vector<std::string_view> segments = segmentsOf(path);
  auto wholeMatch = [&](const Pattern& p) {
    if (p.segments.size() != segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      // A parameter needs a non-empty segment, so "/a/{x}" does not match "/a/", whose last
      // segment is empty.
      const bool hit =
          isParameter(p.segments[i]) ? !segments[i].empty() : p.segments[i] == segments[i];
      if (!hit) return false;
    }
    return true;
  };
  const Pattern* whole = nullptr;
  const Pattern* subtree = nullptr;
  for (const auto& p : patterns_) {
    if (p->subtree) {
      // The text keeps its trailing slash, so "/files/" matches "/files/" and "/files/x" but not
      // "/files" or "/filesystem".
      if (path.starts_with(p->text) && (!subtree || p->text.size() > subtree->text.size())) {
        subtree = p.get();
      }
    } else if (wholeMatch(*p) && (!whole || moreSpecific(p->segments, whole->segments))) {
      whole = p.get();
    }
  }
  // Values are filled in only once the winner is known, so patterns beaten during the scan leave
  // none behind. For a subtree the list stays empty.
  if (whole && values) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = whole->segments[i];
      // Cuts the braces off: "{id}" gives the name "id".
      if (isParameter(s)) values->emplace_back(s.substr(1, s.size() - 2), segments[i]);
    }
  }
  return whole ? whole : subtree;
}

void Router::serve(Request& req, Response& res) const {
  if (!isCleanPath(req.path())) {
    std::string clean = cleanPath(req.path());
    // The path was decoded by Request and must be encoded again: "/a b//c" redirects to
    // "/a%20b/c". pchars lacks "/", which would otherwise be escaped as well; a "?" inside the
    // path is escaped and cannot start a query.
    std::string target = boost::urls::encode(clean, boost::urls::pchars + '/');
    // The raw query was never decoded, so it is appended as it came.
    if (!req.rawQuery().empty()) target += "?" + req.rawQuery();
    res.result(Status::moved_permanently);
    res.set(Field::location, target);
    if (req.method() == "GET" || req.method() == "HEAD") {
      res.set(Field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }
  PathValues values;
  if (const Pattern* p = match(req.path(), &values)) {
    // Must come before the answer runs, since handlers read the values through pathValue.
    req.setPathValues(std::move(values));
    p->answer(req, res);
    return;
  }
  // Like the redirect, the 404 does not pass through wrap_, so a wrapper sees only requests that
  // matched a pattern.
  res.result(Status::not_found);
}

}  // namespace dsx::http
