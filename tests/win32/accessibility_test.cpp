// The Win32 window as a screen reader reads it: through the accessibility API (oleacc's
// AccessibleObjectFromWindow and a WinEvent hook), not through the controls' own messages.
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <oleacc.h>

#include <string>
#include <vector>

#include "Unit.h"
#include "forms/win32/win32_toolkit.h"
#include "hid/win32/win32_system.h"

namespace {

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

class Win32Accessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    app.Title = "QL502_Example";
    app.CreateForm(form, devices);
    toolkit.Show(*form);
    toolkit.ProcessMessages();  // the controller's first notice
    window = toolkit.Window(*form);
    ASSERT_NE(window, nullptr);
    bar = FindWindowExW(window, nullptr, STATUSCLASSNAMEW, nullptr);
    ASSERT_NE(bar, nullptr);
  }
  void TearDown() override { CoUninitialize(); }

  HWND Button(const wchar_t* caption) const {
    return FindWindowExW(window, nullptr, L"Button", caption);
  }

  forms::win32::Win32Toolkit toolkit;
  hid::Win32System devices;
  forms::TApplication app{toolkit};
  TMain* form = nullptr;
  HWND window = nullptr;
  HWND bar = nullptr;
};

TEST_F(Win32Accessibility, ButtonsAndStatusBarAreNamedByTheirTexts) {
  for (const wchar_t* caption : {L"Включить!", L"Выключить!", L"Прочитать!", L"Инфо"}) {
    HWND button = Button(caption);
    ASSERT_NE(button, nullptr) << "no button";
    EXPECT_EQ(AccessibleName(button), caption);
  }
  EXPECT_EQ(AccessibleName(bar), L"Программа запущена");
}

TEST_F(Win32Accessibility, EveryStatusTextRaisesANameChangeThatCarriesIt) {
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
  SendMessageW(Button(L"Включить!"), BM_CLICK, 0, 0);
  EXPECT_GE(heard(L"Ошибка записи PORT"), 1);
  int first = heard(L"Ошибка записи PORT");
  SendMessageW(Button(L"Включить!"), BM_CLICK, 0, 0);
  EXPECT_GT(heard(L"Ошибка записи PORT"), first);
  SendMessageW(Button(L"Прочитать!"), BM_CLICK, 0, 0);
  EXPECT_GE(heard(L"Ошибка чтения PORT"), 1);
  EXPECT_EQ(AccessibleName(bar), L"Ошибка чтения PORT");
  UnhookWinEvent(hook);
  renamed = nullptr;
}

}  // namespace
