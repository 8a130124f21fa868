// The project's documents as the tests read them: a source file's text, one section of it, and
// the exit codes a table in it lists. Needs QL502_SOURCE_DIR.
#pragma once

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

inline std::string SourceFile(const std::string& path) {
  std::ifstream file(std::string(QL502_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// From the line that is `heading` to the next line that starts with `next` (or the end); empty
// when there is no such heading.
inline std::string Section(const std::string& text, const std::string& heading,
                           const std::string& next) {
  std::size_t start = text.find("\n" + heading + "\n");
  if (start == text.npos) return "";
  return text.substr(start, text.find("\n" + next, start + 1) - start);
}

// The codes of the lines that match, the code the first group.
inline std::set<int> Codes(const std::string& text, const std::regex& line) {
  std::set<int> codes;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    codes.insert(std::stoi((*it)[1]));
  return codes;
}
