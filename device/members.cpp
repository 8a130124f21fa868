// TMain's device members: the window's one module through the shared exchange.
#include "Unit.h"

void TMain::USB_CLEAR() {
  USB().Clear();
}

bool TMain::USB_WRITE() {
  return USB().Write();
}

bool TMain::USB_READ() {
  return USB().Read();
}

// Failure is the last text reported when this returns false, after that of any failed write or
// read.
bool TMain::USB_COMMAND(std::uint8_t Code, std::uint8_t Value, TAccept Accept,
                        const char* Failure) {
  return USB().Command(Code, Value, Accept, Failure);
}

bool TMain::GET_FAMILY(std::uint8_t& Family) {
  return USB().GetFamily(Family);
}

// Id changes only on success: answer bytes 5 to 8, highest first, so 00 01 E2 40 gives 123456.
bool TMain::GET_ID(std::uint32_t& Id) {
  return USB().GetId(Id);
}

bool TMain::GET_PORT(std::uint8_t& Port) {
  return USB().GetPort(Port);
}

bool TMain::SET_PORT(std::uint8_t Port) {
  return USB().SetPort(Port);
}
