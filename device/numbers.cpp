#include "device/numbers.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace numbers {

namespace {

bool Digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
}

}  // namespace

std::optional<std::uint64_t> Decimal(std::string_view text, std::uint64_t max) {
  if (!Digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<double> Seconds(std::string_view text, double max) {
  std::size_t dot = text.find('.');
  if (!Digits(text.substr(0, dot)) || (dot != text.npos && !Digits(text.substr(dot + 1))))
    return std::nullopt;
  // strtod rather than from_chars: the C++ runtime's double from_chars makes a program load
  // libm, one library more at every start of ql502ctl. On the digits checked above, in the C
  // locale that our programs never leave, both round alike; from_chars refuses only a value that
  // underflows to zero, where strtod says ERANGE of a subnormal too.
  std::string digits(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size() || (errno == ERANGE && value == 0) || value > max)
    return std::nullopt;
  return value;
}

}  // namespace numbers
