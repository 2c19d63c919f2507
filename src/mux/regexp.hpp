#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mux/matcher.hpp"

namespace re2 {
class RE2;
}

namespace kestrove::mux {

enum class RegexpType { Path = 0, Host = 1, Prefix = 2, Query = 3 };

struct RouteRegexpOptions {
  bool strictSlash = false;
  bool useEncodedPath = false;
};

// One host, path, path-prefix or query template compiled into an anchored expression
// with one named group per variable ({name} or {name:pattern}).
class RouteRegexp final : public Matcher {
 public:
  static std::expected<std::shared_ptr<const RouteRegexp>, Error> New(std::string_view tpl, RegexpType type,
                                                                       RouteRegexpOptions options);
  ~RouteRegexp() override;

  bool Match(http::Request& req, RouteMatch& match) const override;

  const std::string& templateText() const { return template_; }
  RegexpType type() const { return type_; }
  const RouteRegexpOptions& options() const { return options_; }
  // The whole-template expression ("^/users/(?P<v0>[0-9]+)$").
  const std::string& pattern() const;
  const std::vector<std::string>& varNames() const { return varsN_; }
  bool wildcardHostPort() const { return wildcardHostPort_; }

  // The text this expression is matched against: the host (port cut when it is a
  // wildcard), the decoded or escaped path, or "key=value" of the query. May point into
  // storage.
  std::string_view input(const http::Request& req, std::string& storage) const;
  // Whether the whole input matches.
  bool matches(std::string_view input) const;
  // Matches and stores each variable's text in vars; false when there is no match.
  bool extract(std::string_view input, VarMap& vars) const;
  // Fills the variables in; query values are escaped. Fails when a variable is missing
  // or a value does not match its pattern.
  std::expected<std::string, Error> url(const VarMap& values) const;

 private:
  RouteRegexp();
  bool literalsFit(std::string_view input) const;

  std::string template_;
  RegexpType type_ = RegexpType::Path;
  RouteRegexpOptions options_;
  std::unique_ptr<re2::RE2> regexp_;
  // Literal pieces between the variables (one more than there are variables), for building URLs.
  std::vector<std::string> reverse_;
  std::vector<std::string> varsN_;
  std::vector<std::unique_ptr<re2::RE2>> varsR_;
  bool wildcardHostPort_ = false;
  // Cheap checks before the expression runs: the input must begin with the literal text
  // before the first variable; a template without variables compares text only.
  std::string literalPrefix_;
  // For expressions anchored at the end: the literal text after the last variable, which
  // the input must end with (optionally followed by "/" under strict slash).
  std::string literalSuffix_;
  bool checkSuffix_ = false;
  bool literalOnly_ = false;
  std::string queryKey_;
};

}  // namespace kestrove::mux
