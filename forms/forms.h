// forms/: the class-library layer: the application object, the form, its buttons and status bar,
// the message loop and the way to open an address, as the window class sees them. Depends on
// loop/ (a toolkit is its platform's event loop) and, in its Windows backend, os/; nothing else
// of ours.
//
// This header is platform-neutral (standard C++ only). A window is built from a declarative form
// description (see form_reader.h); a backend implements Toolkit and gives the components their
// native peers: qt/ for Linux, win32/ for Windows, headless/ for tests. The component model is
// a header of its own (component.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forms/component.h"
#include "loop/loop.h"

namespace forms {

class TForm;

// A published component field of a form class, created when the description names it.
struct Field {
  std::string_view name;
  std::string_view className;
  std::function<TComponent&()> create;  // creates the component, stores it in its field
};

// What a form class publishes: its description and the members the description refers to.
struct Published {
  std::string_view name, className;  // the root object of the description: `name: className`
  std::string_view description;
  std::vector<Field> fields;
  std::vector<Method> methods;
  std::function<std::span<const unsigned char>(std::string_view)>
      resource;  // by name; empty if none
};

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

class TControl : public TComponent {
 public:
  using TComponent::TComponent;
  bool SetProperty(std::string_view name, const Value& value) override;
  std::vector<std::string_view> Required() const override;

  TRect Bounds;
  int TabOrder = -1;  // -1: takes no focus
};

class TButton : public TControl {
 public:
  static constexpr std::string_view kClassName = "TButton";
  using TControl::TControl;
  std::string_view ClassName() const override { return kClassName; }
  bool SetProperty(std::string_view name, const Value& value) override;
  bool BindEvent(std::string_view name, const Method& method) override;
  std::vector<std::string_view> Required() const override;

  // What a click or a keyboard press of the button does: raises OnClick with the button.
  void Click() { OnClick(this); }

  std::string Caption;
  TNotifyEvent OnClick;
};

class TStatusBar : public TControl {
 public:
  static constexpr std::string_view kClassName = "TStatusBar";
  using TControl::TControl;
  std::string_view ClassName() const override { return kClassName; }
  bool SetProperty(std::string_view name, const Value& value) override;
  std::vector<std::string_view> Required() const override;

  // Replaces the whole text of the one simple panel.
  void SetSimpleText(std::string text) {
    simple_text_ = std::move(text);
    NotifyPeer();
  }
  const std::string& SimpleText() const { return simple_text_; }

  bool SimplePanel = false;

 private:
  std::string simple_text_;
};

enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };
enum class TPosition { poDesigned, poScreenCenter, poDesktopCenter };

// The system colours and the few fixed ones a description may name.
enum class TColor { clBtnFace, clBtnText, clWindow, clWindowText, clBlack, clWhite, clTeal };

struct TFont {
  std::string Name;
  int Height = 0;  // negative: the character height in pixels, as the description gives it
  TColor Color = TColor::clWindowText;
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
};

struct TBorderIcons {
  bool SystemMenu = false, Minimize = false, Maximize = false;
};

class TApplication;

// A platform's windows and loop.
class Toolkit : public loop::EventLoop {
 public:
  // Creates the form's native window with all its controls, hidden, and attaches their peers.
  virtual void Realize(TForm& form) = 0;
  // Shows the main form as its Position says and runs the loop until the form is closed.
  virtual void Run(TForm& main) = 0;
  virtual void Close(TForm& form) = 0;
  // The standard error box: modal, error icon, one OK button.
  virtual void ShowError(TForm* owner, const std::string& caption, const std::string& text) = 0;
  // Hands an address to the desktop's handler without waiting for the page; false when no
  // handler took it.
  virtual bool OpenURL(TForm& owner, const std::string& url) = 0;
};

class TForm : public TComponent {
 public:
  explicit TForm(TComponent* owner) : TComponent(owner) {}
  ~TForm() override;
  std::string_view ClassName() const override { return class_name_; }
  bool SetProperty(std::string_view name, const Value& value) override;
  bool BindEvent(std::string_view name, const Method& method) override;
  std::vector<std::string_view> Required() const override;

  // Builds the form from its description: settings, components, bindings; then raises OnCreate.
  void Load(const Published& published);
  void Close();
  TApplication& Application() const;

  // The components in creation order, and the controls sorted by tab order (focusable ones only).
  const std::vector<std::unique_ptr<TComponent>>& Components() const { return components_; }
  std::vector<TControl*> TabOrderList() const;

  std::string Caption;
  int ClientWidth = 0, ClientHeight = 0;
  TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
  TBorderIcons BorderIcons;
  TPosition Position = TPosition::poDesigned;
  TColor Color = TColor::clBtnFace;
  TFont Font;
  int PixelsPerInch = 96, TextHeight = 0;
  std::string IconName;
  std::span<const unsigned char> Icon;  // the image data of the icon (PNG)
  TNotifyEvent OnCreate;

  // Takes ownership of a component that the form's description created.
  void Adopt(std::unique_ptr<TComponent> component) { components_.push_back(std::move(component)); }

 private:
  std::string class_name_;
  std::function<std::span<const unsigned char>(std::string_view)> resource_;
  std::vector<std::unique_ptr<TComponent>> components_;
};

// Field and method entries for a form class's Publish().
template <class C, class F, class Make>
Field PublishedField(F& form, std::string_view name, C* F::*member, Make make) {
  return {name, C::kClassName, [&form, member, make]() -> TComponent& {
            std::unique_ptr<C> made = make();
            C& component = *made;
            form.*member = &component;
            form.Adopt(std::move(made));
            return component;
          }};
}

template <class C, class F>
Field PublishedField(F& form, std::string_view name, C* F::*member) {
  return PublishedField(form, name, member, [&form] { return std::make_unique<C>(&form); });
}

template <class F, class... Args>
Method PublishedMethod(F& form, std::string_view name, void (F::*handler)(Args...)) {
  return {name, std::function<void(Args...)>(
                    [&form, handler](Args... args) { (form.*handler)(args...); })};
}

class TApplication : public TComponent {
 public:
  explicit TApplication(Toolkit& toolkit);
  ~TApplication() override;
  std::string_view ClassName() const override { return "TApplication"; }

  void Initialize() {}
  // Allocates the form, stores it in `ref`, builds it from its description and raises its
  // OnCreate; the first form becomes the main form. On failure `ref` is cleared and the
  // exception goes on.
  template <class F, class... A>
  void CreateForm(F*& ref, A&&... args) {
    auto form = std::make_unique<F>(this, std::forward<A>(args)...);
    ref = form.get();
    try {
      form->Load(F::Publish(*form));
      TakeForm(std::move(form));
    } catch (...) {
      ref = nullptr;
      throw;
    }
  }
  void Run();
  // Shows the exception being handled (call inside a catch block) in the standard error box:
  // a standard exception's message, an empty text for anything else.
  void HandleException();
  void ShowException(const std::string& message);

  Toolkit& Platform() const { return toolkit_; }
  TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }

  std::string Title;

 private:
  void TakeForm(std::unique_ptr<TForm> form);
  Toolkit& toolkit_;
  std::vector<std::unique_ptr<TForm>> forms_;
};

}  // namespace forms
