// The class-library layer: the application object, the form, its buttons and status bar, the
// message loop and the way to open an address, as the window class sees them.
//
// This header is platform-neutral (standard C++ only). A window is built from a declarative form
// description (see form_reader.h); a backend implements Toolkit and gives the components their
// native peers: qt/ for Linux, win32/ for Windows, headless/ for tests. Nothing here depends on
// other project folders.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace forms {

class TObject {
 public:
  virtual ~TObject() = default;
};

// An event property: calls its bound handler, or does nothing when none is bound.
template <class... Args>
class TEvent {
 public:
  using Handler = std::function<void(Args...)>;
  void Bind(Handler handler) { handler_ = std::move(handler); }
  explicit operator bool() const { return static_cast<bool>(handler_); }
  void operator()(Args... args) const {
    if (handler_) handler_(args...);
  }

 private:
  Handler handler_;
};

using TNotifyEvent = TEvent<TObject*>;

// A malformed or inconsistent form description, or a failure while building the window from it.
class EFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One property value of a form description.
struct Value {
  enum class Kind { Integer, String, Identifier, Set, Collection };
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  std::string text;                // a string (UTF-8) or an identifier
  std::vector<std::string> items;  // the members of a set
  int line = 0;
};

// A published handler of a form class, as the description binds it by name.
struct Method {
  std::string_view name;
  std::any handler;  // std::function<void(Args...)> of the handler's own signature
};

// Binds an event to a published handler; EFormError when the handler's type does not fit.
template <class... Args>
void BindHandler(TEvent<Args...>& event, const Method& method) {
  auto* handler = std::any_cast<typename TEvent<Args...>::Handler>(&method.handler);
  if (!handler) throw EFormError("handler " + std::string(method.name) + " has the wrong type");
  event.Bind(*handler);
}

class TComponent;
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

// The native side of a component, made by the toolkit; told when the component's text changes.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;  // a peer holds native handles: never copied
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer() = default;
  virtual void Changed() = 0;
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner) : owner_(owner) {}
  TComponent* Owner() const { return owner_; }
  virtual std::string_view ClassName() const = 0;

  // One property of the description; false when the class has no property of that name.
  // A value of the wrong kind or out of range throws EFormError.
  virtual bool SetProperty(std::string_view name, const Value& value);
  // One event binding of the description; false when the class has no event of that name.
  virtual bool BindEvent(std::string_view name, const Method& method);
  // The properties and events a description must give a component of this class: without them
  // it would silently take a default that leaves it unusable (no size, no caption, no handler).
  virtual std::vector<std::string_view> Required() const { return {}; }

  void AttachPeer(std::unique_ptr<Peer> peer) { peer_ = std::move(peer); }

  std::string Name;

 protected:
  void NotifyPeer() const {
    if (peer_) peer_->Changed();
  }

 private:
  TComponent* owner_;
  std::unique_ptr<Peer> peer_;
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

class Watch {  // a subscription of the event loop; ends when destroyed, never copied
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  virtual ~Watch() = default;
};

// A call that runs on a thread of its own while a loop waits for it (see EventLoop::Await). The
// worker and the loop share it; the worker may outlive the loop's wait.
class Aside {
 public:
  // Starts `work` on a detached thread. `wake` is called on that thread once `work` has ended,
  // unless Forget came first; it must be quick and must not throw.
  static std::shared_ptr<Aside> Start(std::function<void()> work, std::function<void()> wake);
  bool Done() const;
  // No `wake` once this has returned; `work` goes on to its end by itself.
  void Forget();

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::function<void()> wake_;
};

// The message loop as the layers above it use it. Every message, click and notice it delivers
// goes through Deliver, so an exception leaving a handler is shown and the loop goes on.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual void Post(std::function<void()> message) = 0;
  // Delivers the message once what is queued now has been handled and the windows have painted
  // what it changed: for work that must not delay what the user sees. A loop that paints
  // nothing of its own delivers it as Post does.
  virtual void PostIdle(std::function<void()> message) { Post(std::move(message)); }
  virtual std::unique_ptr<Watch> WatchReadable(int fd, std::function<void()> ready) = 0;
  virtual std::unique_ptr<Watch> Repeat(std::chrono::milliseconds period,
                                        std::function<void()> tick) = 0;

  // Whether the program has been told to end (its window closed, an interrupt): a wait for a
  // module's lock gives up, and a command stops after the transfer in flight.
  virtual bool Stopping() const { return false; }

  // Runs `work`, a call that may block for long (a transfer to a module that does not answer),
  // without freezing the program. A backend with windows runs it on a thread of its own and
  // meanwhile keeps painting, moving and closing the window; every message, click and notice
  // that comes meanwhile is held and delivered, in order, once the delivery under way has ended,
  // so no handler ever runs in the middle of another. Other backends run `work` here. False when
  // the program was told to end before `work` ended: `work` is then left to end by itself on its
  // thread, so it must own whatever it touches, and must not throw.
  virtual bool Await(std::function<void()> work) {
    work();
    return true;
  }

  void Deliver(const std::function<void()>& message) const;
  void SetExceptionHandler(std::function<void()> handler) { on_exception_ = std::move(handler); }

 protected:
  // While one lives, what the loop delivers is held for later (a backend's Await makes one).
  class Holding {
   public:
    explicit Holding(const EventLoop& loop) : loop_(loop) { ++loop_.holding_; }
    ~Holding() { --loop_.holding_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    const EventLoop& loop_;
  };

 private:
  void Run(const std::function<void()>& message) const;

  std::function<void()> on_exception_;  // called inside the catch block
  mutable int holding_ = 0;
  mutable int delivering_ = 0;
  mutable std::deque<std::function<void()>> held_;
};

// A platform's windows and loop.
class Toolkit : public EventLoop {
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
