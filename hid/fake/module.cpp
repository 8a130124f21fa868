/*
 * Plays the module's side of an exchange: Take stores the request, and a port value it sets, and
 * Answer builds the reply from what was stored.
 */
#include "hid/fake/module.h"

namespace hid::fake {

bool ModuleModel::Take(const TReport& report) {
  // A refused request leaves the earlier one to be answered.
  if (Stalls()) return false;
  request = report;
  if (request[1] == device::CMD_SET_PORT) port = request[2];
  return true;
}

bool ModuleModel::Answer(TReport& answer) {
  if (Stalls()) return false;
  answer = TReport{};
  answer[1] = request[1];
  switch (request[1]) {
    case device::CMD_FAMILY_ID:
      answer[2] = family;
      // High byte first: an id of 1234 (0x04D2) gives 0, 0, 0x04, 0xD2 in bytes 5 to 8.
      answer[5] = static_cast<std::uint8_t>(id >> 24);
      answer[6] = static_cast<std::uint8_t>(id >> 16);
      answer[7] = static_cast<std::uint8_t>(id >> 8);
      answer[8] = static_cast<std::uint8_t>(id);
      break;
    case device::CMD_GET_PORT:
    case device::CMD_SET_PORT:
      answer[2] = answer[3] = port;
      if (unequal) answer[3] ^= 0x01;
      break;
    default:  // an unknown command: its echo alone
      break;
  }
  if (wrong_echo) answer[1] ^= 0x40;
  return true;
}

}  // namespace hid::fake
