// Router: dispatch by path.
//
// A pattern without a trailing "/" matches only itself; one with a trailing "/" matches every
// path below it; the longest matching pattern wins. A path that is not in clean form (double
// slashes, "." or ".." elements) is answered 301 with the cleaned path and the query kept,
// before any handler runs. The router does not look at methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace dsx::http {

// Whether path is already in clean form (cheaper than comparing with cleanPath).
bool isCleanPath(std::string_view path);
// The lexically cleaned form of an absolute URL path; a trailing "/" is kept (except for "/").
std::string cleanPath(std::string_view path);

class Router {
 public:
  // quick: the handler answers at once and never blocks (it may run on an I/O thread).
  void handle(std::string pattern, Handler handler, bool quick = false);
  void serve(Request& req, Response& res) const;
  // Whether serving req never blocks: a redirect, or a route registered as quick.
  bool isQuick(const Request& req) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    bool quick;
  };
  const Route* match(std::string_view path) const;
  std::vector<Route> routes_;
};

}  // namespace dsx::http
