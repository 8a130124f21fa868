// shell-texts OUT: writes the window's status texts as shell assignments (NAME='text'), for the
// shell harnesses that drive the shipped programs to source.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "device/status.h"

namespace {

std::string Assignment(const char* name, std::string_view text) {
  std::string line = std::string(name) + "='";
  for (char c : text) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return line + "'\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell-texts OUT\n");
    return 64;
  }
  std::string all;
  // The texts the scripts check; one more goes here when a script needs it.
  for (auto [name, text] : {std::pair{"CONNECTED_BEFORE_ID", status::CONNECTED_BEFORE_ID},
                            {"CONNECTED_AFTER_ID", status::CONNECTED_AFTER_ID},
                            {"REMOVED", status::REMOVED},
                            {"LOAD_ON", status::LOAD_ON},
                            {"LOAD_OFF", status::LOAD_OFF}})
    all += Assignment(name, text);
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out || std::fputs(all.c_str(), out) < 0 || std::fclose(out) != 0) {
    std::perror("shell-texts");
    return 1;
  }
  return 0;
}
