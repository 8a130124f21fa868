// Commands that want an answer, and the answers: what a message asks of a module and where its one
// answer goes (an MQTT 5 Response Topic with its Correlation Data, or the `transaction` of a JSON
// request on P/ID/request, answered on P/ID/response), and the answer object in the one
// vocabulary of outcomes. The bridge reads requests and writes answers with it; ql502ctl's broker
// side writes requests and reads answers with it. Depends on device/status.h and topics.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device/status.h"
#include "mqtt/options.h"
#include "mqtt/topics.h"

namespace mqtt {

// The MQTT 5 properties of a received message that ask for an answer.
struct V5Reply {
  std::string topic;        // Response Topic
  std::string correlation;  // Correlation Data: bytes, echoed as given
};

// Where one answer goes.
struct ReplyTo {
  std::string topic;
  std::optional<std::string> correlation;  // MQTT 5: sent back as Correlation Data
  std::optional<std::string> transaction;  // JSON requests: the JSON value, echoed as given
  bool operator==(const ReplyTo&) const = default;
};

// A command for a module, with the answer it wants if any.
struct Request {
  std::uint32_t id = 0;
  Command command;
  std::optional<ReplyTo> reply;
};

// A message that names a module of ours but asks nothing it can have: refused with `why`. Where
// it said where to answer, the answer says why (the outcome `usage`).
struct Refusal {
  std::uint32_t id = 0;
  std::optional<ReplyTo> reply;
  std::string why;
};

// A message on no command topic of ours.
struct Foreign {};

using Received = std::variant<Request, Refusal, Foreign>;

// The largest JSON request taken.
inline constexpr std::size_t kLargestRequest = 4096;

// What a message on `topic` asks. `v5` holds its Response Topic and Correlation Data where it
// carried a Response Topic. On P/ID/set, /pulse and /get the payload is the command's own (ON,
// seconds, nothing); on P/ID/request it is a JSON object such as
// {"command":"pulse 2.5","transaction":"t1"}, its command written as Command::Text() writes it.
Received ParseRequest(const Options& o, std::string_view topic, std::string_view payload,
                      const V5Reply* v5);

// The JSON request for a command, as P/ID/request takes it.
std::string RequestPayload(const Command& command, std::string_view transaction);

// What came of a request.
struct Answer {
  std::uint32_t id = 0;
  std::string command;  // "set ON", "pulse 2", "get"; what was asked even when refused
  status::Outcome outcome = status::Outcome::Done;
  std::string cause;                  // empty for success
  std::optional<std::string> status;  // the window's status text; none where no exchange ran
  std::optional<bool> on;             // the state the module confirmed, if it did
  std::string path;                   // the module's node on its machine, where known
  std::string bridge;                 // the client ID of the bridge that answered
  bool operator==(const Answer&) const = default;
};

// The answer object, with the transaction of `to` where it has one:
// {"transaction":T,"id":N,"command":C,"outcome":NAME,"exit":CODE,"cause":null|S,
//  "status":null|S,"state":null|"ON"|"OFF","path":P,"bridge":B}
std::string AnswerPayload(const Answer& answer, const ReplyTo& to);

// An answer read back, with its transaction's JSON text if it had one; nullopt for a payload that
// is no answer (`why` says how).
struct ReadAnswer {
  Answer answer;
  std::optional<std::string> transaction;
};
std::optional<ReadAnswer> ParseAnswer(std::string_view payload, std::string& why);

// Who serves a module, retained on P/ID/bridge beside its availability: the bridge's client ID
// and the module's node on that machine, {"bridge":B,"path":P}.
struct Served {
  std::string bridge, path;
  bool operator==(const Served&) const = default;
};
std::string ServedPayload(const Served& served);
std::optional<Served> ParseServed(std::string_view payload);

// A JSON object of scalar members (strings, numbers, true, false, null), as the requests and
// answers are: each member's value as its JSON text, strings decoded. nullopt for anything else
// (nested values, a key twice, text after the object), with `why`.
struct JsonValue {
  enum class Type { String, Number, Bool, Null } type = Type::Null;
  std::string text;  // the decoded string; the literal for the others
  std::string json;  // the value exactly as it was written
};
std::optional<std::map<std::string, JsonValue>> ParseFlatObject(std::string_view text,
                                                                std::string& why);

}  // namespace mqtt
