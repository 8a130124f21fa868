// Numbers as people and scripts write them on a command line, in a topic or a payload: plain
// decimal digits, no sign, no blanks, no exponent. One reading for every program, so that
// `ql502ctl` and `ql502-mqtt` take and refuse the same texts. Standard C++ only (ql502_status).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace numbers {

// A whole number of at most `max`; leading zeros are taken.
std::optional<std::uint64_t> Decimal(std::string_view text, std::uint64_t max);

// Seconds such as 3, 0.5 or 08.250, at most `max`: digits on both sides of an optional dot.
// nullopt for a value so small that it reads as zero though a digit is not.
std::optional<double> Seconds(std::string_view text, double max);

}  // namespace numbers
