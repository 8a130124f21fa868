// Windows: the thread's messages (the HID layer's device notices come to a message-only window
// of its own) and an event that the console's control handler sets, waited for together.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "loop/console/console_system.h"
#include "os/win32/unicode.h"

namespace loop::console {

namespace {

// For the control handler, which runs on a thread of its own: the catching loop's record, and
// the event that ends its wait.
std::atomic<Arrivals*> interrupts{nullptr};
std::atomic<HANDLE> interrupt_event{nullptr};

BOOL WINAPI OnControl(DWORD event) {
  Arrivals* record = interrupts.load();
  HANDLE wake = interrupt_event.load();
  if (!record || !wake) return FALSE;  // no loop catches: the system's default
  record->Record(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? kInterrupt : kHangUp);
  SetEvent(wake);  // after the record: a wait that the event ends sees it
  // Closing the console, logging off or shutting down ends the process once this returns: give
  // the main thread the time the system allows to finish its command and close the device.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

bool WriteLine(Stream stream, std::string_view text) {
  HANDLE handle = GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    std::wstring wide = ::win32::Wide(std::string(text)) + L"\n";
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) !=
           FALSE;
  }
  return WriteBytes(stream, text);  // a pipe or a file: UTF-8
}

void DieOf(int signal) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(128 + signal));
}

struct ConsoleLoop::System::State {
  explicit State(ConsoleLoop& owner) : loop(owner) {}
  ConsoleLoop& loop;
  HANDLE event = nullptr;  // auto reset: the wait it ends resets it
  bool catching = false;
};

const bool ConsoleLoop::System::kHangUpReloads = false;

ConsoleLoop::System::System(ConsoleLoop& loop) : state_(new State(loop)) {
  state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!state_->event) throw std::runtime_error("no event for the interrupts");
}

ConsoleLoop::System::~System() {
  if (state_->catching) {
    SetConsoleCtrlHandler(OnControl, FALSE);
    interrupt_event = nullptr;
    interrupts = nullptr;
  }
  CloseHandle(state_->event);
}

DescriptorWatcher* ConsoleLoop::System::Descriptors() {
  return nullptr;
}

void ConsoleLoop::System::Wait(std::optional<Clock::duration> timeout) {
  DWORD ms = INFINITE;
  if (timeout) {  // rounded up: a wait never ends before its time
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
    ms = static_cast<DWORD>(std::min<long long>((us + 999) / 1000, INFINITE - 1));
  }
  DWORD woke = MsgWaitForMultipleObjectsEx(1, &state_->event, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (woke == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);  // the window procedures deliver through the loop themselves
    }
  }
}

void ConsoleLoop::System::CatchInterrupts() {
  if (state_->catching) return;
  state_->catching = true;
  interrupts = &interrupts_;
  interrupt_event = state_->event;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace loop::console
