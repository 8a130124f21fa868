// The command set: each command is one request and its accepted answer, in up to 3 attempts.
#include "core/exchange.h"

namespace device {

namespace {

bool ECHOED(const TReport& In, const TReport& Out) {
  return In[1] == Out[1];
}

bool PORT_READ(const TReport& In, const TReport& Out) {
  return In[1] == Out[1] && In[3] == In[2];
}

bool PORT_WRITTEN(const TReport& In, const TReport& Out) {
  return In[1] == Out[1] && In[2] == Out[2] && In[3] == Out[2];
}

}  // namespace

bool TExchange::Command(std::uint8_t Code, std::uint8_t Value, TAccept Accept,
                        const char* Failure) {
  Clear();
  Out[1] = Code;
  Out[2] = Value;
  Busy = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Told to end (the window closed, an interrupt): no more attempts.
    if (Device && Device->Stopping()) break;
    // Without a connection there is no lock either: the write fails with its own text.
    hid::ExchangeLock lock(Device && Device->IsOpen() ? Device : nullptr, LockWait);
    if (!lock.Held() && Device && Device->IsOpen()) {
      // Another program kept the module for all of LockWait (or the system refused the lock):
      // nothing was sent, and waiting again would only make the command slower.
      Busy = lock.Result() == hid::Connection::Lock::Busy && !Device->Stopping();
      break;
    }
    if (Write() && Read() && Accept(In, Out)) return true;
  }
  Status(Failure);
  return false;
}

bool TExchange::GetFamily(std::uint8_t& Family) {
  if (!Command(CMD_FAMILY_ID, 0, ECHOED, status::FAMILY_FAILED)) return false;
  Family = In[2];
  return true;
}

bool TExchange::GetId(std::uint32_t& Id) {
  if (!Command(CMD_FAMILY_ID, 0, ECHOED, status::ID_FAILED)) return false;
  Id = std::uint32_t{In[5]} << 24 | std::uint32_t{In[6]} << 16 | std::uint32_t{In[7]} << 8 |
       std::uint32_t{In[8]};
  return true;
}

bool TExchange::GetPort(std::uint8_t& Port) {
  if (!Command(CMD_GET_PORT, 0, PORT_READ, status::GET_PORT_FAILED)) return false;
  Port = In[2];
  return true;
}

bool TExchange::SetPort(std::uint8_t Port) {
  return Command(CMD_SET_PORT, Port, PORT_WRITTEN, status::SET_PORT_FAILED);
}

}  // namespace device
