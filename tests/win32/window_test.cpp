// The Win32 window as Windows (here Wine) shows it: built from the same form description, driven
// by BM_CLICK and by keys and clicks sent as input, read back with the system's own calls. The
// real HID layer underneath; no module.
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <oleacc.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/Unit.h"
#include "forms/win32/win32_toolkit.h"
#include "hid/win32/win32_system.h"
#include "probe_form.h"

namespace {

std::wstring Text(HWND window) {
  wchar_t buffer[256] = {};
  GetWindowTextW(window, buffer, 255);
  return buffer;
}

RECT InParent(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The real toolkit, counting the addresses it hands to the shell.
class CountingToolkit : public forms::win32::Win32Toolkit {
 public:
  bool OpenURL(forms::TForm& owner, const std::string& url) override {
    ++opened;
    return Win32Toolkit::OpenURL(owner, url);
  }
  int opened = 0;
};

class Win32Window : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Title = "QL502_Example";
    app.CreateForm(form, devices);
    toolkit.Show(*form);
    toolkit.ProcessMessages();  // the controller's first notice
    window = toolkit.Window(*form);
    ASSERT_NE(window, nullptr);
  }

  HWND Child(const wchar_t* cls, const wchar_t* text = nullptr) const {
    return FindWindowExW(window, nullptr, cls, text);
  }
  std::wstring Status() const {
    HWND bar = Child(STATUSCLASSNAMEW);
    wchar_t buffer[256] = {};
    SendMessageW(bar, SB_GETTEXTW, 0,
                 reinterpret_cast<LPARAM>(buffer));  // the one part of a simple bar
    return buffer;
  }

  CountingToolkit toolkit;
  hid::Win32System devices;
  forms::TApplication app{toolkit};
  TMain* form = nullptr;
  HWND window = nullptr;
};

TEST_F(Win32Window, HasTheSettingsOfTheDescription) {
  EXPECT_EQ(Text(window), L"QL502_Example");
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.right - client.left, 284);
  EXPECT_EQ(client.bottom - client.top, 183);
  LONG style = GetWindowLongW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);  // the operator cannot resize it
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);

  RECT frame;
  GetWindowRect(window, &frame);
  int cx = GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) / 2;
  int cy = GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) / 2;
  EXPECT_LE(std::abs((frame.left + frame.right) / 2 - cx), 1);
  EXPECT_LE(std::abs((frame.top + frame.bottom) / 2 - cy), 1);
}

TEST_F(Win32Window, HasTheControlsOfTheDescription) {
  struct Row {
    const wchar_t* caption;
    RECT bounds;
  };
  for (Row row : {Row{L"Включить!", {8, 8, 137, 57}}, Row{L"Выключить!", {144, 8, 273, 57}},
                  Row{L"Прочитать!", {8, 64, 273, 121}}, Row{L"Инфо", {8, 128, 273, 153}}}) {
    HWND button = Child(L"Button", row.caption);
    ASSERT_NE(button, nullptr);
    RECT r = InParent(button);
    EXPECT_EQ(
        std::vector<LONG>({r.left, r.top, r.right, r.bottom}),
        std::vector<LONG>({row.bounds.left, row.bounds.top, row.bounds.right, row.bounds.bottom}));
    EXPECT_TRUE(IsWindowEnabled(button));
    // No default button: only the focused one is framed as the one Enter presses.
    EXPECT_EQ(GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK,
              button == GetFocus() ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
  }
  HWND bar = Child(STATUSCLASSNAMEW);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(SendMessageW(bar, SB_ISSIMPLE, 0, 0));
  EXPECT_FALSE(GetWindowLongW(bar, GWL_STYLE) & SBARS_SIZEGRIP);
  EXPECT_FALSE(GetWindowLongW(bar, GWL_STYLE) & WS_TABSTOP);
  RECT r = InParent(bar);
  EXPECT_EQ(r.bottom, 183);  // along the bottom edge, full width
  EXPECT_EQ(r.right - r.left, 284);
  EXPECT_EQ(Status(), L"Программа запущена");
}

TEST_F(Win32Window, TabMovesThroughTheButtonsFromTheFirst) {
  HWND first = Child(L"Button", L"Включить!");
  EXPECT_EQ(GetFocus(), first);
  std::vector<std::wstring> order;
  HWND h = first;
  for (int i = 0; i < 4; ++i, h = GetNextDlgTabItem(window, h, FALSE)) order.push_back(Text(h));
  EXPECT_EQ(order,
            (std::vector<std::wstring>{L"Включить!", L"Выключить!", L"Прочитать!", L"Инфо"}));
  EXPECT_EQ(h, first);
}

TEST_F(Win32Window, ButtonsRunTheirHandlersWithoutAModule) {
  struct Row {
    const wchar_t* caption;
    const wchar_t* status;
  };
  for (Row row :
       {Row{L"Включить!", L"Ошибка записи PORT"}, Row{L"Выключить!", L"Ошибка записи PORT"},
        Row{L"Прочитать!", L"Ошибка чтения PORT"}}) {
    SendMessageW(Child(L"Button", row.caption), BM_CLICK, 0, 0);
    EXPECT_EQ(Status(), row.status) << Text(Child(L"Button", row.caption));
  }
}

TEST_F(Win32Window, InfoHandsTheAddressOnAndReturnsWithoutABrowser) {
  SendMessageW(Child(L"Button", L"Прочитать!"), BM_CLICK, 0, 0);
  SendMessageW(Child(L"Button", L"Инфо"), BM_CLICK, 0, 0);
  EXPECT_EQ(toolkit.opened, 1);
  EXPECT_EQ(Status(), L"Ошибка чтения PORT");
}

// The window as a screen reader reads it: through the accessibility API (oleacc and a WinEvent
// hook), not through the controls' own messages.
struct ComScope {
  ComScope() { CoInitialize(nullptr); }
  ~ComScope() { CoUninitialize(); }
};

// accName of a window's client object; "<none>" when the API gives no name.
std::wstring AccessibleName(HWND window) {
  IAccessible* accessible = nullptr;
  // IID_PPV_ARGS, not IID_IAccessible: mingw-w64's 64-bit import library gives that symbol the
  // address of a thunk, not of the GUID.
  if (FAILED(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT),
                                        IID_PPV_ARGS(&accessible))))
    return L"<no accessible object>";
  VARIANT self;
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  std::wstring result = L"<none>";
  if (accessible->get_accName(self, &name) == S_OK && name) result = name;
  SysFreeString(name);
  accessible->Release();
  return result;
}

// The name-change events of one process, each with the name the API gives its object then.
std::vector<std::pair<HWND, std::wstring>>* renamed = nullptr;

void CALLBACK OnNameChange(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD,
                           DWORD) {
  IAccessible* accessible = nullptr;
  VARIANT id;
  if (!renamed || FAILED(AccessibleObjectFromEvent(window, static_cast<DWORD>(object),
                                                   static_cast<DWORD>(child), &accessible, &id)))
    return;
  BSTR name = nullptr;
  accessible->get_accName(id, &name);
  renamed->emplace_back(window, name ? name : L"<none>");
  SysFreeString(name);
  accessible->Release();
}

TEST_F(Win32Window, ButtonsAndStatusBarAreNamedByTheirTextsForScreenReaders) {
  ComScope com;
  HWND bar = Child(STATUSCLASSNAMEW);
  for (const wchar_t* caption : {L"Включить!", L"Выключить!", L"Прочитать!", L"Инфо"}) {
    HWND button = Child(L"Button", caption);
    ASSERT_NE(button, nullptr) << "no button";
    EXPECT_EQ(AccessibleName(button), caption);
  }
  EXPECT_EQ(AccessibleName(bar), L"Программа запущена");
}

TEST_F(Win32Window, EveryStatusTextRaisesANameChangeThatCarriesIt) {
  ComScope com;
  HWND bar = Child(STATUSCLASSNAMEW);
  std::vector<std::pair<HWND, std::wstring>> events;
  renamed = &events;
  HWINEVENTHOOK hook =
      SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr, OnNameChange,
                      GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  auto heard = [&](const std::wstring& text) {
    toolkit.ProcessMessages();  // out-of-context events come as messages
    int count = 0;
    for (const auto& [source, name] : events) count += source == bar && name == text;
    return count;
  };
  // Twice: the same message again is news to the operator too.
  SendMessageW(Child(L"Button", L"Включить!"), BM_CLICK, 0, 0);
  EXPECT_GE(heard(L"Ошибка записи PORT"), 1);
  int first = heard(L"Ошибка записи PORT");
  SendMessageW(Child(L"Button", L"Включить!"), BM_CLICK, 0, 0);
  EXPECT_GT(heard(L"Ошибка записи PORT"), first);
  SendMessageW(Child(L"Button", L"Прочитать!"), BM_CLICK, 0, 0);
  EXPECT_GE(heard(L"Ошибка чтения PORT"), 1);
  EXPECT_EQ(AccessibleName(bar), L"Ошибка чтения PORT");
  UnhookWinEvent(hook);
  renamed = nullptr;
}

// The live-region changes of one process, each with the name of its object then.
std::vector<std::pair<HWND, std::wstring>>* live_changes = nullptr;
constexpr DWORD kLiveRegionChanged = 0x8019;  // EVENT_OBJECT_LIVEREGIONCHANGED (Windows 8)

void CALLBACK OnLiveRegionChange(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD,
                                 DWORD) {
  IAccessible* accessible = nullptr;
  VARIANT id;
  if (!live_changes ||
      FAILED(AccessibleObjectFromEvent(window, static_cast<DWORD>(object),
                                       static_cast<DWORD>(child), &accessible, &id)))
    return;
  BSTR name = nullptr;
  accessible->get_accName(id, &name);
  live_changes->emplace_back(window, name ? name : L"<none>");
  SysFreeString(name);
  accessible->Release();
}

// A press writes "Ошибка записи в USB-устройство" on each of its three tries before its last
// text: the live region changes once, after the handler, carrying that last text.
TEST_F(Win32Window, EachPressChangesTheLiveRegionOnceWithItsLastText) {
  ComScope com;
  HWND bar = Child(STATUSCLASSNAMEW);
  std::vector<std::pair<HWND, std::wstring>> events;
  live_changes = &events;
  HWINEVENTHOOK hook =
      SetWinEventHook(kLiveRegionChanged, kLiveRegionChanged, nullptr, OnLiveRegionChange,
                      GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  toolkit.ProcessMessages();
  EXPECT_TRUE(events.empty()) << "a live-region change before any press";
  using Heard = std::vector<std::pair<HWND, std::wstring>>;
  SendMessageW(Child(L"Button", L"Включить!"), BM_CLICK, 0, 0);
  toolkit.ProcessMessages();
  EXPECT_EQ(events, (Heard{{bar, L"Ошибка записи PORT"}}));
  SendMessageW(Child(L"Button", L"Прочитать!"), BM_CLICK, 0, 0);
  toolkit.ProcessMessages();
  EXPECT_EQ(events, (Heard{{bar, L"Ошибка записи PORT"}, {bar, L"Ошибка чтения PORT"}}));
  UnhookWinEvent(hook);
  live_changes = nullptr;
}

TEST_F(Win32Window, ClosingTheWindowEndsTheLoopAndWritesNothing) {
  toolkit.Post([this] { form->Close(); });
  app.Run();  // returns once the window is closed
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(form->StatusBar->SimpleText(), "Программа запущена");
}

// Input as the operator's keyboard and mouse give it: through the system's input queue to the
// focused window, then through the loop.
void Key(WORD key) {
  INPUT input[2] = {};
  for (INPUT& i : input) {
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = key;
  }
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof(INPUT));
}

void ClickAt(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT input[2] = {};
  for (INPUT& i : input) i.type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

TEST_F(Win32Window, EnterAndSpacePressTheFocusedButtonAndOnlyItIsFramed) {
  std::vector<std::string> pressed;
  for (forms::TButton* b : {form->STATE_ON, form->STATE_OFF, form->STATE_READ, form->WWW})
    b->OnClick.Bind([&pressed, b](forms::TObject*) { pressed.push_back(b->Name); });
  auto framed = [this] {
    std::vector<std::wstring> names;
    for (HWND h = GetWindow(window, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
      if ((GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON && Text(h) != L"" &&
          h != Child(STATUSCLASSNAMEW))
        names.push_back(Text(h));
    return names;
  };
  auto settle = [this] {
    for (int i = 0; i < 5; ++i, Sleep(20)) toolkit.ProcessMessages();
  };
  SetForegroundWindow(window);
  settle();

  Key(VK_RETURN);  // at start-up, before any Tab
  settle();
  EXPECT_EQ(pressed, std::vector<std::string>{"STATE_ON"});

  Key(VK_TAB);
  Key(VK_TAB);
  settle();
  EXPECT_EQ(GetFocus(), Child(L"Button", L"Прочитать!"));
  EXPECT_EQ(framed(), std::vector<std::wstring>{L"Прочитать!"});

  ClickAt(Child(L"Button", L"Выключить!"));  // the mouse moves the focus, and the frame with it
  settle();
  EXPECT_EQ(GetFocus(), Child(L"Button", L"Выключить!"));
  EXPECT_EQ(framed(), std::vector<std::wstring>{L"Выключить!"});
  Key(VK_RETURN);
  Key(VK_SPACE);
  settle();
  EXPECT_EQ(pressed, (std::vector<std::string>{"STATE_ON", "STATE_OFF", "STATE_OFF", "STATE_OFF"}));
}

// The columns of the status bar's picture that `text` inks: where the picture with it differs
// from the one without it. The bar paints itself into a bitmap of its client area.
std::pair<int, int> InkedColumns(HWND bar, forms::TStatusBar& model, const std::string& text) {
  RECT r;
  GetClientRect(bar, &r);
  auto picture = [&](const std::string& shown) {
    model.SetSimpleText(shown);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), r.right, -r.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageW(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    GdiFlush();
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    std::vector<std::uint32_t> copy(pixels, pixels + r.right * r.bottom);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return copy;
  };
  std::vector<std::uint32_t> with = picture(text), without = picture("");
  int first = -1, last = -1;
  for (int x = 0; x < r.right; ++x)
    for (int y = 0; y < r.bottom; ++y)
      if (with[static_cast<std::size_t>(y * r.right + x)] !=
          without[static_cast<std::size_t>(y * r.right + x)]) {
        if (first < 0) first = x;
        last = x;
      }
  return {first, last};
}

// Every status text whole on the line, with at least the left margin to spare on the right, in
// the system's status-bar font at the resolution the test runs at (QL502_WINE_DPI, if set).
TEST_F(Win32Window, EveryStatusTextShowsWholeWithEqualMargins) {
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  if (const char* asked = std::getenv("QL502_WINE_DPI")) {
    EXPECT_EQ(dpi, std::atoi(asked));
  }
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, MulDiv(284, dpi, 96));

  HWND bar = Child(STATUSCLASSNAMEW);
  RECT r;
  GetClientRect(bar, &r);
  EXPECT_EQ(r.right, client.right);
  for (const status::TextInfo& row : status::Texts()) {
    // The connection text with the longest ID.
    std::string text = row.text == status::CONNECTED_BEFORE_ID ? status::Connected(4294967295u)
                                                               : std::string(row.text);
    auto [first, last] = InkedColumns(bar, *form->StatusBar, text);
    ASSERT_GT(first, 0) << text;
    EXPECT_GE(r.right - 1 - last, first)
        << text << ": inked from " << first << " to " << last << " of " << r.right;
  }
}

TEST(Win32System, TheTestsRunOnTheOldestWindowsTheUtilitySupports) {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = reinterpret_cast<RtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(get, nullptr);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  get(&version);
  EXPECT_EQ(std::make_pair(version.dwMajorVersion, version.dwMinorVersion),
            std::make_pair(6ul, 0ul));  // Windows Vista
}

// The error box is modal: another thread finds it, reads it and presses OK.
struct BoxReader {
  std::wstring caption, text;
  std::thread thread{[this] {
    for (int i = 0; i < 200; ++i, Sleep(50)) {
      HWND box = FindWindowW(L"#32770", L"QL502_Example");
      if (!box) continue;
      caption = Text(box);
      text = Text(GetDlgItem(box, 0xFFFF));
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return;
    }
  }};
};

TEST(Win32Errors, AnEscapingExceptionIsShownInTheBoxAndTheLoopGoesOn) {
  forms::win32::Win32Toolkit toolkit;
  forms::TApplication app(toolkit);
  app.Title = "QL502_Example";
  TProbe* probe = nullptr;
  app.CreateForm(probe, kProbeForm);
  toolkit.Show(*probe);
  BoxReader reader;
  HWND go = FindWindowExW(toolkit.Window(*probe), nullptr, L"Button", L"Go");
  SendMessageW(go, BM_CLICK, 0, 0);
  reader.thread.join();
  EXPECT_EQ(reader.caption, L"QL502_Example");
  EXPECT_EQ(reader.text, L"Деление на ноль");
  bool later = false;
  toolkit.Post([&] { later = true; });
  toolkit.ProcessMessages();
  EXPECT_TRUE(later);
}

}  // namespace
