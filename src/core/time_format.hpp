#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace kestrove {

using SystemTime = std::chrono::system_clock::time_point;

// "2024-03-05T15:08:09.123+0800" in local time ("...Z" when the local zone is UTC);
// offsetColon writes the offset as "+08:00".
void appendIso8601Local(std::string& out, SystemTime t, bool offsetColon = false);
std::string iso8601Local(SystemTime t);

// "2024-03-05T07-08-09.123" in UTC: safe in file names and sortable.
std::string fileStampUtc(SystemTime t);
// Parses fileStampUtc's form back; false when s does not have that form.
bool parseFileStampUtc(const std::string& s, SystemTime& out);

// "2024/03/05 - 15:08:09" in local time; between is what separates the date from the time.
void appendSlashDateTime(std::string& out, SystemTime t, std::string_view between = " - ");

// Short human form of a duration: "850ns", "12.345µs", "1.5ms", "2.003s", "1m30s", "1h2m3s".
std::string humanDuration(std::chrono::nanoseconds d);

}  // namespace kestrove
