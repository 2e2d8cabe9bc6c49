// URL and query-string parsing with the rules the configuration relies on.
//
// The parser follows the common "generic URL" reading used across our
// configuration texts: a scheme is only recognised before the first ':' when
// everything before it is a valid scheme, so "example.com:8443" has the scheme
// "example.com" and no host, while "1.2.3.4:80" does not parse at all. Hosts
// keep their brackets and port ("[::1]:443"); Hostname() and Port() split them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"

namespace vyn::config {

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // the text after "scheme:" when it does not start with "/"
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;  // host or host:port, IPv6 literals in brackets
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;  // unescaped

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or "" when none.
  std::string Port() const;
};

// Parses a URL. Errors read `parse "<text>": <reason>`, with credentials and
// query values of the text masked (log::RedactURL) since errors get logged.
Result<Url> ParseUrl(std::string_view text);

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2&a=3". Fails on ";" separators and bad escapes; the error is
// the first problem met.
Result<QueryValues> ParseQuery(std::string_view query);

}  // namespace vyn::config
