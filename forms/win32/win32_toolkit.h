// The Win32 backend of the class-library layer: real windows with the common controls (v6,
// through the executable's manifest), the thread's message loop, timers on a hidden window,
// MessageBoxW for the error box and the shell's "open" for addresses. Unicode (W) calls
// throughout. Depends on forms/ and the Windows API.
#pragma once

#include <windows.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "forms/forms.h"
#include "os/win32/owned.h"
#include "os/win32/unicode.h"

namespace forms::win32 {

using ::win32::Owned;
using ::win32::OwnedWindow;

// A registered window class, unregistered with its owner.
class WindowClass {
 public:
  explicit WindowClass(const WNDCLASSEXW& description);
  ~WindowClass();
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

 private:
  const wchar_t* name_;
  HINSTANCE instance_;
  bool registered_;
};

class Win32Toolkit : public Toolkit {
 public:
  Win32Toolkit();
  ~Win32Toolkit() override;

  void Post(std::function<void()> message) override;
  // A timer message: the thread's queue hands out WM_PAINT before WM_TIMER, and both only once
  // no posted message waits.
  void PostIdle(std::function<void()> message) override;
  // Windows has no descriptors for the loop to watch; its device notices are window messages.
  std::unique_ptr<loop::Watch> Repeat(std::chrono::milliseconds period,
                                      std::function<void()> tick) override;
  void Realize(TForm& form) override;
  void Run(TForm& main) override;
  void Close(TForm& form) override;
  void ShowError(TForm* owner, const std::string& caption, const std::string& text) override;
  bool OpenURL(TForm& owner, const std::string& url) override;
  // A loop of its own that dispatches the thread's messages (painting, moving, the close
  // button) while `work` runs on its thread; what they would deliver is held by Deliver.
  // WM_QUIT ends it at once and goes back to the queue for the main loop.
  bool Await(std::function<void()> work) override;
  bool Stopping() const override { return stopping_; }

  HWND Window(const TForm& form) const;
  // Shows the form where its Position puts it, as Run does, without running the loop.
  void Show(TForm& form);
  // Delivers what is waiting in the thread's queue, then returns.
  void ProcessMessages();

 private:
  static LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK HiddenProc(HWND window, UINT message, WPARAM w, LPARAM l);
  void Dispatch(MSG& msg);

  bool com_;  // COM initialised here, so uninitialised with the toolkit
  WindowClass form_class_, hidden_class_;
  OwnedWindow hidden_;  // takes the posted messages and the timers
  std::deque<std::function<void()>> posted_, idle_;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 1;
  std::map<const TForm*, HWND> windows_;
  HWND main_ = nullptr;
  bool stopping_ = false;  // WM_QUIT came while a call ran beside the loop
};

}  // namespace forms::win32
