#pragma once
// The workbench writes its JSON with the page-safe writer of core.
#include "core/json_text.hpp"

namespace kestrove::workbench {

using ::kestrove::safejson::appendJson;
using ::kestrove::safejson::appendJsonString;
using ::kestrove::safejson::jsonString;
using ::kestrove::safejson::toJson;
using ::kestrove::safejson::validUtf8;

}  // namespace kestrove::workbench
