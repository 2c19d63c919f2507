#include "mux/error.hpp"

namespace kestrove::mux {

namespace {
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "router"; }
  std::string message(int code) const override {
    switch (static_cast<Error::Code>(code)) {
      case Error::Code::Other: return "bad route definition";
      case Error::Code::MethodMismatch: return "method is not allowed";
      case Error::Code::NotFound: return "no matching route was found";
      case Error::Code::SkipRouter: return "skip this router";
    }
    return "router error " + std::to_string(code);
  }
};
}  // namespace

const std::error_category& errorCategory() {
  static const Category c;
  return c;
}

}  // namespace kestrove::mux
