#include "forms/forms.h"

#include <algorithm>
#include <array>
#include <utility>

#include "forms/form_reader.h"

namespace forms {

namespace {

// Both bounds are inclusive. Callers that drop the result use the call only to check the value.
std::int64_t AsInteger(const Value& v, std::string_view name, std::int64_t lo, std::int64_t hi) {
  if (v.kind != Value::Kind::Integer) FormError(v.line, std::string(name) + " needs an integer");
  if (v.integer < lo || v.integer > hi)
    FormError(v.line, std::string(name) + " is out of range: " + std::to_string(v.integer));
  return v.integer;
}

int AsInt(const Value& v, std::string_view name) {
  return static_cast<int>(AsInteger(v, name, -32768, 32767));
}

// The reference points into the node tree, which lives only as long as Load runs, so callers copy
// the text.
const std::string& AsString(const Value& v, std::string_view name) {
  if (v.kind != Value::Kind::String) FormError(v.line, std::string(name) + " needs a string");
  return v.text;
}

// An identifier that must be one of `names`; gives its index.
template <std::size_t N>
std::size_t AsChoice(const Value& v, std::string_view name,
                     const std::array<std::string_view, N>& names) {
  if (v.kind != Value::Kind::Identifier) FormError(v.line, std::string(name) + " needs a name");
  auto it = std::find(names.begin(), names.end(), v.text);
  if (it == names.end()) FormError(v.line, "unknown value " + v.text + " of " + std::string(name));
  // Callers cast this index to an enum, so a table of names must keep the order of its enum. The
  // match is exact: "true" is not "True".
  return static_cast<std::size_t>(it - names.begin());
}

bool AsBool(const Value& v, std::string_view name) {
  return AsChoice(v, name, std::array<std::string_view, 2>{"False", "True"}) == 1;
}

// A set whose members must be among `names`; gives one flag per name.
template <std::size_t N>
std::array<bool, N> AsSet(const Value& v, std::string_view name,
                          const std::array<std::string_view, N>& names) {
  if (v.kind != Value::Kind::Set) FormError(v.line, std::string(name) + " needs a set");
  // An empty set leaves every flag false; a member named twice just sets its flag again.
  std::array<bool, N> flags{};
  for (const std::string& item : v.items) {
    auto it = std::find(names.begin(), names.end(), item);
    if (it == names.end()) FormError(v.line, "unknown member " + item + " of " + std::string(name));
    flags[static_cast<std::size_t>(it - names.begin())] = true;
  }
  return flags;
}

TColor AsColor(const Value& v, std::string_view name) {
  // In the order of TColor: clTeal, at index 6, becomes TColor::clTeal.
  static constexpr std::array<std::string_view, 7> kColors{
      "clBtnFace", "clBtnText", "clWindow", "clWindowText", "clBlack", "clWhite", "clTeal"};
  return static_cast<TColor>(AsChoice(v, name, kColors));
}

}  // namespace

// The end of the chain: each class tries its own names and passes the rest to its base. False
// means an unknown name, which Apply reports; a bad value of a known name throws instead.
bool TComponent::SetProperty(std::string_view, const Value&) {
  return false;
}
bool TComponent::BindEvent(std::string_view, const Method&) {
  return false;
}

// Positions may be negative, sizes may not. TabOrder cannot be given as -1, so a control stays out
// of the focus order only by leaving the property out.
bool TControl::SetProperty(std::string_view name, const Value& v) {
  if (name == "Left")
    Bounds.Left = AsInt(v, name);
  else if (name == "Top")
    Bounds.Top = AsInt(v, name);
  else if (name == "Width")
    Bounds.Width = static_cast<int>(AsInteger(v, name, 0, 32767));
  else if (name == "Height")
    Bounds.Height = static_cast<int>(AsInteger(v, name, 0, 32767));
  else if (name == "TabOrder")
    TabOrder = static_cast<int>(AsInteger(v, name, 0, 32767));
  else
    return TComponent::SetProperty(name, v);
  return true;
}

std::vector<std::string_view> TControl::Required() const {
  return {"Left", "Top", "Width", "Height"};
}

std::vector<std::string_view> TButton::Required() const {
  // The base's names come first, and Apply reports the first one missing in this order.
  std::vector<std::string_view> required = TControl::Required();
  required.insert(required.end(), {"Caption", "TabOrder", "OnClick"});
  return required;
}

std::vector<std::string_view> TStatusBar::Required() const {
  std::vector<std::string_view> required = TControl::Required();
  required.push_back("SimplePanel");
  return required;
}

std::vector<std::string_view> TForm::Required() const {
  return {"Caption", "ClientWidth", "ClientHeight", "OnCreate"};
}

bool TButton::SetProperty(std::string_view name, const Value& v) {
  if (name != "Caption") return TControl::SetProperty(name, v);
  Caption = AsString(v, name);
  return true;
}

bool TButton::BindEvent(std::string_view name, const Method& method) {
  if (name != "OnClick") return TControl::BindEvent(name, method);
  BindHandler(OnClick, method);
  return true;
}

bool TStatusBar::SetProperty(std::string_view name, const Value& v) {
  if (name == "SimplePanel") {
    SimplePanel = AsBool(v, name);
  } else if (name == "Panels") {
    // The reader accepts only the empty <>, so there is nothing to store.
    if (v.kind != Value::Kind::Collection) FormError(v.line, "Panels needs a collection");
  } else {
    return TControl::SetProperty(name, v);
  }
  return true;
}

TForm::~TForm() {
  // Later components may refer to earlier ones: destroy them in reverse creation order.
  while (!components_.empty()) components_.pop_back();
}

bool TForm::SetProperty(std::string_view name, const Value& v) {
  // The first two tables follow TBorderStyle and TPosition, as the index is cast to them. kIcons
  // and kStyles fix which flag f[0], f[1] and so on are below.
  static constexpr std::array<std::string_view, 4> kBorderStyles{"bsNone", "bsSingle", "bsSizeable",
                                                                 "bsDialog"};
  static constexpr std::array<std::string_view, 3> kPositions{"poDesigned", "poScreenCenter",
                                                              "poDesktopCenter"};
  static constexpr std::array<std::string_view, 3> kIcons{"biSystemMenu", "biMinimize",
                                                          "biMaximize"};
  static constexpr std::array<std::string_view, 4> kStyles{"fsBold", "fsItalic", "fsUnderline",
                                                           "fsStrikeOut"};
  static constexpr std::array<std::string_view, 3> kCharsets{"DEFAULT_CHARSET", "ANSI_CHARSET",
                                                             "RUSSIAN_CHARSET"};
  if (name == "Caption") {
    Caption = AsString(v, name);
  } else if (name == "ClientWidth") {
    ClientWidth = static_cast<int>(AsInteger(v, name, 1, 32767));
  } else if (name == "ClientHeight") {
    ClientHeight = static_cast<int>(AsInteger(v, name, 1, 32767));
  } else if (name == "Left" || name == "Top") {
    AsInt(v, name);  // the designer's position; Position decides where the window opens
  } else if (name == "BorderStyle") {
    BorderStyle = static_cast<TBorderStyle>(AsChoice(v, name, kBorderStyles));
  } else if (name == "BorderIcons") {
    auto f = AsSet(v, name, kIcons);
    BorderIcons = {f[0], f[1], f[2]};
  } else if (name == "Position") {
    Position = static_cast<TPosition>(AsChoice(v, name, kPositions));
  } else if (name == "Color") {
    Color = AsColor(v, name);
  } else if (name == "Font.Charset") {
    AsChoice(v, name, kCharsets);  // texts are Unicode throughout; the charset selects nothing
  } else if (name == "Font.Color") {
    Font.Color = AsColor(v, name);
  } else if (name == "Font.Height") {
    Font.Height = static_cast<int>(AsInteger(v, name, -1000, 1000));
  } else if (name == "Font.Name") {
    Font.Name = AsString(v, name);
  } else if (name == "Font.Style") {
    auto f = AsSet(v, name, kStyles);
    Font.Bold = f[0], Font.Italic = f[1], Font.Underline = f[2], Font.StrikeOut = f[3];
  } else if (name == "PixelsPerInch") {
    PixelsPerInch = static_cast<int>(AsInteger(v, name, 1, 10000));
  } else if (name == "TextHeight") {
    TextHeight = static_cast<int>(AsInteger(v, name, 0, 1000));
  } else if (name == "OldCreateOrder") {
    AsBool(v, name);  // OnCreate is raised once the whole form is built, either way
  } else if (name == "Icon") {
    IconName = AsString(v, name);
    // Load sets resource_ before it applies properties. Icon only views the bytes, so they must
    // outlive the form.
    Icon = resource_ ? resource_(IconName) : std::span<const unsigned char>{};
    if (Icon.empty()) FormError(v.line, "no icon resource named " + IconName);
  } else {
    return TComponent::SetProperty(name, v);
  }
  return true;
}

bool TForm::BindEvent(std::string_view name, const Method& method) {
  if (name != "OnCreate") return TComponent::BindEvent(name, method);
  BindHandler(OnCreate, method);
  return true;
}

namespace {

// Names that begin with On are events and go to BindEvent, all others to SetProperty; a plain
// property with such a prefix would never reach its setter. Entries apply in text order, so the
// later of two with the same name wins.
void Apply(TComponent& component, const ObjectNode& node, const Published& published) {
  for (const PropertyNode& p : node.properties) {
    bool known;
    if (p.name.starts_with("On")) {
      if (p.value.kind != Value::Kind::Identifier)
        FormError(p.value.line, p.name + " needs a handler name");
      auto m = std::find_if(published.methods.begin(), published.methods.end(),
                            [&](const Method& x) { return x.name == p.value.text; });
      if (m == published.methods.end()) FormError(p.value.line, "unknown handler " + p.value.text);
      try {
        known = component.BindEvent(p.name, *m);
      } catch (const EFormError&) {
        // Replaces the binding's own error with one that names the handler, the event and the
        // line.
        FormError(p.value.line, "handler " + p.value.text + " does not fit " + p.name);
      }
    } else {
      known = component.SetProperty(p.name, p.value);
    }
    if (!known)
      FormError(p.value.line,
                "unknown property " + p.name + " of " + std::string(component.ClassName()));
  }
  // Looks at the node and not at the component, where a Left of 0 that was given looks the same as
  // the default.
  for (std::string_view required : component.Required())
    if (std::none_of(node.properties.begin(), node.properties.end(),
                     [&](const PropertyNode& p) { return p.name == required; }))
      FormError(node.line, node.name + " (" + node.className + ") has no " + std::string(required));
}

}  // namespace

// Throws at the first mismatch, possibly with some components already made; those belong to the
// form and go with it. The order matters: the root is checked before anything is stored, and
// OnCreate comes last.
void TForm::Load(const Published& published) {
  ObjectNode root = ReadFormDescription(published.description);
  if (root.className != published.className)
    FormError(root.line, "unknown class " + root.className + " for the form " +
                             std::string(published.className));
  if (root.name != published.name)
    FormError(root.line, "the form is " + std::string(published.name) + ", not " + root.name);
  // Set before Apply, whose error message asks for ClassName().
  class_name_ = root.className;
  Name = root.name;
  resource_ = published.resource;
  Apply(*this, root, published);

  std::vector<std::string_view> created;
  for (const ObjectNode& child : root.children) {
    auto f = std::find_if(published.fields.begin(), published.fields.end(),
                          [&](const Field& x) { return x.name == child.name; });
    if (f == published.fields.end()) FormError(child.line, "unknown component " + child.name);
    if (f->className != child.className)
      FormError(child.line, "unknown class " + child.className + " for " + child.name +
                                " (it is a " + std::string(f->className) + ")");
    // Must come before create(), which would make a second component and point the form's field at
    // it.
    if (std::find(created.begin(), created.end(), f->name) != created.end())
      FormError(child.line, "component " + child.name + " is described twice");
    if (!child.children.empty())
      FormError(child.children.front().line, "a " + child.className + " holds no components");
    // A field made by PublishedField stores the pointer in the form's member and gives ownership
    // to the form. The reference stays good as the form's list grows, since the list holds
    // pointers.
    TComponent& component = f->create();
    component.Name = child.name;
    created.push_back(f->name);
    Apply(component, child, published);
  }
  // With this check passed, every published component exists by the time the OnCreate handler
  // runs.
  for (const Field& f : published.fields)
    if (std::find(created.begin(), created.end(), f.name) == created.end())
      FormError(root.line, "component " + std::string(f.name) + " is missing");

  OnCreate(this);
}

std::vector<TControl*> TForm::TabOrderList() const {
  std::vector<TControl*> list;
  for (const auto& c : components_)
    if (auto* control = dynamic_cast<TControl*>(c.get()); control && control->TabOrder >= 0)
      list.push_back(control);
  // Stable, so equal orders keep creation order: A, B, C and D with orders 2, 0, -1 and 0 give B,
  // D, A.
  std::stable_sort(list.begin(), list.end(),
                   [](TControl* a, TControl* b) { return a->TabOrder < b->TabOrder; });
  return list;
}

TApplication& TForm::Application() const {
  return *static_cast<TApplication*>(Owner());  // forms are made only by TApplication::CreateForm
}

void TForm::Close() {
  Application().Platform().Close(*this);
}

TApplication::TApplication(Toolkit& toolkit) : TComponent(nullptr), toolkit_(toolkit) {
  toolkit_.SetExceptionHandler([this] { HandleException(); });
}

// Forms go from last to first while errors can still be shown. The handler captures this object,
// so it must be removed before the object is gone.
TApplication::~TApplication() {
  while (!forms_.empty()) forms_.pop_back();
  toolkit_.SetExceptionHandler({});
}

void TApplication::TakeForm(std::unique_ptr<TForm> form) {
  // Before the form joins the list: if this throws, the form is destroyed and CreateForm clears
  // the reference. OnCreate has already run by now, so MainForm() is still null during the first
  // form's OnCreate.
  toolkit_.Realize(*form);
  forms_.push_back(std::move(form));
}

void TApplication::Run() {
  // Without a form, Run returns at once.
  if (TForm* main = MainForm()) toolkit_.Run(*main);
}

void TApplication::HandleException() {
  try {
    // Needs an exception being handled; with none, a bare throw terminates the program.
    throw;
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException("");
  }
}

void TApplication::ShowException(const std::string& message) {
  // The owner is null while there is no main form, as when the first form fails to load.
  toolkit_.ShowError(MainForm(), Title, message);
}

}  // namespace forms
