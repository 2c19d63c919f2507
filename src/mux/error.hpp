#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace kestrove::mux {

// An error of the router: a code that callers test and the message shown to users. Copies
// share the text, so handing the well-known errors around while matching costs no allocation.
class Error {
 public:
  enum class Code : std::uint8_t {
    Other,           // a bad template, pattern or route definition (see the message)
    MethodMismatch,  // a route matched the request except for its method
    NotFound,        // no route matched the request
    SkipRouter,      // a Walk visitor asks to skip the nested routers of the route visited
  };

  explicit Error(std::string message, Code code = Code::Other)
      : msg_(std::make_shared<const std::string>(std::move(message))), code_(code) {}
  const std::string& message() const { return *msg_; }
  Code code() const { return code_; }
  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && (a.msg_ == b.msg_ || *a.msg_ == *b.msg_);
  }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }
  // The program-wide error for this one, at the module's edge: a code of errorCategory()
  // and the same text.
  kestrove::Error toError() const;

 private:
  std::shared_ptr<const std::string> msg_;
  Code code_;
};

// The category of router error codes ("router"); a code's value is its Error::Code plus one.
const std::error_category& errorCategory();

inline kestrove::Error Error::toError() const {
  return kestrove::Error(std::error_code(static_cast<int>(code_) + 1, errorCategory()), *msg_);
}

// A route matched the request except for its method.
inline const Error ErrMethodMismatch{"method is not allowed", Error::Code::MethodMismatch};
// No route matched the request.
inline const Error ErrNotFound{"no matching route was found", Error::Code::NotFound};
// Returned by a Walk visitor to skip the nested routers of the route just visited.
inline const Error SkipRouter{"skip this router", Error::Code::SkipRouter};

}  // namespace kestrove::mux
