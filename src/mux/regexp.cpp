/*
 * Compiles route templates such as "/a/{id:[0-9]+}" into regular expressions, matches requests
 * against them, extracts the variables and builds URLs back from values. New does all the parsing
 * once and also records the literal text around the variables. Match and extract compare those
 * literals first and run the regular expression only when they fit. url joins the recorded pieces
 * with the given values and checks the result with the same matching code. The lists of names,
 * variable patterns and literal pieces run in parallel, with one literal piece more than there are
 * variables.
 */
#include "mux/regexp.hpp"

#include <re2/re2.h>

#include <array>

#include "http/path.hpp"
#include "mux/text.hpp"

namespace kestrove::mux {

namespace {

RE2::Options reOptions() {
  RE2::Options o;
  // Compile errors are handed back to the caller as an Error, so RE2 need not log them too.
  o.set_log_errors(false);
  return o;
}

// Start and end offsets of each outermost {...} in tpl; braces may nest inside a variable.
std::expected<std::vector<std::pair<std::size_t, std::size_t>>, Error> braceIndices(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  int level = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      // Only the outermost brace sets the start, so the repeat count in "{x:[0-9]{3}}" stays
      // inside the variable and the range is 0 to 12.
      if (++level == 1) start = i;
    } else if (s[i] == '}') {
      if (--level == 0) {
        out.emplace_back(start, i + 1);
      } else if (level < 0) {
        // Stops at the first surplus closing brace; "}{" would otherwise end at level 0 and look
        // balanced.
        return std::unexpected(Error("mux: unbalanced braces in " + text::quote(s)));
      }
    }
  }
  if (level != 0) return std::unexpected(Error("mux: unbalanced braces in " + text::quote(s)));
  return out;
}

Error compileError(const RE2& re) { return Error("error parsing regexp: " + re.error()); }

// Groups are named by position because a template may repeat a variable name, which RE2 refuses
// for groups, or use characters not allowed in a group name.
std::string groupName(std::size_t i) { return "v" + std::to_string(i); }

// Runs re over input and hands the submatches to fn, without allocating for the usual
// number of variables.
template <class F>
bool withSubmatches(const RE2& re, std::string_view input, std::size_t nvars, F&& fn) {
  constexpr std::size_t kInline = 16;
  // Slot 0 holds the whole match and slot i + 1 holds variable i, so up to 15 variables fit in the
  // inline array.
  std::size_t n = nvars + 1;
  std::array<re2::StringPiece, kInline> inlineBuf;
  std::vector<re2::StringPiece> heapBuf;
  re2::StringPiece* sub = inlineBuf.data();
  if (n > kInline) {
    heapBuf.resize(n);
    sub = heapBuf.data();
  }
  if (!re.Match(re2::StringPiece(input.data(), input.size()), 0, input.size(), RE2::UNANCHORED, sub, static_cast<int>(n)))
    return false;
  // The pieces point into input and the array lives in this call, so fn must copy whatever it
  // wants to keep.
  fn(sub);
  return true;
}

}  // namespace

RouteRegexp::RouteRegexp() : Matcher(Kind::Regexp) {}
RouteRegexp::~RouteRegexp() = default;

const std::string& RouteRegexp::pattern() const { return regexp_->pattern(); }

std::expected<std::shared_ptr<const RouteRegexp>, Error> RouteRegexp::New(std::string_view tplIn, RegexpType type,
                                                                           RouteRegexpOptions options) {
  auto idxs = braceIndices(tplIn);
  if (!idxs) return std::unexpected(idxs.error());

  std::shared_ptr<RouteRegexp> rr(new RouteRegexp());
  rr->template_ = std::string(tplIn);
  rr->type_ = type;

  std::string_view defaultPattern = "[^/]+";
  if (type == RegexpType::Query) {
    defaultPattern = ".*";
  } else if (type == RegexpType::Host) {
    defaultPattern = "[^.]+";
  }
  // A trailing slash is only optional for full paths.
  if (type != RegexpType::Path) options.strictSlash = false;
  std::string_view tpl = tplIn;
  bool endSlash = false;
  // Only the end is cut, so the brace offsets taken from the full template still hold. The slash
  // comes back as an optional one in the pattern and as a fixed one in the last piece for url.
  if (options.strictSlash && tpl.ends_with('/')) {
    tpl.remove_suffix(1);
    endSlash = true;
  }
  rr->options_ = options;

  std::string pattern = "^";
  std::size_t end = 0;
  for (std::size_t i = 0; i < idxs->size(); ++i) {
    auto [open, close] = (*idxs)[i];
    // With strict slash the last brace may not reach past the shortened template.
    std::string_view raw = tpl.substr(end, open - end);
    end = close;
    // close lies one past the closing brace. In "/a/{id:[0-9]+}" open is 3 and close is 14, so the
    // inner text starts at 4 and is 9 long: "id:[0-9]+".
    std::string_view inner = tpl.substr(open + 1, close - open - 2);
    std::string_view name = inner, patt = defaultPattern;
    // Only the first colon separates name and pattern, so "{x:(?:a|b)}" keeps "(?:a|b)" as its
    // pattern.
    if (auto colon = inner.find(':'); colon != std::string_view::npos) {
      name = inner.substr(0, colon);
      patt = inner.substr(colon + 1);
    }
    if (name.empty() || patt.empty())
      return std::unexpected(Error("mux: missing name or pattern in " + text::quote(tpl.substr(open, close - open))));

    pattern += text::quoteMeta(raw);
    pattern += "(?P<";
    pattern += groupName(i);
    pattern += ">";
    pattern += patt;
    pattern += ")";

    rr->reverse_.emplace_back(raw);
    rr->varsN_.emplace_back(name);
    // Compiled on its own so that url can tell which value is refused. It also rejects a pattern
    // with unbalanced parentheses that might otherwise close the group around it.
    auto varRe = std::make_unique<RE2>("^" + std::string(patt) + "$", reOptions());
    if (!varRe->ok()) return std::unexpected(compileError(*varRe));
    rr->varsR_.push_back(std::move(varRe));
    if (i == 0) rr->literalPrefix_ = std::string(raw);
  }
  std::string_view tail = tpl.substr(end);
  pattern += text::quoteMeta(tail);
  if (options.strictSlash) pattern += "[/]?";
  bool emptyQueryValue = false;
  if (type == RegexpType::Query) {
    auto eq = rr->template_.find('=');
    rr->queryKey_ = rr->template_.substr(0, eq);
    if (eq != std::string::npos && eq + 1 == rr->template_.size()) {
      // "key=" matches the key with any value.
      pattern += defaultPattern;
      emptyQueryValue = true;
    }
  }
  // A prefix pattern stays open at the end so that it accepts longer paths.
  if (type != RegexpType::Prefix) pattern += '$';

  std::string lastPiece(tail);
  if (endSlash) lastPiece += '/';
  rr->reverse_.push_back(std::move(lastPiece));

  if (idxs->empty()) {
    rr->literalPrefix_ = std::string(tail);
    // "key=" takes any value, so comparing the literal alone cannot decide it and the regular
    // expression has to run.
    rr->literalOnly_ = !emptyQueryValue;
  } else if (type != RegexpType::Prefix && !emptyQueryValue && !tail.empty()) {
    // Left out for prefixes, where more text may follow the template, and for an empty tail, where
    // there is nothing to compare.
    rr->literalSuffix_ = std::string(tail);
    rr->checkSuffix_ = true;
  }

  // A host pattern without a colon says nothing about a port, so input cuts the port off before
  // matching. The whole pattern is searched, variable patterns included.
  rr->wildcardHostPort_ = type == RegexpType::Host && pattern.find(':') == std::string::npos;

  rr->regexp_ = std::make_unique<RE2>(pattern, reOptions());
  if (!rr->regexp_->ok()) return std::unexpected(compileError(*rr->regexp_));
  // Values are read by group position. A capturing group inside a variable's pattern would shift
  // those after it, so the count must equal the number of variables.
  if (static_cast<std::size_t>(rr->regexp_->NumberOfCapturingGroups()) != idxs->size()) {
    return std::unexpected(Error("route " + rr->template_ + " contains capture groups in its regexp. " +
                                 "Only non-capturing groups are accepted: e.g. (?:pattern) instead of (pattern)"));
  }
  return std::shared_ptr<const RouteRegexp>(std::move(rr));
}

// The result may point into the request or into storage, so both must outlive its use.
std::string_view RouteRegexp::input(const http::Request& req, std::string& storage) const {
  switch (type_) {
    case RegexpType::Host: {
      std::string_view host = req.host;
      if (wildcardHostPort_) {
        if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
      }
      return host;
    }
    case RegexpType::Query: {
      storage.clear();
      // Rebuilds "key=value" so that the text has the same shape as the template. A missing key
      // leaves it empty.
      if (auto v = text::findFirstQueryKey(req.rawQuery, queryKey_)) {
        storage.reserve(queryKey_.size() + 1 + v->size());
        storage += queryKey_;
        storage += '=';
        storage += *v;
      }
      return storage;
    }
    case RegexpType::Path:
    case RegexpType::Prefix:
      break;
  }
  if (options_.useEncodedPath) return text::escapedPath(req, storage);
  return req.path;
}

namespace {
// Byte compares of short literals: most candidates differ within the first few bytes,
// where a plain loop beats a library call.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
inline bool hasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && sameBytes(s.data(), p.data(), p.size());
}
inline bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && sameBytes(s.data() + s.size() - p.size(), p.data(), p.size());
}
}  // namespace

bool RouteRegexp::literalsFit(std::string_view in) const {
  if (!hasPrefix(in, literalPrefix_)) return false;
  if (!checkSuffix_) return true;
  auto fits = [&](std::string_view s) {
    // The length check keeps prefix and suffix from sharing characters: for "/a/{id}/a" the text
    // "/a/a" begins and ends correctly but has 4 characters where at least 5 are needed.
    return s.size() >= literalPrefix_.size() + literalSuffix_.size() && hasSuffix(s, literalSuffix_);
  };
  if (fits(in)) return true;
  // Strict slash allows one more "/" after the literal text.
  return options_.strictSlash && in.ends_with('/') && fits(in.substr(0, in.size() - 1));
}

bool RouteRegexp::matches(std::string_view in) const {
  if (!literalsFit(in)) return false;
  if (literalOnly_) {
    switch (type_) {
      case RegexpType::Prefix:
        // literalsFit has already compared the whole literal, and a prefix may be followed by
        // anything.
        return true;
      case RegexpType::Path:
        // The prefix is known to be equal here, so the length settles the match, with one extra
        // slash allowed under strict slash.
        return in.size() == literalPrefix_.size() ||
               (options_.strictSlash && in.size() == literalPrefix_.size() + 1 && in.back() == '/');
      case RegexpType::Host:
      case RegexpType::Query:
        return in.size() == literalPrefix_.size();
    }
  }
  // Asks for no submatches, which spares RE2 the work of locating them.
  return regexp_->Match(re2::StringPiece(in.data(), in.size()), 0, in.size(), RE2::UNANCHORED, nullptr, 0);
}

bool RouteRegexp::Match(http::Request& req, RouteMatch&) const {
  std::string storage;
  return matches(input(req, storage));
}

bool RouteRegexp::extract(std::string_view in, VarMap& vars) const {
  if (varsN_.empty()) return matches(in);
  // Returns before vars is touched, so a refused text leaves the map as it was.
  if (!literalsFit(in)) return false;
  return withSubmatches(*regexp_, in, varsN_.size(), [&](const re2::StringPiece* sub) {
    // A repeated name keeps the text of its last group.
    for (std::size_t i = 0; i < varsN_.size(); ++i) {
      const auto& piece = sub[i + 1];
      auto it = vars.find(varsN_[i]);
      // An entry already in the map is overwritten, and its string is reused.
      if (it == vars.end()) it = vars.emplace(varsN_[i], std::string()).first;
      it->second.assign(piece.data() ? piece.data() : "", piece.size());
    }
  });
}

std::expected<std::string, Error> RouteRegexp::url(const VarMap& values) const {
  std::vector<std::string> filled;
  filled.reserve(varsN_.size());
  for (const auto& name : varsN_) {
    auto it = values.find(name);
    // A missing variable fails at once; values under names the template does not use are ignored.
    if (it == values.end()) return std::unexpected(Error("mux: missing route variable " + text::quote(name)));
    filled.push_back(type_ == RegexpType::Query ? http::escapeQuery(it->second) : it->second);
  }
  std::string rv;
  for (std::size_t i = 0; i < filled.size(); ++i) {
    rv += reverse_[i];
    rv += filled[i];
  }
  // The last piece is the text after the final variable, or the whole template when there are
  // none, including the slash cut off for strict slash.
  rv += reverse_.back();
  if (!matches(rv)) {
    // Name the first value that its own pattern refuses.
    for (std::size_t i = 0; i < varsN_.size(); ++i) {
      const std::string& v = values.find(varsN_[i])->second;
      if (!RE2::FullMatch(v, *varsR_[i])) {
        return std::unexpected(Error("mux: variable " + text::quote(v) + " doesn't match, expected " +
                                     text::quote(varsR_[i]->pattern())));
      }
    }
  }
  return rv;
}

}  // namespace kestrove::mux
