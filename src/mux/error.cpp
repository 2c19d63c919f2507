#include "mux/error.hpp"

namespace kestrove::mux {

const std::error_category& errorCategory() {
  // In the order of Error::Code.
  static const TableCategory c("router", {"bad route definition", "method is not allowed", "no matching route was found",
                                          "skip this router"});
  return c;
}

}  // namespace kestrove::mux
