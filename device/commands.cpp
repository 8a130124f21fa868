// TMain's command set: each command is one request and its accepted answer, in up to 3 attempts.
#include "Unit.h"

namespace {

bool ECHOED(const device::TReport& In, const device::TReport& Out) {
  return In[1] == Out[1];
}

bool PORT_READ(const device::TReport& In, const device::TReport& Out) {
  return In[1] == Out[1] && In[3] == In[2];
}

bool PORT_WRITTEN(const device::TReport& In, const device::TReport& Out) {
  return In[1] == Out[1] && In[2] == Out[2] && In[3] == Out[2];
}

}  // namespace

bool TMain::USB_COMMAND(std::uint8_t Code, std::uint8_t Value, TAccept Accept,
                        const char* Failure) {
  USB_CLEAR();
  USB_OUT[1] = Code;
  USB_OUT[2] = Value;
  USB_BUSY = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Told to end (the window closed, an interrupt): no more attempts.
    if (Application().Platform().Stopping()) break;
    // Without a connection there is no lock either: the write fails with its own text.
    hid::ExchangeLock lock(USB_DEV && USB_DEV->IsOpen() ? USB_DEV : nullptr, LOCK_WAIT);
    if (!lock.Held() && USB_DEV && USB_DEV->IsOpen()) {
      // Another program kept the module for all of LOCK_WAIT (or the system refused the lock):
      // nothing was sent, and waiting again would only make the command slower.
      USB_BUSY =
          lock.Result() == hid::Connection::Lock::Busy && !Application().Platform().Stopping();
      break;
    }
    if (USB_WRITE() && USB_READ() && Accept(USB_IN, USB_OUT)) return true;
  }
  StatusBar->SetSimpleText(Failure);
  return false;
}

bool TMain::GET_FAMILY(std::uint8_t& Family) {
  if (!USB_COMMAND(device::CMD_FAMILY_ID, 0, ECHOED, status::FAMILY_FAILED)) return false;
  Family = USB_IN[2];
  return true;
}

bool TMain::GET_ID(std::uint32_t& Id) {
  if (!USB_COMMAND(device::CMD_FAMILY_ID, 0, ECHOED, status::ID_FAILED)) return false;
  Id = std::uint32_t{USB_IN[5]} << 24 | std::uint32_t{USB_IN[6]} << 16 |
       std::uint32_t{USB_IN[7]} << 8 | std::uint32_t{USB_IN[8]};
  return true;
}

bool TMain::GET_PORT(std::uint8_t& Port) {
  if (!USB_COMMAND(device::CMD_GET_PORT, 0, PORT_READ, status::GET_PORT_FAILED)) return false;
  Port = USB_IN[2];
  return true;
}

bool TMain::SET_PORT(std::uint8_t Port) {
  return USB_COMMAND(device::CMD_SET_PORT, Port, PORT_WRITTEN, status::SET_PORT_FAILED);
}
