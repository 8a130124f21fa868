// Requests that want an answer and the answers: what each message asks and where its answer goes,
// the answer object of every outcome read back as written, and the JSON reader's strictness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "device/status.h"
#include "mqtt/requests.h"

namespace {

using ::testing::HasSubstr;

// The prefix is "lab" and not the default "ql502", so that the rows can show one topic under both:
// "lab/7/set" is a command here, while "ql502/7/set" is foreign.
mqtt::Options Lab() {
  mqtt::Options o;
  o.prefix = "lab";
  o.client_id = "ql502-rig1";
  return o;
}

// What a message came to, in one line: "request 7 set ON -> TOPIC|CORRELATION|TRANSACTION",
// "refused 7 -> ...: WHY", "foreign".
std::string Shown(const mqtt::Received& r) {
  // An absent part shows as "-", which keeps a missing correlation or transaction apart from an
  // empty one. The transaction is JSON text, so a string appears with its quotes and a number such
  // as 42 without.
  auto reply = [](const std::optional<mqtt::ReplyTo>& to) {
    if (!to) return std::string(" (no answer)");
    return " -> " + to->topic + "|" + to->correlation.value_or("-") + "|" +
           to->transaction.value_or("-");
  };
  // Received is a variant, and get_if gives null for an alternative it does not hold. What is
  // neither a Request nor a Refusal therefore falls through to "foreign".
  if (const auto* q = std::get_if<mqtt::Request>(&r))
    return "request " + std::to_string(q->id) + " " + q->command.Text() + reply(q->reply);
  if (const auto* f = std::get_if<mqtt::Refusal>(&r))
    return "refused " + std::to_string(f->id) + reply(f->reply) + ": " + f->why;
  return "foreign";
}

TEST(MqttRequests, WhatEachMessageAsksAndWhereItsAnswerGoes) {
  // The length is given because the correlation starts with a NUL byte: built from the bare
  // literal, the string would be empty. Its three bytes are 00, 01 and 'k', so binary Correlation
  // Data must come through whole.
  const mqtt::V5Reply v5{"lab/client/s1/answer", std::string("\x00\x01k", 3)};
  // Correlation Data without a Response Topic leaves nowhere to send an answer. The command must
  // still be read, with its reply absent.
  const mqtt::V5Reply no_topic{"", "c"};
  struct Row {
    const char* name;
    const char* topic;
    std::string payload;
    const mqtt::V5Reply* v5;
    std::string shown;  // the start of Shown()
  };
  const std::string c = std::string("\x00\x01k", 3);
  const Row rows[] = {
      // Today's topics: no answer without a response topic, exactly one with it.
      {"set", "lab/7/set", "ON", nullptr, "request 7 set ON (no answer)"},
      {"set, MQTT 5", "lab/7/set", "OFF", &v5,
       "request 7 set OFF -> lab/client/s1/answer|" + c + "|-"},
      {"pulse, MQTT 5", "lab/7/pulse", "2.5", &v5, "request 7 pulse 2.5 -> lab/client/s1/answer|"},
      {"get, MQTT 5", "lab/7/get", "", &v5, "request 7 get -> lab/client/s1/answer|"},
      {"get without answer", "lab/7/get", "", nullptr, "request 7 get (no answer)"},
      {"empty response topic", "lab/7/set", "ON", &no_topic, "request 7 set ON (no answer)"},
      {"bad set, answered", "lab/7/set", "on", &v5, "refused 7 -> lab/client/s1/answer|"},
      {"bad set", "lab/7/set", "on", nullptr,
       "refused 7 (no answer): \"lab/7/set\" takes ON or OFF, not a payload of 2 bytes"},
      {"bad pulse", "lab/7/pulse", "0", &v5, "refused 7 -> lab/client/s1/answer|"},
      {"get with a payload", "lab/7/get", "ON", nullptr,
       "refused 7 (no answer): \"lab/7/get\" takes an empty payload"},
      // 3.1.1: a JSON request answered on P/ID/response, the transaction echoed.
      {"json set", "lab/7/request", R"({"command":"set ON","transaction":"t1"})", nullptr,
       "request 7 set ON -> lab/7/response|-|\"t1\""},
      {"json pulse, number", "lab/7/request",
       R"( { "transaction" : 42 , "command" : "pulse 0.5" } )", nullptr,
       "request 7 pulse 0.5 -> lab/7/response|-|42"},
      {"json get, escapes", "lab/7/request",
       R"({"command":"get","transaction":"a\"\u00e9\ud83d\ude00"})", nullptr,
       "request 7 get -> lab/7/response|-|\"a\\\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"json over MQTT 5", "lab/7/request", R"({"command":"get","transaction":"t"})", &v5,
       "request 7 get -> lab/client/s1/answer|"},
      {"json without transaction, MQTT 5", "lab/7/request", R"({"command":"get"})", &v5,
       "request 7 get -> lab/client/s1/answer|"},
      {"json without transaction", "lab/7/request", R"({"command":"get"})", nullptr,
       "refused 7 (no answer): a request carries a transaction"},
      {"json bad command", "lab/7/request", R"({"command":"set on","transaction":"t"})", nullptr,
       "refused 7 -> lab/7/response|-|\"t\": the command is"},
      {"json pulse too long", "lab/7/request", R"({"command":"pulse 86401","transaction":"t"})",
       nullptr, "refused 7 -> lab/7/response|-|\"t\": the command is"},
      {"json unknown member", "lab/7/request",
       R"({"command":"get","transaction":"t","force":true})", nullptr,
       "refused 7 -> lab/7/response|-|\"t\": a request has no members but command and transaction"},
      {"json no command", "lab/7/request", R"({"transaction":"t"})", nullptr,
       "refused 7 -> lab/7/response|-|\"t\": a request names its command"},
      {"json object transaction", "lab/7/request", R"({"command":"get","transaction":{}})", nullptr,
       "refused 7 (no answer): not a JSON object"},
      {"json bool transaction", "lab/7/request", R"({"command":"get","transaction":true})", nullptr,
       "refused 7 (no answer): the transaction is a string"},
      {"json long transaction", "lab/7/request",
       R"({"command":"get","transaction":")" + std::string(257, 'x') + "\"}", nullptr,
       "refused 7 (no answer): the transaction is a string of at most 256 bytes"},
      {"json too large", "lab/7/request", "{\"command\":\"get\"" + std::string(5000, ' ') + "}",
       &v5, "refused 7 -> lab/client/s1/answer|"},
      {"not json", "lab/7/request", "ON", nullptr, "refused 7 (no answer): not a JSON object"},
      // Not ours.
      {"other prefix", "ql502/7/set", "ON", &v5, "foreign"},
      {"leading zero", "lab/07/set", "ON", nullptr, "foreign"},
      {"our answers", "lab/7/response", "{}", nullptr, "foreign"},
      {"state", "lab/7/state", "ON", nullptr, "foreign"},
  };
  for (const Row& r : rows) {
    std::string shown = Shown(mqtt::ParseRequest(Lab(), r.topic, r.payload, r.v5));
    // Cutting the result to the expected length lets a row stop early, at the answer topic or
    // partway through a reason. A result shorter than expected still fails, since substr then
    // returns it whole and unequal.
    EXPECT_EQ(shown.substr(0, r.shown.size()), r.shown) << r.name << ": " << shown;
  }
}

// What ql502ctl's broker side writes is read back as the same command and transaction.
TEST(MqttRequests, ARequestWrittenIsReadAsItsCommand) {
  for (const char* text : {"set ON", "set OFF", "pulse 2.5", "pulse 86400", "get"}) {
    std::optional<mqtt::Command> command;
    // The kinds are tried in turn, and the command whose Text() gives the same words back is kept.
    // "pulse 2.5" has the argument "2.5", which Set refuses and Pulse takes. "get" has no space,
    // so its argument is empty.
    for (auto kind :
         {mqtt::Command::Kind::Set, mqtt::Command::Kind::Pulse, mqtt::Command::Kind::Get}) {
      std::string_view t = text;
      std::string_view arg = t.find(' ') == t.npos ? "" : t.substr(t.find(' ') + 1);
      if (auto c = mqtt::ParseCommand(kind, arg); c && c->Text() == text) command = c;
    }
    ASSERT_TRUE(command) << text;
    // The transaction goes in as plain text and must come back as JSON: quoted, its backslash
    // doubled and its inner quotes escaped. With no MQTT 5 properties, the answer belongs on
    // lab/9/response.
    mqtt::Received r = mqtt::ParseRequest(Lab(), "lab/9/request",
                                          mqtt::RequestPayload(*command, "ctl \\ \"1\""), nullptr);
    EXPECT_EQ(Shown(r),
              "request 9 " + std::string(text) + " -> lab/9/response|-|\"ctl \\\\ \\\"1\\\"\"")
        << text;
  }
}

// Every outcome of the table, and each optional part present and absent, is read back as written.
TEST(MqttRequests, EveryAnswerIsReadBackAsWritten) {
  // An answer is tied to its question in one of two ways: here by a correlation without a
  // transaction, below by a transaction without a correlation.
  const mqtt::ReplyTo v5{"lab/client/s1/answer", "corr", std::nullopt};
  // The transaction as the bridge keeps it: the JSON value written afresh.
  const mqtt::ReplyTo json{"lab/7/response", std::nullopt, "\"t\xC3\xA9\""};
  for (const status::OutcomeInfo& row : status::Outcomes()) {
    mqtt::Answer a;
    // The largest 32-bit ID fails to come back if the writer or the reader narrows it or treats it
    // as signed.
    a.id = 4294967295u;
    a.command = "set ON";
    a.outcome = row.outcome;
    // The optional parts follow the outcome: done has a state and no cause, not-confirmed a cause
    // and a status text, the others a cause alone. Over the whole table each of the three is thus
    // met both present and absent.
    a.cause = row.outcome == status::Outcome::Done ? "" : std::string(row.meaning);
    a.status = row.outcome == status::Outcome::NotConfirmed
                   ? std::optional<std::string>(status::SET_PORT_FAILED)
                   : std::nullopt;
    a.on = row.outcome == status::Outcome::Done ? std::optional(true) : std::nullopt;
    a.path = "/dev/hidraw3";
    a.bridge = "ql502-rig1";
    for (const mqtt::ReplyTo* to : {&v5, &json}) {
      std::string payload = mqtt::AnswerPayload(a, *to);
      // The exit code is not set on the Answer but follows from its outcome, so it is looked for
      // in the text and compared with the table's row.
      EXPECT_THAT(payload, HasSubstr("\"exit\":" + std::to_string(row.exit))) << payload;
      std::string why;
      std::optional<mqtt::ReadAnswer> back = mqtt::ParseAnswer(payload, why);
      ASSERT_TRUE(back) << payload << ": " << why;
      EXPECT_EQ(back->answer, a) << payload;
      EXPECT_EQ(back->transaction, to->transaction) << payload;
    }
  }
  mqtt::Answer off;
  off.id = 7;
  off.command = "get";
  off.on = false;
  off.status = status::LOAD_OFF;
  std::string payload = mqtt::AnswerPayload(off, json);
  // Comparing the whole text fixes the order of the members and the form of what is empty: an
  // empty cause is written as null, but an empty path or bridge as "". The outcome was left unset
  // and comes out as done.
  EXPECT_EQ(payload,
            "{\"transaction\":\"t\xC3\xA9\",\"id\":7,\"command\":\"get\",\"outcome\":\"done\","
            "\"exit\":0,\"cause\":null,\"status\":\"Нагрузка отключена\",\"state\":\"OFF\","
            "\"path\":\"\",\"bridge\":\"\"}");
}

TEST(MqttRequests, WhatIsNoAnswerIsRefused) {
  // 4294967296 is 2^32, one more than the largest ID. A member given twice is refused outright, so
  // neither value silently wins.
  const char* rows[] = {
      "",
      "[]",
      R"({"outcome":"done"})",                      // no ID
      R"({"id":-1,"outcome":"done"})",              // not an ID
      R"({"id":4294967296,"outcome":"done"})",      // too large
      R"({"id":7})",                                // no outcome
      R"({"id":7,"outcome":"fine"})",               // not of the table
      R"({"id":7,"outcome":"done","state":"on"})",  // ON or OFF
      R"({"id":7,"outcome":"done","cause":5})",     // a string or null
      R"({"id":7,"outcome":"done","id":8})",        // twice
  };
  for (const char* payload : rows) {
    std::string why;
    EXPECT_FALSE(mqtt::ParseAnswer(payload, why)) << payload;
    EXPECT_FALSE(why.empty()) << payload;
  }
}

TEST(MqttRequests, TheJsonReaderTakesPlainObjectsOnly) {
  struct Row {
    const char* text;
    const char* says;  // empty: read
  };
  const Row rows[] = {
      {"{}", ""},
      {" {\"a\" : 1 , \"b\":-0.5e+3,\"c\":true,\"d\":null,\"e\":\"\\/\\b\\f\\n\\r\\t\"} ", ""},
      {"{\"a\":1,}", "a key"},
      {"{\"a\":1 \"b\":2}", "',' or '}'"},
      {"{\"a\" 1}", "':'"},
      {"{\"a\":01}", "a value"},
      {"{\"a\":1.}", "a value"},
      {"{\"a\":tru}", "a value"},
      {"{\"a\":[1]}", "no nesting"},
      {"{\"a\":\"x}", "the end of a string"},
      {"{\"a\":\"\x01\"}", "control character"},
      {"{\"a\":\"\\x\"}", "a known escape"},
      {"{\"a\":\"\\ud800\"}", "whole character"},
      {"{\"a\":\"\\udc00\"}", "whole character"},
      {"{\"a\":\"\xC3\"}", "UTF-8"},
      {"{\"a\":\"\xED\xA0\x80\"}", "UTF-8"},
      {"{\"a\":1} x", "text after the object"},
      {"{\"a\":1,\"a\":2}", "given twice"},
  };
  for (const Row& r : rows) {
    std::string why;
    auto members = mqtt::ParseFlatObject(r.text, why);
    if (!*r.says) {
      EXPECT_TRUE(members) << r.text << ": " << why;
    } else {
      EXPECT_FALSE(members) << r.text;
      EXPECT_THAT(why, HasSubstr(r.says)) << r.text;
    }
  }
  std::string why;
  auto m = mqtt::ParseFlatObject(R"({"s":"\u00e9\"","n":-12.5,"b":false,"z":null})", why);
  ASSERT_TRUE(m) << why;
  EXPECT_EQ(m->at("s").text, "\xC3\xA9\"");
  EXPECT_EQ(m->at("s").json, R"("\u00e9\"")");
  EXPECT_EQ(m->at("n").type, mqtt::JsonValue::Type::Number);
  EXPECT_EQ(m->at("n").text, "-12.5");
  EXPECT_EQ(m->at("b").type, mqtt::JsonValue::Type::Bool);
  EXPECT_EQ(m->at("z").type, mqtt::JsonValue::Type::Null);
}

}  // namespace
