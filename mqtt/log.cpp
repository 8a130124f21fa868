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

std::string LogLine(std::string_view text, bool stamped, std::timespec now) {
  std::string line;
  if (stamped) {
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", now.tv_nsec / 1000000);
    line = stamp;
  }
  line += "ql502-mqtt: ";
  line += text;
  return line;
}

void WriteLog(const std::string& text, bool stamped) {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = LogLine(text, stamped, now) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mqtt
