// A small form class of its own, to try the form reader and the handler guard on descriptions
// other than the utility's.
#pragma once

#include <stdexcept>
#include <string>

#include "forms/forms.h"

class TProbe : public forms::TForm {
 public:
  // Both pointers stay null until the form reader fills them through the fields listed in Publish.
  forms::TButton* Go = nullptr;
  forms::TStatusBar* Bar = nullptr;

  void Create(forms::TObject*) { ++created; }
  void Boom(forms::TObject*) { throw std::runtime_error("Деление на ноль"); }
  // An int is no std::exception, so a guard that catches only that type would let this one
  // through.
  void Odd(forms::TObject*) { throw 42; }
  // Takes an int where the other handlers take a forms::TObject pointer, so its signature differs
  // from theirs.
  void Plug(int) {}

  explicit TProbe(forms::TComponent* Owner, std::string Description)
      : TForm(Owner), description(std::move(Description)) {}

  // The names given here are what a description refers to: in kProbeForm a click on Go leads to
  // Boom, which throws.
  static forms::Published Publish(TProbe& f) {
    return {"Probe",
            "TProbe",
            f.description,
            {forms::PublishedField(f, "Go", &TProbe::Go),
             forms::PublishedField(f, "Bar", &TProbe::Bar)},
            {forms::PublishedMethod(f, "Create", &TProbe::Create),
             forms::PublishedMethod(f, "Boom", &TProbe::Boom),
             forms::PublishedMethod(f, "Odd", &TProbe::Odd),
             forms::PublishedMethod(f, "Plug", &TProbe::Plug)},
            {}};
  }

  int created = 0;
  std::string description;
};

// In the caption a doubled quote stands for one quote, and #1046 appends the character with that
// code.
inline const char kProbeForm[] = R"(object Probe: TProbe
  Caption = 'It''s a probe'#1046
  ClientWidth = 100
  ClientHeight = 50
  BorderStyle = bsSingle
  BorderIcons = [biSystemMenu]
  OnCreate = Create
  object Go: TButton
    Left = 1
    Top = 2
    Width = 30
    Height = 20
    Caption = 'Go'
    TabOrder = 0
    OnClick = Boom
  end
  object Bar: TStatusBar
    Panels = <>
    SimplePanel = True
    Left = 0
    Top = 30
    Width = 100
    Height = 20
  end
end
)";
