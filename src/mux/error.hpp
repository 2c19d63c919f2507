#pragma once
#include <memory>
#include <ostream>
#include <string>

namespace kestrove::mux {

// An error carrying its message. Copies share the text, so handing the well-known
// errors around while matching costs no allocation.
class Error {
 public:
  explicit Error(std::string message) : msg_(std::make_shared<const std::string>(std::move(message))) {}
  const std::string& message() const { return *msg_; }
  const char* what() const { return msg_->c_str(); }
  friend bool operator==(const Error& a, const Error& b) { return a.msg_ == b.msg_ || *a.msg_ == *b.msg_; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

 private:
  std::shared_ptr<const std::string> msg_;
};

// A route matched the request except for its method.
inline const Error ErrMethodMismatch{"method is not allowed"};
// No route matched the request.
inline const Error ErrNotFound{"no matching route was found"};
// Returned by a Walk visitor to skip the nested routers of the route just visited.
inline const Error SkipRouter{"skip this router"};

}  // namespace kestrove::mux
