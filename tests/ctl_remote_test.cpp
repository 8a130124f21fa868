// ql502ctl over a broker without one: the run's first look at the retained topics, its one
// request and the answer it takes as its own (never another client's), over MQTT 5 and 3.1.1,
// and what it prints and exits with for each outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/remote.h"
#include "forms/headless/headless.h"

namespace {

using status::Outcome;
using ::testing::ElementsAre;

struct Sent {
  std::string topic, payload;
  std::optional<mqtt::V5Reply> with;
};

class Recorder : public mqtt::Broker {
 public:
  void Publish(const std::string& topic, const std::string& payload, bool) override {
    sent.push_back({topic, payload, std::nullopt});
  }
  void Publish(const std::string& topic, const std::string& payload,
               const mqtt::V5Reply& with) override {
    sent.push_back({topic, payload, with});
  }
  void Subscribe(const std::string& topic) override { subscribed.push_back(topic); }
  bool Connected() const override { return true; }
  std::vector<Sent> sent;
  std::vector<std::string> subscribed;
};

class Remote : public ::testing::Test {
 protected:
  Remote() { connection.client_id = "ql502ctl-test"; }
  void Start(std::vector<std::string> args, bool v5 = true) {
    ctl::Arguments a = ctl::Parse(args);
    ASSERT_EQ(a.what, ctl::Arguments::What::Run) << a.problem;
    remote = std::make_unique<ctl::Remote>(a.options, connection, broker, loop, write);
    remote->Online(v5);
  }
  // What the broker keeps: a module served by a bridge that is online.
  void Served(std::uint32_t id, const std::string& bridge, const char* availability = "online") {
    std::string n = std::to_string(id);
    Deliver("ql502/" + n + "/availability", availability);
    Deliver("ql502/" + n + "/bridge",
            R"({"bridge":")" + bridge + R"(","path":"/dev/hidraw)" + n + R"("})");
    Deliver("ql502/bridge/" + bridge + "/status", "online");
  }
  void Deliver(const std::string& topic, const std::string& payload,
               const mqtt::V5Reply* with = nullptr) {
    remote->Message(topic, payload, with);
  }
  void Synced() { Deliver(remote->SyncTopic(), ""); }
  // The answer of a bridge to the request sent last, with this outcome.
  std::string AnswerTo(const Sent& request, Outcome outcome, std::optional<bool> on,
                       const std::string& cause = "") {
    mqtt::Answer a;
    a.id = 12;
    a.command = "set ON";
    a.outcome = outcome;
    a.cause = cause;
    a.on = on;
    a.path = "/dev/hidraw12";
    a.bridge = "rig1";
    a.status = status::Text(status::Step::LoadOn);
    mqtt::ReplyTo to{"", request.with ? std::optional(request.with->correlation) : std::nullopt,
                     std::nullopt};
    if (!request.with) {
      std::string why;
      to.transaction = mqtt::ParseFlatObject(request.payload, why)->at("transaction").json;
    }
    return mqtt::AnswerPayload(a, to);
  }
  void Tick() {
    loop.SignalReadable(-1);
    loop.ProcessMessages();
  }

  mqtt::Options connection;
  forms::headless::HeadlessToolkit loop;
  Recorder broker;
  std::vector<std::string> out, err;
  ctl::Writer write = [this](loop::console::Stream s, std::string_view line) {
    (s == loop::console::Stream::Output ? out : err).emplace_back(line);
    return true;
  };
  std::unique_ptr<ctl::Remote> remote;
};

// The request goes out only once the retained topics are all in, and only the answer with its own
// Correlation Data ends the run: another client's answer on the same topic is not taken.
TEST_F(Remote, OnlyItsOwnAnswerEndsTheRun) {
  Start({"on", "--id", "12"});
  EXPECT_THAT(broker.subscribed,
              ElementsAre("ql502/+/availability", "ql502/+/bridge", "ql502/bridge/+/status",
                          "ql502/ctl/ql502ctl-test/answer", "ql502/ctl/ql502ctl-test/sync"));
  ASSERT_EQ(broker.sent.size(), 1u);  // the mark of the first look
  EXPECT_EQ(broker.sent[0].topic, "ql502/ctl/ql502ctl-test/sync");
  Served(12, "rig1");
  EXPECT_EQ(broker.sent.size(), 1u);  // nothing asked before the look is whole
  Synced();
  ASSERT_EQ(broker.sent.size(), 2u);
  const Sent request = broker.sent[1];
  EXPECT_EQ(request.topic, "ql502/12/set");
  EXPECT_EQ(request.payload, "ON");
  ASSERT_TRUE(request.with);
  EXPECT_EQ(request.with->topic, "ql502/ctl/ql502ctl-test/answer");
  EXPECT_FALSE(request.with->correlation.empty());

  Sent other = request;
  other.with->correlation = "another client's";
  mqtt::V5Reply theirs{"", other.with->correlation};
  Deliver("ql502/ctl/ql502ctl-test/answer", AnswerTo(other, Outcome::Busy, std::nullopt), &theirs);
  EXPECT_FALSE(remote->Done());
  mqtt::V5Reply mine{"", request.with->correlation};
  Deliver("ql502/ctl/ql502ctl-test/answer", AnswerTo(request, Outcome::Done, true), &mine);
  ASSERT_TRUE(remote->Done());
  EXPECT_EQ(remote->Done()->outcome, Outcome::Done);
  EXPECT_THAT(err, ElementsAre(status::LOAD_ON));  // the window's text, as beside the module
}

TEST_F(Remote, Over311AJsonRequestAndItsTransaction) {
  Start({"read", "--id", "12", "--json"}, false);
  EXPECT_THAT(broker.subscribed, ::testing::Contains("ql502/+/response"));
  Served(12, "rig1");
  Synced();
  ASSERT_EQ(broker.sent.size(), 2u);
  const Sent request = broker.sent[1];
  EXPECT_EQ(request.topic, "ql502/12/request");
  EXPECT_FALSE(request.with);
  std::string why;
  auto members = mqtt::ParseFlatObject(request.payload, why);
  ASSERT_TRUE(members) << why;
  EXPECT_EQ(members->at("command").text, "get");

  Deliver("ql502/12/response",
          R"({"transaction":"not mine","id":12,"outcome":"done","state":"OFF"})");
  EXPECT_FALSE(remote->Done());
  Deliver("ql502/12/response", AnswerTo(request, Outcome::Done, false));
  ASSERT_TRUE(remote->Done());
  EXPECT_THAT(out, ElementsAre(R"({"id":12,"path":"/dev/hidraw12","state":"off"})"));
}

// What the answer's outcome comes to, as ql502ctl beside the module gives it.
TEST_F(Remote, EachAnswerAsTheLocalRunGivesIt) {
  struct Row {
    std::vector<std::string> args;
    Outcome answered;
    std::optional<bool> on;
    Outcome outcome;
    std::vector<std::string> out;
  };
  const Row rows[] = {
      {{"is-on", "--id", "12"}, Outcome::Done, true, Outcome::Done, {}},
      {{"is-on", "--id", "12"}, Outcome::Done, false, Outcome::Off, {}},
      {{"read", "--id", "12"}, Outcome::Done, true, Outcome::Done, {"on"}},
      {{"off", "--id", "12"}, Outcome::NotConfirmed, std::nullopt, Outcome::NotConfirmed, {}},
      {{"on", "--id", "12"}, Outcome::Busy, std::nullopt, Outcome::Busy, {}},
      {{"on", "--id", "12"}, Outcome::Superseded, std::nullopt, Outcome::Superseded, {}},
      {{"pulse", "1", "--id", "12"}, Outcome::NotFound, std::nullopt, Outcome::NotFound, {}},
  };
  for (const Row& r : rows) {
    out.clear();
    broker.sent.clear();
    Start(r.args);
    Served(12, "rig1");
    Synced();
    ASSERT_EQ(broker.sent.size(), 2u) << r.args[0];
    mqtt::V5Reply mine{"", broker.sent[1].with->correlation};
    Deliver("ql502/ctl/ql502ctl-test/answer", AnswerTo(broker.sent[1], r.answered, r.on, "why"),
            &mine);
    ASSERT_TRUE(remote->Done()) << r.args[0];
    EXPECT_EQ(remote->Done()->outcome, r.outcome) << r.args[0];
    EXPECT_EQ(out, r.out) << r.args[0];
  }
}

// Which module, from the first look alone: none, one, several, one whose bridge has gone.
TEST_F(Remote, TheModuleIsChosenFromTheRetainedTopics) {
  Start({"on"});
  Served(12, "rig1");
  Served(20, "rig2");
  Synced();
  ASSERT_TRUE(remote->Done());
  EXPECT_EQ(remote->Done()->outcome, Outcome::Usage);
  EXPECT_THAT(remote->Done()->cause, ::testing::HasSubstr("2 modules are online (12, 20)"));

  Start({"on", "--id", "20"});
  Served(12, "rig1");
  Served(20, "rig2");
  Deliver("ql502/bridge/rig2/status", "offline");  // its last will
  Synced();
  ASSERT_TRUE(remote->Done());
  EXPECT_EQ(remote->Done()->outcome, Outcome::NotFound);

  Start({"id"});
  Served(12, "rig1");
  Served(20, "rig2", "offline");
  Synced();
  ASSERT_TRUE(remote->Done());
  EXPECT_EQ(remote->Done()->outcome, Outcome::Done);
  EXPECT_EQ(out.back(), "12");

  out.clear();
  Start({"list"});
  Served(12, "rig1");
  Served(20, "rig2", "offline");
  Synced();
  EXPECT_THAT(out, ElementsAre("12\trig1\tonline", "20\trig2\toffline"));
}

// --wait: a module that comes online during the wait is asked; no answer in time is its own code.
TEST_F(Remote, AWaitForTheModuleAndAWaitForTheAnswer) {
  Start({"--broker", "mqtt://lab", "on", "--id", "12", "--wait", "30", "--timeout", "5"});
  Synced();
  EXPECT_FALSE(remote->Done());
  EXPECT_EQ(broker.sent.size(), 1u);
  Served(12, "rig1");
  ASSERT_EQ(broker.sent.size(), 2u);
  EXPECT_EQ(broker.sent[1].topic, "ql502/12/set");
  Tick();  // the timers fall due
  ASSERT_TRUE(remote->Done());
  EXPECT_EQ(remote->Done()->outcome, Outcome::NoAnswer);
}

}  // namespace
