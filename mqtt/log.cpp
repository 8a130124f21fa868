#include "mqtt/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace mqtt {

bool JournalTakesStderr(const char* journal_stream) {
  if (!journal_stream || !*journal_stream) return false;
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

// The digits of a value, zero-padded to a width, then a separator. By hand: strftime and printf
// were most of the work of a line, and a line follows every command.
void Field(std::string& out, long value, int width, char separator) {
  char digits[20];
  int n = 0;
  for (; n < width || value > 0; value /= 10) digits[n++] = static_cast<char>('0' + value % 10);
  while (n > 0) out += digits[--n];
  out += separator;
}

}  // namespace

std::string LogLine(std::string_view text, bool stamped, std::timespec now) {
  std::string line;
  line.reserve(36 + text.size());
  if (stamped) {
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    Field(line, local.tm_year + 1900L, 4, '-');
    Field(line, local.tm_mon + 1, 2, '-');
    Field(line, local.tm_mday, 2, ' ');
    Field(line, local.tm_hour, 2, ':');
    Field(line, local.tm_min, 2, ':');
    Field(line, local.tm_sec, 2, '.');
    Field(line, now.tv_nsec / 1000000, 3, ' ');
  }
  line += "ql502-mqtt: ";
  line += text;
  return line;
}

void WriteLog(const std::string& text, bool stamped) {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = LogLine(text, stamped, now);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mqtt
