/*
 * Splits the raw query at "&" before decoding, so an escaped "&" stays inside its value: looking
 * up q in "a=1&q=x%26y+z" gives "x&y z".
 */
#include "http/query.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "core/strings.hpp"

namespace dsx::http {

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const std::string& pair : split(rawQuery, '&')) {
    if (!boost::urls::parse_query(pair)) continue;
    for (auto param : boost::urls::params_view(pair, opts)) {
      if (param.key == name) return param.value;
    }
  }
  return {};
}

}  // namespace dsx::http
