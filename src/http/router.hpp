// Router: dispatch by method and path.
//
// A route names a method (or any method) and a pattern. A pattern without a trailing "/" matches
// the paths of its own shape: its literal segments as written, and in place of each "{name}"
// segment any one non-empty segment, which the handler reads as req.pathValue("name"). A pattern
// with a trailing "/" (and no parameters) matches every path below it. Of the patterns that match
// a path, a whole match beats a subtree; of two whole matches, the one with a literal where the
// other has a parameter, at the first segment where they differ; of two subtrees, the longer.
//
// A path whose pattern has no route for the request's method is answered 405 with an empty body
// and an "Allow" header naming the pattern's methods; a path no pattern matches, 404. A path that
// is not in clean form (double slashes, "." or ".." elements) is answered 301 with the cleaned
// path and the query kept, before any handler runs.
#pragma once

#include <functional>
#include <memory>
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
  // The method of a route that answers every method.
  static constexpr std::string_view kAnyMethod = "*";
  // Wraps what answers one pattern (each method's handler, and the 405), once per pattern: how a
  // route table counts and times every answer under its pattern.
  using Wrap = std::function<Handler(const std::string& pattern, Handler)>;

  explicit Router(Wrap wrap = nullptr) : wrap_(std::move(wrap)) {}

  // quick: the handler answers at once and never blocks (it may run on an I/O thread).
  void handle(std::string_view method, std::string_view pattern, Handler handler,
              bool quick = false);
  // The route for every method.
  void handle(std::string_view pattern, Handler handler, bool quick = false) {
    handle(kAnyMethod, pattern, std::move(handler), quick);
  }
  void serve(Request& req, Response& res) const;
  // Whether serving req never blocks: a redirect, a 405, or a route registered as quick.
  bool isQuick(const Request& req) const;

 private:
  struct Route {
    std::string method;
    Handler handler;
    bool quick;
  };
  struct Pattern {
    std::string text;
    bool subtree = false;
    std::vector<std::string> segments;  // of a whole pattern; "{name}" for a parameter
    std::vector<Route> routes;
    Handler answer;  // the method's route or the 405, wrapped
  };
  const Pattern* match(std::string_view path, PathValues* values) const;
  static const Route* routeFor(const Pattern& p, std::string_view method);
  static void dispatch(const Pattern& p, Request& req, Response& res);

  Wrap wrap_;
  std::vector<std::unique_ptr<Pattern>> patterns_;  // stable: each answer points at its own
};

}  // namespace dsx::http
