#include "forms/win32/win32_toolkit.h"

#include <commctrl.h>
#include <objbase.h>
#include <oleacc.h>
#include <shellapi.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace forms::win32 {

namespace {

using ::win32::Wide;

const wchar_t kFormClass[] = L"QL502_TForm";
const wchar_t kHiddenClass[] = L"QL502_TApplication";
constexpr UINT WM_POSTED = WM_APP + 1;
constexpr UINT_PTR kIdleTimer = 0;  // Repeat's timers count from 1

HINSTANCE Instance() {
  return GetModuleHandleW(nullptr);
}

// Scales a length of the description (given at PixelsPerInch) to the screen's resolution.
int Scale(int length, const TForm& form) {
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return MulDiv(length, dpi, form.PixelsPerInch > 0 ? form.PixelsPerInch : 96);
}

COLORREF Resolve(TColor color) {
  switch (color) {
    case TColor::clBtnFace:
      return GetSysColor(COLOR_BTNFACE);
    case TColor::clBtnText:
      return GetSysColor(COLOR_BTNTEXT);
    case TColor::clWindow:
      return GetSysColor(COLOR_WINDOW);
    case TColor::clWindowText:
      return GetSysColor(COLOR_WINDOWTEXT);
    case TColor::clBlack:
      return RGB(0, 0, 0);
    case TColor::clWhite:
      return RGB(255, 255, 255);
    case TColor::clTeal:
      return RGB(0, 0x80, 0x80);
  }
  return GetSysColor(COLOR_BTNFACE);
}

// The component of one of our push buttons, null for any other window.
TButton* ButtonOf(HWND window) {
  wchar_t name[8] = {};
  if (!window || !GetClassNameW(window, name, 8) || _wcsicmp(name, L"Button") != 0) return nullptr;
  return reinterpret_cast<TButton*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

class ButtonPeer : public Peer {
 public:
  ButtonPeer(HWND window, const TButton& button) : window_(window), button_(button) { Changed(); }
  void Changed() override { SetWindowTextW(window_, Wide(button_.Caption).c_str()); }

 private:
  HWND window_;
  const TButton& button_;
};

// Windows 8's live regions, which the Vista headers do not declare (older systems ignore both):
// the event, and UI Automation's live setting of an element with its "polite" value.
constexpr DWORD kLiveRegionChanged = 0x8019;  // EVENT_OBJECT_LIVEREGIONCHANGED
constexpr GUID kLiveSetting = {               // LiveSetting_Property_GUID
    0xc12bcd8e,
    0x2a8e,
    0x4950,
    {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG kPolite = 1;
// The system's annotation service (oleacc), by its own IDs: the import library's symbols for
// them are thunks in 64-bit mingw-w64.
constexpr GUID kAccPropServicesClass = {
    0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
constexpr GUID kAccPropServicesInterface = {
    0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};

// Marks the window's accessible object as a polite live region, or takes the mark off again.
void MarkLiveRegion(HWND window, bool live) {
  IAccPropServices* services = nullptr;
  if (FAILED(CoCreateInstance(kAccPropServicesClass, nullptr, CLSCTX_INPROC_SERVER,
                              kAccPropServicesInterface, reinterpret_cast<void**>(&services))))
    return;  // no COM on this thread, or no annotations on this system: the events still go
  if (live) {
    VARIANT polite{};
    polite.vt = VT_I4;
    polite.lVal = kPolite;
    services->SetHwndProp(window, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, kLiveSetting,
                          polite);
  } else {
    services->ClearHwndProps(window, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &kLiveSetting,
                             1);
  }
  services->Release();
}

class StatusPeer : public Peer {
 public:
  StatusPeer(HWND window, const TStatusBar& bar, Toolkit& toolkit)
      : window_(window), bar_(bar), toolkit_(toolkit), live_(std::make_shared<Live>()) {
    live_->window = window;
    MarkLiveRegion(window_, true);
    Changed();
  }
  ~StatusPeer() override {
    live_->window = nullptr;  // a change still posted finds no bar
    MarkLiveRegion(window_, false);
  }
  void Changed() override {
    std::wstring text = Wide(bar_.SimpleText());
    SendMessageW(window_, SB_SETTEXTW, SB_SIMPLEID, reinterpret_cast<LPARAM>(text.c_str()));
    // The accessibility API names the bar by its window text (the hidden first part of a
    // simple bar); the event has a screen reader read the new text, also a repeated one.
    SetWindowTextW(window_, text.c_str());
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, window_, OBJID_CLIENT, CHILDID_SELF);
    // And once the handler that wrote is done, one live-region change for the text that stands
    // then, which a reader speaks without the focus moving: not one for each text on the way.
    // Texts written before the window is shown are read with the window.
    if (live_->pending || !IsWindowVisible(window_)) return;
    live_->pending = true;
    toolkit_.Post([live = live_] {
      live->pending = false;
      if (live->window)
        NotifyWinEvent(kLiveRegionChanged, live->window, OBJID_CLIENT, CHILDID_SELF);
    });
  }

 private:
  struct Live {
    HWND window = nullptr;
    bool pending = false;
  };
  HWND window_;
  const TStatusBar& bar_;
  Toolkit& toolkit_;
  std::shared_ptr<Live> live_;
};

using Brush = Owned<HBRUSH, DeleteObject>;
using Font = Owned<HFONT, DeleteObject>;

// What the form's window procedure needs, kept in GWLP_USERDATA; it owns the window and the GDI
// objects that the window draws with. Declared in the order they are made, so that the window,
// made last, is destroyed first.
struct FormData {
  Win32Toolkit* toolkit;
  TForm* form;
  Brush background;
  Font font;             // the form's, for the buttons
  Font status_font;      // the system's status-bar font
  HWND focus = nullptr;  // the control to give the focus back to on activation
  OwnedWindow window;    // let go of when the window is destroyed from elsewhere (closed)
};

// The top-level window: its data, and with it the window, go with the form.
class FormPeer : public Peer {
 public:
  FormPeer(std::unique_ptr<FormData> data, std::map<const TForm*, HWND>& windows, HWND& main)
      : data_(std::move(data)), windows_(windows), main_(main) {
    windows_[data_->form] = data_->window.get();
    Changed();
  }
  ~FormPeer() override {
    windows_.erase(data_->form);
    // Destroyed with its form, not closed by the operator: there is no loop to end.
    if (main_ == data_->window.get()) main_ = nullptr;
  }
  void Changed() override {
    SetWindowTextW(data_->window.get(), Wide(data_->form->Caption).c_str());
  }

 private:
  std::unique_ptr<FormData> data_;
  std::map<const TForm*, HWND>& windows_;
  HWND& main_;
};

class TimerWatch : public loop::Watch {
 public:
  TimerWatch(HWND window, UINT_PTR id, std::map<UINT_PTR, std::function<void()>>& timers)
      : window_(window), id_(id), timers_(timers) {}
  ~TimerWatch() override {
    KillTimer(window_, id_);
    timers_.erase(id_);
  }

 private:
  HWND window_;
  UINT_PTR id_;
  std::map<UINT_PTR, std::function<void()>>& timers_;
};

}  // namespace

WindowClass::WindowClass(const WNDCLASSEXW& description)
    : name_(description.lpszClassName),
      instance_(description.hInstance),
      registered_(RegisterClassExW(&description) != 0) {}

WindowClass::~WindowClass() {
  if (registered_) UnregisterClassW(name_, instance_);
}

namespace {

WNDCLASSEXW ClassOf(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW description{};
  description.cbSize = sizeof description;
  description.lpfnWndProc = procedure;
  description.hInstance = Instance();
  description.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  description.hIcon = LoadIconW(Instance(), L"MAINICON");
  description.lpszClassName = name;
  return description;
}

bool InitControls() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
  return InitCommonControlsEx(&controls);
}

}  // namespace

Win32Toolkit::Win32Toolkit()
    // COM for the accessibility annotations (and the shell's "open", which prefers it).
    : com_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))),
      form_class_((InitControls(), ClassOf(kFormClass, FormProc))),
      hidden_class_(ClassOf(kHiddenClass, HiddenProc)),
      hidden_(CreateWindowExW(0, kHiddenClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              Instance(), nullptr)) {
  if (!hidden_) throw std::runtime_error("cannot create the application's hidden window");
  SetWindowLongPtrW(hidden_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32Toolkit::~Win32Toolkit() {
  if (com_) CoUninitialize();
}

void Win32Toolkit::Post(std::function<void()> message) {
  posted_.push_back(std::move(message));
  PostMessageW(hidden_.get(), WM_POSTED, 0, 0);
}

void Win32Toolkit::PostIdle(std::function<void()> message) {
  idle_.push_back(std::move(message));
  SetTimer(hidden_.get(), kIdleTimer, 0, nullptr);
}

std::unique_ptr<loop::Watch> Win32Toolkit::Repeat(std::chrono::milliseconds period,
                                                  std::function<void()> tick) {
  UINT_PTR id = next_timer_++;
  timers_[id] = std::move(tick);
  SetTimer(hidden_.get(), id, static_cast<UINT>(period.count()), nullptr);
  return std::make_unique<TimerWatch>(hidden_.get(), id, timers_);
}

LRESULT CALLBACK Win32Toolkit::HiddenProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message == WM_POSTED && !self->posted_.empty()) {
    std::function<void()> posted = std::move(self->posted_.front());
    self->posted_.pop_front();
    self->Deliver(posted);
    return 0;
  }
  if (self && message == WM_TIMER && w == kIdleTimer) {
    KillTimer(window, kIdleTimer);
    for (std::deque<std::function<void()>> due = std::exchange(self->idle_, {}); !due.empty();
         due.pop_front())
      self->Deliver(due.front());
    return 0;
  }
  if (self && message == WM_TIMER) {
    auto it = self->timers_.find(w);
    if (it != self->timers_.end()) {
      std::function<void()> tick = it->second;
      self->Deliver(tick);
    }
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void Win32Toolkit::Realize(TForm& form) {
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
  if (form.BorderIcons.SystemMenu) style |= WS_SYSMENU;
  if (form.BorderIcons.Minimize) style |= WS_MINIMIZEBOX;
  if (form.BorderStyle == TBorderStyle::bsSizeable) {
    style |= WS_THICKFRAME;
    if (form.BorderIcons.Maximize) style |= WS_MAXIMIZEBOX;
  }
  RECT frame{0, 0, Scale(form.ClientWidth, form), Scale(form.ClientHeight, form)};
  AdjustWindowRectEx(&frame, style, FALSE, 0);

  LOGFONTW lf{};
  lf.lfHeight =
      form.Font.Height < 0 ? -Scale(-form.Font.Height, form) : Scale(form.Font.Height, form);
  lf.lfWeight = form.Font.Bold ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = form.Font.Italic;
  lf.lfUnderline = form.Font.Underline;
  lf.lfStrikeOut = form.Font.StrikeOut;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = DEFAULT_QUALITY;
  // Where the face is missing, the system's font mapper puts its substitute in.
  wcsncpy(lf.lfFaceName, Wide(form.Font.Name).c_str(), LF_FACESIZE - 1);
  // The status line takes the face and size the system gives its status bars, at its resolution.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  bool have_metrics = SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);

  auto data = std::make_unique<FormData>(FormData{
      this, &form, Brush(CreateSolidBrush(Resolve(form.Color))), Font(CreateFontIndirectW(&lf)),
      Font(have_metrics ? CreateFontIndirectW(&metrics.lfStatusFont) : nullptr), nullptr,
      OwnedWindow(CreateWindowExW(0, kFormClass, L"", style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                  nullptr, Instance(), nullptr))});
  HWND window = data->window.get();
  if (!window) throw std::runtime_error("cannot create the window " + form.Name);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data.get()));
  if (HICON icon = LoadIconW(Instance(), Wide(form.IconName).c_str())) {
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }

  int id = 100;
  std::map<const TControl*, HWND> made;
  for (const auto& component : form.Components()) {
    if (auto* button = dynamic_cast<TButton*>(component.get())) {
      const TRect& b = button->Bounds;
      HWND h = CreateWindowExW(
          0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY,
          Scale(b.Left, form), Scale(b.Top, form), Scale(b.Width, form), Scale(b.Height, form),
          window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), Instance(), nullptr);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(button));
      SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(data->font.get()), FALSE);
      button->AttachPeer(std::make_unique<ButtonPeer>(h, *button));
      made[button] = h;
    } else if (auto* bar = dynamic_cast<TStatusBar*>(component.get())) {
      // The common control keeps itself at the bottom, full width; no grip, since the window
      // cannot be resized.
      HWND h =
          CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), Instance(), nullptr);
      if (data->status_font) {
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(data->status_font.get()), FALSE);
        SendMessageW(h, WM_SIZE, 0, 0);  // its height follows the font
      }
      SendMessageW(h, SB_SIMPLE, bar->SimplePanel ? TRUE : FALSE, 0);
      bar->AttachPeer(std::make_unique<StatusPeer>(h, *bar, *this));
      made[bar] = h;
    }
  }
  // The tab order is the order of the children: put them in it.
  HWND previous = HWND_TOP;
  for (TControl* control : form.TabOrderList()) {
    HWND h = made[control];
    SetWindowPos(h, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = h;
    if (!data->focus) data->focus = h;
  }
  form.AttachPeer(std::make_unique<FormPeer>(std::move(data), windows_, main_));
  if (!main_) main_ = window;
}

HWND Win32Toolkit::Window(const TForm& form) const {
  auto it = windows_.find(&form);
  return it == windows_.end() ? nullptr : it->second;
}

LRESULT CALLBACK Win32Toolkit::FormProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* data = reinterpret_cast<FormData*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!data) return DefWindowProcW(window, message, w, l);
  switch (message) {
    case WM_COMMAND: {
      auto* control = reinterpret_cast<HWND>(l);
      TButton* button = ButtonOf(control);
      if (!button) break;
      switch (HIWORD(w)) {
        case BN_CLICKED:
          data->toolkit->Deliver([button] { button->Click(); });
          return 0;
        // The focused button is the one Enter presses, and the only one framed as such: the
        // default style goes with the focus, however it moves (Tab, a click, activation).
        case BN_SETFOCUS:
          SendMessageW(control, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
          return 0;
        case BN_KILLFOCUS:
          SendMessageW(control, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
          return 0;
        default:
          return 0;
      }
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(window, &r);
      FillRect(reinterpret_cast<HDC>(w), &r, data->background.get());
      return 1;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(data->background.get());
    case WM_SIZE:
      for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SIZE, 0, 0);  // the status bar follows the bottom edge
      break;
    case WM_ACTIVATE:
      if (LOWORD(w) == WA_INACTIVE) {
        HWND focused = GetFocus();
        if (focused && IsChild(window, focused)) data->focus = focused;
      } else if (data->focus) {
        SetFocus(data->focus);
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_NCDESTROY: {
      Win32Toolkit* toolkit = data->toolkit;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      data->window.release();          // gone: nothing is left for its owner to destroy
      if (window == toolkit->main_) {  // the operator closed the main window: the loop ends
        toolkit->main_ = nullptr;
        PostQuitMessage(0);
      }
      return DefWindowProcW(window, message, w, l);
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, w, l);
}

void Win32Toolkit::Show(TForm& form) {
  HWND window = Window(form);
  if (!window) return;
  if (form.Position != TPosition::poDesigned) {
    RECT area;
    if (form.Position == TPosition::poDesktopCenter) {
      area = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN), 0, 0};
      area.right = area.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
      area.bottom = area.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    } else {
      area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }
    RECT frame;
    GetWindowRect(window, &frame);
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  auto* data = reinterpret_cast<FormData*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (data && data->focus) SetFocus(data->focus);
}

void Win32Toolkit::Dispatch(MSG& msg) {
  // The keys of a dialog, without the dialog manager, whose default-button bookkeeping belongs to
  // dialog boxes and leaves stale frames here: Tab and Shift+Tab move the focus through the tab
  // order, Enter presses the focused button. Space is the button's own.
  if (main_ && msg.message == WM_KEYDOWN && (msg.hwnd == main_ || IsChild(main_, msg.hwnd))) {
    HWND focus = GetFocus();
    if (msg.wParam == VK_TAB) {
      if (HWND next = GetNextDlgTabItem(main_, IsChild(main_, focus) ? focus : nullptr,
                                        GetKeyState(VK_SHIFT) < 0))
        SetFocus(next);
      SendMessageW(main_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
      return;
    }
    if (msg.wParam == VK_RETURN) {
      if (TButton* button = ButtonOf(focus)) Deliver([button] { button->Click(); });
      return;
    }
  }
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void Win32Toolkit::Run(TForm& main) {
  Show(main);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
  stopping_ = false;  // this run has ended; a call left running beside it belongs to none
}

void Win32Toolkit::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    Dispatch(msg);
  }
}

bool Win32Toolkit::Await(std::function<void()> work) {
  if (stopping_) return false;
  std::shared_ptr<loop::Aside> aside = loop::Aside::Start(std::move(work));
  if (aside->WaitFor(loop::Aside::kBriefly)) return true;
  Owned<HANDLE, CloseHandle> ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended) throw std::runtime_error("no event to wait for a call with");
  HANDLE event = ended.get();
  bool quit = false;
  if (aside->OnEnd([event] { SetEvent(event); })) {
    Holding holding(*this);
    while (!quit && !aside->Done()) {
      DWORD woke =
          MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_FAILED) WaitForSingleObject(event, INFINITE);  // the call still ends
      MSG msg;
      while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(msg.wParam));  // for the main loop, which ends
          quit = true;
        } else {
          Dispatch(msg);
        }
      }
    }
  }
  aside->Forget();  // before the event is closed
  if (quit) stopping_ = true;
  return aside->Done();
}

void Win32Toolkit::Close(TForm& form) {
  if (HWND window = Window(form)) PostMessageW(window, WM_CLOSE, 0, 0);
}

void Win32Toolkit::ShowError(TForm* owner, const std::string& caption, const std::string& text) {
  MessageBoxW(owner ? Window(*owner) : nullptr, Wide(text).c_str(), Wide(caption).c_str(),
              MB_OK | MB_ICONERROR);
}

bool Win32Toolkit::OpenURL(TForm& owner, const std::string& url) {
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(Window(owner), L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace forms::win32
