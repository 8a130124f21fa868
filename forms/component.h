// The component model of the class-library layer: objects, components with their published
// properties and events, and the handlers a form description binds by name. Standard C++ only;
// depends on no other project folder.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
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

// Binds an event, or a callback of a layer below (hid/'s controller), to a published handler;
// EFormError when the handler's type does not fit.
template <class... Args>
void BindHandler(std::function<void(Args...)>& callback, const Method& method) {
  auto* handler = std::any_cast<std::function<void(Args...)>>(&method.handler);
  if (!handler) throw EFormError("handler " + std::string(method.name) + " has the wrong type");
  callback = *handler;
}
template <class... Args>
void BindHandler(TEvent<Args...>& event, const Method& method) {
  typename TEvent<Args...>::Handler handler;
  BindHandler(handler, method);
  event.Bind(std::move(handler));
}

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

}  // namespace forms
