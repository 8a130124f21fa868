// Reads the text of a form description into a tree of objects and property values. The reading is
// strict: anything it does not understand is an EFormError naming the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "forms/forms.h"

namespace forms {

struct PropertyNode {
  std::string name;  // may be dotted: Font.Name
  Value value;
};

struct ObjectNode {
  std::string name, className;
  int line = 0;
  std::vector<PropertyNode> properties;
  std::vector<ObjectNode> children;
};

// The text holds exactly one top-level object:
//   object Name: TClass
//     Property = 12 | -3 | 'text'#1042'more' | Identifier | [a, b] | <>
//     object Child: TChildClass ... end
//   end
ObjectNode ReadFormDescription(std::string_view text);

[[noreturn]] void FormError(int line, const std::string& what);

}  // namespace forms
