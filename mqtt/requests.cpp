/*
 * Reads the messages that ask something of a module, and writes and reads back the JSON that
 * answers them. ParseRequest goes by the topic: a plain command topic has its payload parsed as it
 * stands, the request topic goes through FromJson, and either way one Request or Refusal comes
 * out. JSON is read in one place, Reader, which hands back a map of scalar members; the writers
 * join their text by hand and quote free strings with JsonString. A transaction is kept as JSON
 * text, quotes included, from reading to echo, so nothing may quote it a second time.
 */
#include "mqtt/requests.h"

#include <algorithm>
#include <cstdint>

#include "device/numbers.h"
#include "os/utf8.h"

namespace mqtt {

namespace {

// A transaction is the client's to choose, within reason: it is echoed in every answer.
constexpr std::size_t kLongestTransaction = 256;

// Works forward over the text with one cursor, i_, which each step leaves just past what it took;
// on failure it stays where reading stopped, and Fail reports that place. Nothing resets i_ or
// error_, so a Reader serves for one text only, and as it holds a view, the text must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  std::optional<std::map<std::string, JsonValue>> Object(std::string& why) {
    std::map<std::string, JsonValue> members;
    Space();
    if (!Eat('{')) return Fail(why, "not a JSON object");
    Space();
    if (!Eat('}')) {
      for (;;) {
        Space();
        std::string key;
        if (Peek() != '"' || !String(key)) return Fail(why, error_.empty() ? "a key" : error_);
        Space();
        if (!Eat(':')) return Fail(why, "':' after a key");
        Space();
        std::optional<JsonValue> value = Value();
        if (!value) return Fail(why, error_.empty() ? "a value of \"" + key + "\"" : error_);
        if (!members.emplace(key, *value).second) return Fail(why, "\"" + key + "\" given twice");
        Space();
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return Fail(why, "',' or '}'");
      }
    }
    Space();
    if (i_ != t_.size()) return Fail(why, "text after the object");
    return members;
  }

 private:
  std::nullopt_t Fail(std::string& why, const std::string& what) {
    why = "not a JSON object of plain values: " + what + " wanted at byte " + std::to_string(i_);
    return std::nullopt;
  }
  char Peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || i_ >= t_.size()) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool Literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Takes one scalar and keeps it as text: a number is checked for form but not converted, so
  // 12345678901234567890 loses no digit. The slice for json runs from start to the cursor, which
  // is why each branch must stop just past its value.
  std::optional<JsonValue> Value() {
    std::size_t start = i_;
    JsonValue v;
    char c = Peek();
    if (c == '"') {
      v.type = JsonValue::Type::String;
      if (!String(v.text)) return std::nullopt;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.type = JsonValue::Type::Number;
      if (!Number()) return std::nullopt;
      v.text = std::string(t_.substr(start, i_ - start));
    } else if (Literal("true") || Literal("false")) {
      v.type = JsonValue::Type::Bool;
      v.text = std::string(t_.substr(start, i_ - start));
    } else if (Literal("null")) {
      v.type = JsonValue::Type::Null;
      v.text = "null";
    } else {
      if (c == '{' || c == '[') error_ = "a string, number, true, false or null (no nesting)";
      return std::nullopt;
    }
    v.json = std::string(t_.substr(start, i_ - start));
    return v;
  }

  bool Digits() {
    std::size_t start = i_;
    while (Peek() >= '0' && Peek() <= '9') ++i_;
    return i_ > start;
  }
  // Follows the JSON grammar: -0.5e+3 passes, while 01 and 1. do not. A leading zero may not be
  // followed by another digit, and a point or an exponent needs at least one digit after it.
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      if (Peek() >= '0' && Peek() <= '9') return false;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  // The length is checked once for all four digits. Each digit shifts the value by four bits: 00e9
  // goes 0, 0, 14, then 14 * 16 + 9 = 233, which is 0xE9.
  std::optional<std::uint32_t> Hex4() {
    if (i_ + 4 > t_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }
  // Appends to out, so the caller passes an empty string, and leaves the cursor past the closing
  // quote. Bytes from 0x80 up are copied one at a time and judged together at the end.
  bool String(std::string& out) {
    Eat('"');
    std::size_t raw_start = i_;
    for (;;) {
      if (i_ >= t_.size()) {
        error_ = "the end of a string";
        return false;
      }
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20) {
        error_ = "no control character in a string";
        return false;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      char e = Peek();
      // A backslash at the very end makes e '\0' and moves the cursor one past the end; the
      // default case then fails at once, before anything slices the text from there.
      ++i_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<std::uint32_t> cp = Hex4();
          if (cp && *cp >= 0xD800 && *cp < 0xDC00) {  // a pair's high half: its low half follows
            std::optional<std::uint32_t> low = Literal("\\u") ? Hex4() : std::nullopt;
            cp = low && *low >= 0xDC00 && *low < 0xE000
                     ? std::optional(0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00))
                     : std::nullopt;
          } else if (cp && *cp >= 0xDC00 && *cp < 0xE000) {
            cp.reset();
          }
          if (!cp) {
            error_ = "a \\u escape of a whole character";
            return false;
          }
          os::AppendUtf8(out, *cp);
          break;
        }
        default:
          error_ = "a known escape";
          return false;
      }
    }
    ++i_;
    // What was written raw must be UTF-8, as the answer that echoes it will be: the writer
    // replaces each byte that is not.
    std::string_view raw = t_.substr(raw_start, i_ - 1 - raw_start);
    // Counts are compared because the text may rightly hold U+FFFD itself: with one of those and
    // one stray 0xFF byte the raw text counts 1 and the rewritten text 2, so it is refused.
    if (Replacements(JsonString(raw)) != Replacements(raw)) {
      error_ = "UTF-8 text in a string";
      return false;
    }
    return true;
  }

  static std::size_t Replacements(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(kReplacement); at != text.npos;
         at = text.find(kReplacement, at + 1))
      ++n;
    return n;
  }
  // Must stay the same bytes that JsonString puts in for a bad byte, or the count in String would
  // miss them.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  std::string_view t_;
  std::size_t i_ = 0;
  std::string error_;
};

// "set ON", "set OFF", "pulse SECONDS", "get": a command as Command::Text() writes it.
std::optional<Command> CommandOfText(std::string_view text) {
  if (text == "get") return ParseCommand(Command::Kind::Get, "");
  if (text.starts_with("set ")) return ParseCommand(Command::Kind::Set, text.substr(4));
  if (text.starts_with("pulse ")) return ParseCommand(Command::Kind::Pulse, text.substr(6));
  return std::nullopt;
}

// Its size, never its content: a log line must not carry what anyone may publish.
std::string Shown(std::string_view payload) {
  return "a payload of " + std::to_string(payload.size()) + " bytes";
}

// Settles where the answer goes before it checks the other members, so that a bad command can
// still be answered. An oversized payload or one that is not JSON fails earlier and has only the
// MQTT 5 reply, if there was one.
Received FromJson(const Options& o, std::uint32_t id, std::string_view payload,
                  std::optional<ReplyTo> reply) {
  // Captures reply by reference: each refusal carries whatever reply holds at that moment,
  // including a transaction added after this line.
  auto refuse = [&](std::string why) { return Refusal{id, reply, std::move(why)}; };
  if (payload.size() > kLargestRequest)
    return refuse("a request of " + std::to_string(payload.size()) + " bytes: at most " +
                  std::to_string(kLargestRequest) + " are taken");
  std::string why;
  std::optional<std::map<std::string, JsonValue>> members = ParseFlatObject(payload, why);
  if (!members) return refuse(why);
  if (auto t = members->find("transaction"); t != members->end()) {
    const JsonValue& v = t->second;
    if (v.type == JsonValue::Type::String && v.text.size() <= kLongestTransaction) {
      if (!reply) reply = ReplyTo{ModuleTopic(o, id, "response"), std::nullopt, std::nullopt};
      reply->transaction = JsonString(v.text);
    } else if (v.type == JsonValue::Type::Number && v.text.size() <= 32) {
      if (!reply) reply = ReplyTo{ModuleTopic(o, id, "response"), std::nullopt, std::nullopt};
      reply->transaction = v.text;
    } else {
      return refuse("the transaction is a string of at most " +
                    std::to_string(kLongestTransaction) + " bytes or a number");
    }
  }
  if (!reply) return refuse("a request carries a transaction (or an MQTT 5 response topic)");
  for (const auto& [key, value] : *members)
    if (key != "transaction" && key != "command")
      return refuse("a request has no members but command and transaction");
  auto c = members->find("command");
  if (c == members->end() || c->second.type != JsonValue::Type::String)
    return refuse(
        "a request names its command: \"set ON\", \"set OFF\", \"pulse SECONDS\" or "
        "\"get\"");
  std::optional<Command> command = CommandOfText(c->second.text);
  if (!command)
    return refuse(
        "the command is \"set ON\", \"set OFF\", \"pulse SECONDS\" (at most 86400) or "
        "\"get\"");
  return Request{id, *command, reply};
}

}  // namespace

std::optional<std::map<std::string, JsonValue>> ParseFlatObject(std::string_view text,
                                                                std::string& why) {
  return Reader(text).Object(why);
}

Received ParseRequest(const Options& o, std::string_view topic, std::string_view payload,
                      const V5Reply* v5) {
  std::optional<Addressed> to = CommandTopic(o, topic);
  if (!to) return Foreign{};
  std::optional<ReplyTo> reply;
  if (v5 && !v5->topic.empty()) reply = ReplyTo{v5->topic, v5->correlation, std::nullopt};
  if (to->request) return FromJson(o, to->id, payload, reply);
  std::optional<Command> command = ParseCommand(to->kind, payload);
  if (!command) {
    const char* takes = to->kind == Command::Kind::Set     ? "ON or OFF"
                        : to->kind == Command::Kind::Pulse ? "seconds, such as 5 or 0.5"
                                                           : "an empty payload";
    return Refusal{to->id, reply,
                   JsonString(topic) + " takes " + takes + ", not " + Shown(payload)};
  }
  return Request{to->id, *command, reply};
}

std::string RequestPayload(const Command& command, std::string_view transaction) {
  return "{\"command\":" + JsonString(command.Text()) +
         ",\"transaction\":" + JsonString(transaction) + "}";
}

std::string AnswerPayload(const Answer& a, const ReplyTo& to) {
  auto text = [](const std::optional<std::string>& s) {
    return s ? JsonString(*s) : std::string("null");
  };
  const status::OutcomeInfo& info = status::Info(a.outcome);
  std::string out = "{";
  // Already JSON text: a string is stored with its quotes and a number without, so JsonString here
  // would quote twice.
  if (to.transaction) out += "\"transaction\":" + *to.transaction + ",";
  out += "\"id\":" + std::to_string(a.id);
  // An empty command or cause becomes null, whereas an empty path or bridge stays ""; ParseAnswer
  // reads both forms back as empty.
  out += ",\"command\":" + (a.command.empty() ? std::string("null") : JsonString(a.command));
  out += ",\"outcome\":" + JsonString(info.name);
  out += ",\"exit\":" + std::to_string(info.exit);
  out += ",\"cause\":" + (a.cause.empty() ? std::string("null") : JsonString(a.cause));
  out += ",\"status\":" + text(a.status);
  out += ",\"state\":" + std::string(a.on ? (*a.on ? "\"ON\"" : "\"OFF\"") : "null");
  out += ",\"path\":" + JsonString(a.path);
  out += ",\"bridge\":" + JsonString(a.bridge);
  return out + "}";
}

std::string ServedPayload(const Served& served) {
  return "{\"bridge\":" + JsonString(served.bridge) + ",\"path\":" + JsonString(served.path) + "}";
}

// Only a non-empty bridge is required. A path that is missing or not a string leaves the path
// empty, and the reason for a failure is dropped.
std::optional<Served> ParseServed(std::string_view payload) {
  std::string why;
  std::optional<std::map<std::string, JsonValue>> members = ParseFlatObject(payload, why);
  if (!members) return std::nullopt;
  auto bridge = members->find("bridge");
  auto path = members->find("path");
  if (bridge == members->end() || bridge->second.type != JsonValue::Type::String ||
      bridge->second.text.empty())
    return std::nullopt;
  Served s{bridge->second.text, ""};
  if (path != members->end() && path->second.type == JsonValue::Type::String)
    s.path = path->second.text;
  return s;
}

std::optional<ReadAnswer> ParseAnswer(std::string_view payload, std::string& why) {
  std::optional<std::map<std::string, JsonValue>> members = ParseFlatObject(payload, why);
  if (!members) return std::nullopt;
  auto get = [&](const char* key) -> const JsonValue* {
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
  };
  auto is = [](const JsonValue* v, JsonValue::Type type) { return v && v->type == type; };
  using T = JsonValue::Type;
  ReadAnswer r;
  const JsonValue* id = get("id");
  std::optional<std::uint64_t> n =
      is(id, T::Number) ? numbers::Decimal(id->text, 0xFFFFFFFFu) : std::nullopt;
  if (!n) {
    why = "an answer without a module's ID";
    return std::nullopt;
  }
  r.answer.id = static_cast<std::uint32_t>(*n);
  const JsonValue* outcome = get("outcome");
  // The name alone picks the row; the exit member of the payload is not consulted.
  const auto& table = status::Outcomes();
  auto row = std::find_if(table.begin(), table.end(), [&](const status::OutcomeInfo& i) {
    return is(outcome, T::String) && i.name == outcome->text;
  });
  if (row == table.end()) {
    why = "an answer without an outcome of the table";
    return std::nullopt;
  }
  r.answer.outcome = row->outcome;
  // False only for a member of another type: a missing or null one leaves into as it was.
  auto string = [&](const char* key, std::string& into) {
    const JsonValue* v = get(key);
    if (is(v, T::String)) into = v->text;
    return !v || is(v, T::String) || is(v, T::Null);
  };
  std::string status;
  // Both null and "" leave status empty, so this flag is what tells an empty status text from
  // none.
  bool has_status = is(get("status"), T::String);
  std::string state;
  if (!string("command", r.answer.command) || !string("cause", r.answer.cause) ||
      !string("status", status) || !string("state", state) || !string("path", r.answer.path) ||
      !string("bridge", r.answer.bridge) || (!state.empty() && state != ON && state != OFF)) {
    why = "an answer with a member of the wrong kind";
    return std::nullopt;
  }
  if (has_status) r.answer.status = status;
  if (!state.empty()) r.answer.on = state == ON;
  // A string is put in the form RequestPayload writes, so a caller can compare it with JsonString
  // of what it sent. A type other than string or number leaves the transaction unset.
  if (const JsonValue* t = get("transaction")) {
    if (t->type == T::String)
      r.transaction = JsonString(t->text);
    else if (t->type == T::Number)
      r.transaction = t->text;
  }
  return r;
}

}  // namespace mqtt
