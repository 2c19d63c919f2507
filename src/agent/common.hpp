#pragma once
// Settings of the agent filled from the command line of "kestrove server".
#include <string>

namespace kestrove::agent::common {

inline std::string Port = "8008";              // listen address is ":" + Port
inline std::string ConfigPath = "./config.json";  // accepted for compatibility; not read
inline std::string AuthType = "none";          // "basic", "token"; anything else: no check

}  // namespace kestrove::agent::common
