#pragma once
// Settings of the agent filled from the command line of "kestrove server".
#include <string>

namespace kestrove::agent::common {

inline std::string Port = "8008";                     // listen port
inline std::string Host = "";                         // listen address; "" is every interface
inline std::string ConfigPath = "config/config.json";  // the deployment configuration
inline std::string AuthType = "none";                 // "none", "basic" or "token"
inline std::string ProcessTimeout = "120";            // seconds allowed to each pm2 or systemctl run

}  // namespace kestrove::agent::common
