// ql502-mqtt's log: one line per event on standard error, with a local time stamp unless the
// stream goes to the systemd journal, which stamps each line itself. Standard C++ and POSIX.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mqtt {

// Whether JOURNAL_STREAM (as systemd sets it: "DEVICE:INODE") names the standard error stream.
bool JournalTakesStderr(const char* journal_stream);

// "ql502-mqtt: TEXT", after "YYYY-MM-DD HH:MM:SS.mmm " where stamped.
std::string LogLine(std::string_view text, bool stamped, std::timespec now);

// Writes one line to standard error.
void WriteLog(const std::string& text, bool stamped);

}  // namespace mqtt
