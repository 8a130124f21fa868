/*
 * Parses a textual form description into a tree of objects with their properties.
 * ReadFormDescription takes one statement per line: an object header, a property or an end.
 * Objects still open wait on a stack, properties go to the innermost one, and a finished object
 * moves into its parent's children. ReadValue picks the kind of a value from its first character.
 * The first error throws EFormError with its line number, so no partial tree is returned.
 */
#include "forms/form_reader.h"

#include "os/utf8.h"

namespace forms {

// Always throws. The callers rely on that: they go on to use positions and characters that are
// valid only if the check before passed.
void FormError(int line, const std::string& what) {
  throw EFormError("form description, line " + std::to_string(line) + ": " + what);
}

namespace {

// ASCII only, whatever the locale: a description's names are ASCII, and a byte of UTF-8 text is
// never part of one.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The '\r' is stripped only at the back, so lines ending in CRLF read like those ending in LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads an identifier (dots allowed when `dotted`) from the front of `s`; empty when there is
// none. It points into the description's text.
std::string_view TakeIdent(std::string_view& s, bool dotted) {
  if (s.empty() || !IsIdentStart(s.front())) return {};
  std::size_t n = 1;
  // A dot is taken only when an identifier start follows it: Font.Color is one word, but a
  // trailing dot stays in `s` for the caller to reject.
  while (n < s.size() && (IsIdentChar(s[n]) ||
                          (dotted && s[n] == '.' && n + 1 < s.size() && IsIdentStart(s[n + 1]))))
    ++n;
  std::string_view ident = s.substr(0, n);
  s.remove_prefix(n);
  return ident;
}

// 'quoted' parts with '' for a quote, and #NNN character codes, directly after one another.
std::string ReadString(std::string_view s, int line) {
  std::string out;
  while (!s.empty()) {
    if (s.front() == '\'') {
      s.remove_prefix(1);
      for (;;) {  // each run up to the next quote at once
        std::size_t quote = s.find('\'');
        if (quote == std::string_view::npos) FormError(line, "unterminated string");
        out.append(s.substr(0, quote));
        s.remove_prefix(quote + 1);
        // A quote directly after the closing one stands for a literal quote and the part goes on:
        // 'It''s'#33 gives It's!.
        if (s.empty() || s.front() != '\'') break;
        out += '\'';
        s.remove_prefix(1);
      }
    } else if (s.front() == '#') {
      s.remove_prefix(1);
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      // Eight digits at most keep cp within 32 bits. A ninth digit is left in `s` and fails as a
      // malformed string on the next round.
      while (!s.empty() && IsDigit(s.front()) && digits < 8) {
        cp = cp * 10 + static_cast<std::uint32_t>(s.front() - '0');
        s.remove_prefix(1);
        ++digits;
      }
      // Surrogates and values above 0x10FFFF are no characters and have no valid UTF-8 form.
      if (digits == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        FormError(line, "malformed character code in string");
      os::AppendUtf8(out, cp);
    } else {
      FormError(line, "malformed string");
    }
  }
  return out;
}

Value ReadValue(std::string_view s, int line) {
  Value v;
  v.line = line;
  if (s.empty()) FormError(line, "missing value");
  char c = s.front();
  if (c == '\'' || c == '#') {
    v.kind = Value::Kind::String;
    v.text = ReadString(s, line);
  } else if (c == '-' || IsDigit(c)) {
    v.kind = Value::Kind::Integer;
    std::size_t i = c == '-' ? 1 : 0;
    // Refuses a lone minus and more than nine digits, so the sum below cannot overflow; leading
    // zeros count towards the nine.
    if (i == s.size() || s.size() - i > 9) FormError(line, "malformed integer");
    for (std::size_t k = i; k < s.size(); ++k) {
      if (!IsDigit(s[k])) FormError(line, "malformed integer");
      v.integer = v.integer * 10 + (s[k] - '0');
    }
    if (c == '-') v.integer = -v.integer;
  } else if (c == '[') {
    v.kind = Value::Kind::Set;
    // A lone "[" fails here too, since its last character is itself; past this check `s` has at
    // least two characters and size() - 2 cannot wrap. "[]" gives an empty set.
    if (s.back() != ']') FormError(line, "malformed set");
    std::string_view body = Trim(s.substr(1, s.size() - 2));
    while (!body.empty()) {
      std::string_view item = TakeIdent(body, false);
      if (item.empty()) FormError(line, "malformed set");
      v.items.emplace_back(item);
      body = Trim(body);
      if (body.empty()) break;
      if (body.front() != ',') FormError(line, "malformed set");
      body = Trim(body.substr(1));
      // A comma must be followed by another member, so "[a,]" is refused.
      if (body.empty()) FormError(line, "malformed set");
    }
  } else if (c == '<') {
    if (Trim(s.substr(1)) != ">") FormError(line, "only an empty collection <> is supported");
    v.kind = Value::Kind::Collection;
  } else {
    v.kind = Value::Kind::Identifier;
    std::string_view ident = TakeIdent(s, false);
    // Dots are not taken here, so a value such as a.b leaves ".b" over and is refused.
    if (ident.empty() || !s.empty()) FormError(line, "malformed value");
    v.text = ident;
  }
  return v;
}

}  // namespace

ObjectNode ReadFormDescription(std::string_view text) {
  // The objects whose "end" has not come yet, the outermost first; it ends as the root alone.
  std::vector<ObjectNode> open;
  bool ended = false;
  int line = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++line;
    std::string_view s = Trim(raw);
    if (s.empty()) continue;
    if (ended) FormError(line, "text after the end of the form");

    std::string_view rest = s;
    std::string_view word = TakeIdent(rest, true);
    if (word.empty()) FormError(line, "expected a property, 'object' or 'end'");
    rest = Trim(rest);
    if (word == "object") {
      std::string_view name = TakeIdent(rest, false);
      rest = Trim(rest);
      if (name.empty() || rest.empty() || rest.front() != ':')
        FormError(line, "malformed object header");
      rest = Trim(rest.substr(1));
      std::string_view cls = TakeIdent(rest, false);
      if (cls.empty() || !rest.empty()) FormError(line, "malformed object header");
      ObjectNode& node = open.emplace_back();
      node.line = line;
      node.name = name;
      node.className = cls;
    } else if (word == "end" && rest.empty()) {
      if (open.empty()) FormError(line, "'end' without 'object'");
      // The root stays on the stack to be returned at the end; from here on only blank lines are
      // accepted.
      if (open.size() == 1) {
        ended = true;
        continue;
      }
      // Moved out before the pop, after which open.back() is the parent. Siblings keep the order
      // of the description.
      ObjectNode done = std::move(open.back());
      open.pop_back();
      open.back().children.push_back(std::move(done));
    } else {
      // "end" followed by anything also lands here, so "end = 1" is read as a property named end.
      if (open.empty()) FormError(line, "property outside an object");
      if (rest.empty() || rest.front() != '=')
        FormError(line, "expected '=' after " + std::string(word));
      PropertyNode& property = open.back().properties.emplace_back();
      property.name = word;
      property.value = ReadValue(Trim(rest.substr(1)), line);
    }
  }
  // Names the innermost object still open. With none open, the text was empty or blank.
  if (!ended && !open.empty()) FormError(line, "missing 'end' of object " + open.back().name);
  if (!ended) FormError(line, "no object in the form description");
  return std::move(open.front());
}

}  // namespace forms
