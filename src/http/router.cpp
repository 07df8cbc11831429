/*
 * Answers a request by its decoded path in two steps: an unclean path is redirected, a clean one
 * goes to the best matching route or gets a 404. The quick check takes the same steps in the same
 * order, so a change to one must be made in the other.
 */
#include "http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace dsx::http {

namespace {
// Quotes are escaped too, because the result is placed inside a quoted href attribute.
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

// Keeps a stack of elements that ".." pops: "/a/./b/../c/" keeps a, drops b and gives "/a/c/". At
// the root ".." has nothing to pop, so "/.." gives "/".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    if (element == "..") {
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

// Looks only at what follows each "/", so names such as "/.x" or "/a..b" are clean. What cleanPath
// returns passes this test, so a redirect does not lead to another.
bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view rest = path.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

void Router::handle(std::string pattern, Handler handler, bool quick) {
  // match hands out pointers into routes_, which adding a route can invalidate, so routes must not
  // be added while requests are served.
  routes_.push_back(Route{std::move(pattern), std::move(handler), quick});
}

bool Router::isQuick(const Request& req) const {
  if (!isCleanPath(req.path())) return true;
  const Route* r = match(req.path());
  return r && r->quick;
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool subtree = r.pattern.ends_with('/');
    bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    // Two patterns of equal length that match the same path are identical; the strict comparison
    // then keeps the one registered first.
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

void Router::serve(Request& req, Response& res) const {
  if (!isCleanPath(req.path())) {
    std::string clean = cleanPath(req.path());
    // The path was decoded, so it is encoded again: a literal "?" in it must become "%3F" or it
    // would start the query. The raw query was never decoded and is added as it is.
    std::string target = boost::urls::encode(clean, boost::urls::pchars + '/');
    if (!req.rawQuery().empty()) target += "?" + req.rawQuery();
    res.result(Status::moved_permanently);
    res.set(Field::location, target);
    if (req.method() == "GET" || req.method() == "HEAD") {
      res.set(Field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }
  if (const Route* r = match(req.path())) {
    r->handler(req, res);
    return;
  }
  res.result(Status::not_found);
}

}  // namespace dsx::http
