// The MQTT bridge without a broker: its configuration, its topics and payloads, and the bridge
// over the fake module with a recording broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"
#include "mqtt/bridge.h"
#include "mqtt/log.h"
#include "mqtt/options.h"
#include "mqtt/topics.h"

namespace {

using hid::fake::FakeModule;
using hid::fake::Outcome;
using ::testing::HasSubstr;

// A directory of its own for each test's files.
class Files {
 public:
  // mkdtemp writes the generated characters over the X's, so the template has to be a writable
  // array, not a string literal. The path is copied into dir_ before the array goes out of scope,
  // and the destructor removes the directory with whatever the test wrote there.
  Files() {
    char name[] = "/tmp/ql502-mqtt-test-XXXXXX";
    dir_ = mkdtemp(name);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // mode is set. chmod sets the mode bits exactly as asked, where a mode given at creation would
  // be cut down by the umask; the password test depends on that for modes such as 0602.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Parses as the program would with the given arguments. The last argument is fixed at "bench" so
// that the default client ID is predictable: it comes out as "ql502-bench" on whatever machine the
// test runs.
mqtt::Parsed ParseArgs(std::vector<std::string> args, const std::string& default_config = "") {
  return mqtt::Parse(args, default_config, "bench");
}

// ---- configuration ----

TEST(MqttOptions, DefaultsAndBrokerForms) {
  mqtt::Parsed p = ParseArgs({});
  // An exit of -1 means the arguments were accepted and the options can be read. A refusal gives
  // an exit status there instead and its reason in message, so the test stops here before looking
  // at options that were not filled in.
  ASSERT_EQ(p.exit, -1) << p.message;
  EXPECT_FALSE(p.options.tls);
  EXPECT_EQ(p.options.host, "localhost");
  EXPECT_EQ(p.options.port, 1883);
  EXPECT_EQ(p.options.client_id, "ql502-bench");
  EXPECT_EQ(p.options.prefix, "ql502");
  EXPECT_EQ(p.options.discovery_prefix, "homeassistant");
  EXPECT_TRUE(p.options.discovery);

  struct Row {
    const char* url;
    bool tls;
    const char* host;
    int port;
  };
  // With no port in the URL the scheme decides: 1883 for mqtt, 8883 for mqtts. An IPv6 address
  // stands in brackets because its own colons would otherwise read as the start of a port; the
  // brackets are stripped, so "[::1]:8884" gives host "::1" and port 8884.
  for (const Row& r : {Row{"mqtts://broker.lan", true, "broker.lan", 8883},
                       Row{"mqtt://10.0.0.2:1900", false, "10.0.0.2", 1900},
                       Row{"mqtts://[::1]:8884", true, "::1", 8884},
                       Row{"mqtt://[fe80::1]", false, "fe80::1", 1883}}) {
    mqtt::Parsed q = ParseArgs({"--broker", r.url});
    ASSERT_EQ(q.exit, -1) << r.url << ": " << q.message;
    EXPECT_EQ(q.options.tls, r.tls) << r.url;
    EXPECT_EQ(q.options.host, r.host) << r.url;
    EXPECT_EQ(q.options.port, r.port) << r.url;
  }
  // Both spellings of an option with a value are used here, and IDs add up over repeated options.
  // The second 7 is dropped as a duplicate, leaving {7, 4294967295}, the latter being the largest
  // ID that fits 32 bits.
  mqtt::Parsed ids = ParseArgs({"--id", "7", "--id=4294967295", "--id", "7", "--no-discovery"});
  ASSERT_EQ(ids.exit, -1) << ids.message;
  EXPECT_EQ(ids.options.ids, (std::vector<std::uint32_t>{7, 4294967295u}));
  EXPECT_FALSE(ids.options.discovery);
}

TEST(MqttOptions, BadUsageIsRefusedWithItsReason) {
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  // The numbers sit just outside their ranges: port 0 and 65536 around 1 to 65535, and ID
  // 4294967296, one more than 32 bits hold. '#' and '+' are MQTT wildcards, which may not occur in
  // a topic that is published to. The last three rows are each well formed but clash with the rest
  // of the options, such as a CA file with a broker that is not mqtts.
  const Row rows[] = {
      {{"--broker", "http://host"}, "mqtt://HOST"},
      {{"--broker", "mqtt://"}, "no host"},
      {{"--broker", "mqtt://host:0"}, "1 to 65535"},
      {{"--broker", "mqtt://host:65536"}, "1 to 65535"},
      {{"--broker", "mqtt://host:"}, "no port"},
      {{"--broker", "mqtt://[::1"}, "']'"},
      {{"--broker"}, "needs a value"},
      {{"--id", "x"}, "decimal"},
      {{"--id", "4294967296"}, "decimal"},
      {{"--id", "-1"}, "decimal"},
      {{"--prefix", "a/#"}, "prefix"},
      {{"--prefix", "/a"}, "prefix"},
      {{"--discovery-prefix", "ha+"}, "discovery prefix"},
      {{"--client-id", "a/b"}, "client ID"},
      {{"--no-discovery=yes"}, "takes no value"},
      {{"--password", "secret"}, "unknown option"},
      {{"on"}, "unexpected argument"},
      {{"--", "x"}, "unexpected argument"},
      {{"--config"}, "needs a file"},
      {{"--password-file", "/p"}, "needs a username"},
      {{"--cafile", "/ca.pem"}, "mqtts://"},
      {{"--broker", "mqtts://h", "--cert", "/c.pem"}, "go together"},
  };
  for (const Row& r : rows) {
    mqtt::Parsed p = ParseArgs(r.args);
    // The first argument labels a failing row, so a row needs at least one argument.
    EXPECT_EQ(p.exit, mqtt::EXIT_USAGE) << r.args[0];
    EXPECT_THAT(p.message, HasSubstr(r.says)) << r.args[0];
  }
}

TEST(MqttOptions, TheFileIsReadAndTheCommandLineWins) {
  Files files;
  // Comment and blank lines are skipped, and blanks around the key and the value are trimmed, so "
  // username=house  " gives "house". A repeated id adds to the list as it does on the command
  // line.
  std::string conf = files.Write("mqtt.conf",
                                 "# the house broker\n"
                                 "\n"
                                 "broker = mqtts://broker.lan:8884\n"
                                 "  username=house  \n"
                                 "prefix = lab\n"
                                 "id = 3\n"
                                 "id = 4\n"
                                 "no-discovery = true\n");
  // Options from both sources are merged key by key: "shed" replaces the file's "lab", while the
  // broker, the user name and the IDs still come from the file.
  mqtt::Parsed p = ParseArgs({"--config", conf, "--prefix", "shed"});
  ASSERT_EQ(p.exit, -1) << p.message;
  EXPECT_TRUE(p.options.tls);
  EXPECT_EQ(p.options.port, 8884);
  EXPECT_EQ(p.options.username, "house");
  EXPECT_EQ(p.options.prefix, "shed");
  EXPECT_EQ(p.options.ids, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(p.options.discovery);

  // The default file is read where it exists, and its absence is no fault.
  EXPECT_EQ(ParseArgs({}, conf).options.prefix, "lab");
  EXPECT_EQ(ParseArgs({}, files.Path("none.conf")).exit, -1);
}

TEST(MqttOptions, ABadFileIsAConfigurationFaultNamingFileAndLine) {
  struct Row {
    const char* text;
    const char* says;  // after "FILE:"
  };
  const Row rows[] = {
      {"prefix = a\nbrokr = mqtt://h\n", ":2: unknown key 'brokr'"},
      {"# c\nbroker mqtt://h\n", ":2: not a 'key = value' line"},
      {"broker = ftp://h\n", ":1: the broker is mqtt://HOST"},
      {"\n\n\nid = twelve\n", ":4: the ID is a decimal number"},
      {"config = /etc/other.conf\n", ":1: 'config' cannot be set"},
      {"no-discovery = maybe\n", ":1: no-discovery is true or false"},
      {"username =\n", ":1: the user name is empty"},
      {"password-file = /p\n", ": password-file needs a username"},
  };
  for (const Row& r : rows) {
    Files files;
    std::string conf = files.Write("bad.conf", r.text);
    mqtt::Parsed p = ParseArgs({"--config", conf});
    EXPECT_EQ(p.exit, mqtt::EXIT_CONFIG) << r.text;
    // rfind with position 0 tries a match at the very start only, so the result is 0 when the
    // message begins with the file's path and npos otherwise.
    EXPECT_EQ(p.message.rfind(conf, 0), 0u) << p.message;
    EXPECT_THAT(p.message, HasSubstr(r.says)) << r.text;
  }
  Files files;
  // A file named with --config has to exist, unlike the default file, whose absence is accepted.
  mqtt::Parsed missing = ParseArgs({"--config", files.Path("missing.conf")});
  EXPECT_EQ(missing.exit, mqtt::EXIT_CONFIG);
  EXPECT_THAT(missing.message, HasSubstr("missing.conf: cannot read it"));
}

TEST(MqttOptions, ThePasswordComesOnlyFromAPrivateFile) {
  Files files;
  struct Row {
    const char* text;
    mode_t mode;
    const char* password;  // null: refused
    const char* says;
  };
  // Only the first line counts, without its LF or CRLF, and the final newline may be left out. The
  // permission bits for others decide the refusal: 0640 lets the group read and is accepted, while
  // 0644 and 0602 each give others one right too many. An empty first line is refused as no
  // password at all.
  const Row rows[] = {
      {"s3cret\n", 0600, "s3cret", ""},
      {"s3cret\r\nignored\n", 0640, "s3cret", ""},
      {"s3cret", 0400, "s3cret", ""},
      {"s3cret\n", 0644, nullptr, "others may read"},
      {"s3cret\n", 0602, nullptr, "others may read or write"},
      {"\n", 0600, nullptr, "no password"},
  };
  for (const Row& r : rows) {
    std::string file = files.Write("pw", r.text, r.mode);
    std::string error;
    std::optional<std::string> password = mqtt::ReadPassword(file, error);
    if (r.password) {
      // An empty optional compares unequal to any string, so a password wrongly refused fails here
      // too, with the reason printed.
      EXPECT_EQ(password, r.password) << error;
    } else {
      EXPECT_FALSE(password) << r.text;
      EXPECT_THAT(error, HasSubstr(r.says));
      EXPECT_THAT(error, ::testing::Not(HasSubstr("s3cret")));  // never in a message
    }
  }
  std::string error;
  EXPECT_FALSE(mqtt::ReadPassword(files.Path("none"), error));
  EXPECT_THAT(error, HasSubstr("No such file"));
}

// ---- topics and payloads ----

TEST(MqttTopics, CommandsAreExactlyTheirTopicsAndPayloads) {
  mqtt::Options o;
  struct TopicRow {
    const char* topic;
    bool ours;
    std::uint32_t id;
    mqtt::Command::Kind kind;
  };
  // An ID has one spelling only: 07 is refused, so two topics can never address the same module,
  // and 4294967296 is refused, not wrapped round to 0. The bridge's own state topic is no command,
  // and a topic with a further level after "set" does not match either. The id and kind of a row
  // are compared only where the topic is ours.
  for (const TopicRow& r :
       {TopicRow{"ql502/7/set", true, 7, mqtt::Command::Kind::Set},
        TopicRow{"ql502/4294967295/pulse", true, 4294967295u, mqtt::Command::Kind::Pulse},
        TopicRow{"ql502/07/set", false, 0, {}}, TopicRow{"ql502/4294967296/set", false, 0, {}},
        TopicRow{"ql502/7/state", false, 0, {}}, TopicRow{"ql502/7/set/x", false, 0, {}},
        TopicRow{"other/7/set", false, 0, {}}, TopicRow{"ql502/bridge/x/status", false, 0, {}}}) {
    std::optional<mqtt::Addressed> a = mqtt::CommandTopic(o, r.topic);
    ASSERT_EQ(a.has_value(), r.ours) << r.topic;
    if (a) {
      EXPECT_EQ(a->id, r.id) << r.topic;
      EXPECT_EQ(a->kind, r.kind) << r.topic;
    }
  }

  using K = mqtt::Command::Kind;
  struct PayloadRow {
    K kind;
    std::string payload;
    std::optional<std::string> command;  // its text, or nullopt: ignored
  };
  // ON and OFF must match byte for byte, without trimming or a change of case. The row with a NUL
  // is built with its length, since the literal alone would end at the NUL and read as a plain
  // "ON". A pulse is a plain decimal above 0 and up to 86400 seconds, one day, with digits on both
  // sides of any point; 86400 passes and 86400.001 does not.
  const PayloadRow rows[] = {
      {K::Set, "ON", "set ON"},
      {K::Set, "OFF", "set OFF"},
      {K::Set, "on", std::nullopt},
      {K::Set, "", std::nullopt},
      {K::Set, " ON", std::nullopt},
      {K::Set, "ON\n", std::nullopt},
      {K::Set, std::string("ON\0", 3), std::nullopt},
      {K::Set, "\xff\xfe", std::nullopt},
      {K::Pulse, "5", "pulse 5"},
      {K::Pulse, "0.25", "pulse 0.25"},
      {K::Pulse, "86400", "pulse 86400"},
      {K::Pulse, "007.5000000000", "pulse 7.5"},  // read as ql502ctl reads its seconds
      {K::Pulse, "0", std::nullopt},
      {K::Pulse, "0.000", std::nullopt},
      {K::Pulse, "-1", std::nullopt},
      {K::Pulse, "+1", std::nullopt},
      {K::Pulse, ".5", std::nullopt},
      {K::Pulse, "5.", std::nullopt},
      {K::Pulse, "5 ", std::nullopt},
      {K::Pulse, "1e3", std::nullopt},
      {K::Pulse, "0x10", std::nullopt},
      {K::Pulse, "86400.001", std::nullopt},
      {K::Pulse, "86401", std::nullopt},
      {K::Pulse, "ON", std::nullopt},
  };
  for (const PayloadRow& r : rows) {
    std::optional<mqtt::Command> c = mqtt::ParseCommand(r.kind, r.payload);
    ASSERT_EQ(c.has_value(), r.command.has_value()) << r.payload;
    if (c) {
      // Text() gives the command in a normal form, not the payload as received: "007.5000000000"
      // comes back as "pulse 7.5". The error payloads name the command in this same form.
      EXPECT_EQ(c->Text(), *r.command);
    }
  }
}

TEST(MqttTopics, JsonStringsAreValidWhateverTheBytes) {
  struct Row {
    std::string in, out;
  };
  for (const Row& r :
       {Row{"plain", "\"plain\""}, Row{"a\"b\\c", "\"a\\\"b\\\\c\""},
        Row{"\n\t\x01", "\"\\u000a\\u0009\\u0001\""}, Row{"Ошибка", "\"Ошибка\""},
        Row{"\xff", "\"\xEF\xBF\xBD\""}, Row{"\xd0", "\"\xEF\xBF\xBD\""},  // cut short
        Row{"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                   // overlong
        Row{"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}})  // surrogate
    EXPECT_EQ(mqtt::JsonString(r.in), r.out);
}

TEST(MqttTopics, DiscoveryIsAHomeAssistantSwitchWithBothAvailabilities) {
  mqtt::Options o;
  o.client_id = "ql502-bench";
  EXPECT_EQ(mqtt::DiscoveryTopic(o, 5), "homeassistant/switch/ql502_5/config");
  // The comparison is of the whole text, so a change in the order of the keys fails as well as a
  // change of value. With availability_mode "all", the switch counts as available only while both
  // the bridge's status topic and the module's own topic say "online".
  EXPECT_EQ(mqtt::DiscoveryPayload(o, 5, "usb-switch.example.com", "1.0.0"),
            "{\"unique_id\":\"ql502_5\",\"name\":\"Load\",\"state_topic\":\"ql502/5/state\","
            "\"command_topic\":\"ql502/5/set\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\","
            "\"availability_mode\":\"all\",\"availability\":["
            "{\"topic\":\"ql502/bridge/ql502-bench/status\",\"payload_available\":\"online\","
            "\"payload_not_available\":\"offline\"},"
            "{\"topic\":\"ql502/5/availability\",\"payload_available\":\"online\","
            "\"payload_not_available\":\"offline\"}],"
            "\"device\":{\"identifiers\":[\"ql502_5\"],\"name\":\"QL502 5\",\"model\":\"QL502\","
            "\"manufacturer\":\"usb-switch.example.com\",\"sw_version\":\"1.0.0\"}}");
}

// The stamp in the zone TZ names, each field zero-padded, the milliseconds cut, not rounded.
TEST(MqttLog, StampsInLocalTime) {
  struct Case {
    const char* zone;
    std::time_t seconds;
    long nanoseconds;
    const char* line;
  };
  // The offset in a POSIX TZ string counts west of UTC as positive: XYZ-3 is three hours ahead, so
  // 18:40:32 becomes 21:40:32, and XYZ+10 is ten hours behind, which moves 01:46:40 back to
  // 15:46:40 on the day before. 999999999 ns must print as .999, since rounding would carry into
  // the next second. 951782400 falls on a leap day.
  const Case cases[] = {
      {"UTC0", 0, 42000000, "1970-01-01 00:00:00.042 ql502-mqtt: taken"},
      {"UTC0", 951782400, 5000000, "2000-02-29 00:00:00.005 ql502-mqtt: taken"},
      {"UTC0", 1798137632, 999999999, "2026-12-24 18:40:32.999 ql502-mqtt: taken"},
      {"UTC0", 253402300799, 0, "9999-12-31 23:59:59.000 ql502-mqtt: taken"},
      {"XYZ-3", 1798137632, 100000000, "2026-12-24 21:40:32.100 ql502-mqtt: taken"},
      {"XYZ+10", 1000000000, 1000000, "2001-09-08 15:46:40.001 ql502-mqtt: taken"},
  };
  const char* saved = std::getenv("TZ");
  // The value is copied before the loop, because the setenv calls below may change or release the
  // memory that getenv's pointer refers to. After that, saved only tells whether TZ was set at
  // all.
  std::string before = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    // The C library may keep the zone it read earlier, so it is told to read TZ again after each
    // change.
    tzset();
    std::timespec t{};
    t.tv_sec = c.seconds;
    t.tv_nsec = c.nanoseconds;
    EXPECT_EQ(mqtt::LogLine("taken", true, t), c.line) << c.zone << " " << c.seconds;
  }
  // An unset TZ is restored as unset and not as empty, since the two can mean different zones. The
  // tzset that follows makes the restored zone take effect for the tests that run later in this
  // process.
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(MqttLog, StampedUnlessTheJournalTakesTheStream) {
  std::timespec t{};
  t.tv_sec = 0;
  t.tv_nsec = 42000000;
  EXPECT_EQ(mqtt::LogLine("connected", false, t), "ql502-mqtt: connected");
  std::string stamped = mqtt::LogLine("connected", true, t);
  // The date and time are matched by shape only, because they depend on the zone the test runs in.
  // The milliseconds do not, so .042 is checked exactly.
  EXPECT_THAT(stamped,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.042 "
                                      "ql502-mqtt: connected"));
  struct stat st;
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // Device and inode number, joined by a colon, identify the stream behind stderr; systemd
  // describes a service's journal stream in the same form in JOURNAL_STREAM. The value is taken
  // from the real stderr, so the match holds wherever the test's output goes.
  std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(mqtt::JournalTakesStderr(mine.c_str()));
  EXPECT_FALSE(mqtt::JournalTakesStderr((mine + "1").c_str()));  // another stream
  EXPECT_FALSE(mqtt::JournalTakesStderr(""));
  EXPECT_FALSE(mqtt::JournalTakesStderr(nullptr));
  EXPECT_FALSE(mqtt::JournalTakesStderr("junk"));
}

// ---- the bridge ----

struct Published {
  std::string topic, payload;
  bool retain;
};

// Stands in for the broker connection and keeps what the bridge sends, in order. Messages and
// subscriptions made while connected is false are dropped, not queued, so whatever appears after a
// reconnection was sent anew by the bridge.
class RecordingBroker : public mqtt::Broker {
 public:
  void Publish(const std::string& topic, const std::string& payload, bool retain) override {
    if (connected) published.push_back({topic, payload, retain});
  }
  void Subscribe(const std::string& topic) override {
    if (connected) subscribed.push_back(topic);
  }
  bool Connected() const override { return connected; }

  // The payloads published on a topic, in order.
  std::vector<std::string> On(const std::string& topic) const {
    std::vector<std::string> out;
    for (const Published& p : published)
      if (p.topic == topic) out.push_back(p.payload);
    return out;
  }
  // True when no message on the topic went out without the retain flag, which includes a topic
  // with no messages at all. A test that expects true should therefore also check that something
  // was published.
  bool Retained(const std::string& topic) const {
    return std::all_of(published.begin(), published.end(),
                       [&](const Published& p) { return p.topic != topic || p.retain; });
  }

  bool connected = true;
  std::vector<Published> published;
  std::vector<std::string> subscribed;
};

FakeModule Module(std::uint32_t id, const std::string& path) {
  FakeModule m = SaneModule();
  m.id = id;
  m.path = path;
  return m;
}

// Joins a real mqtt::Bridge to the fake devices, the headless loop and the recording broker. A
// test sets its options, calls Start, and then drives the bridge through Arrive, Leave and Send.
// The bridge is declared last so that it is destroyed first, while the broker and the log its
// callback writes to still exist.
class Bridge : public ::testing::Test {
 protected:
  Bridge() { FailOnRefusal(devices); }
  void Start() {
    options.client_id = "ql502-bench";
    bridge = std::make_unique<mqtt::Bridge>(
        options, loop, devices, broker, [this](const std::string& line) { log.push_back(line); },
        "1.0.0");
    loop.ProcessMessages();
  }
  // Plays the part of a hotplug notice: it marks the notice descriptor readable and runs the loop.
  // Whatever else was waiting in the loop runs here as well.
  void Notice() {
    loop.SignalReadable(devices.NoticeFd());
    loop.ProcessMessages();
  }
  // The module handed back is the live fake, so a test can change its port or make it fail after
  // the arrival, and can still inspect it once it has left.
  std::shared_ptr<FakeModule> Arrive(FakeModule m) {
    auto module = devices.Arrive(std::move(m));
    Notice();
    return module;
  }
  void Leave(const std::shared_ptr<FakeModule>& m) {
    devices.Leave(m);
    Notice();
  }
  // Hands the message to the bridge without running the loop. A command is carried out only at the
  // next ProcessMessages, which lets a test put several messages, or a departure, in between.
  void Send(const std::string& topic, const std::string& payload, bool retained = false) {
    bridge->Message(topic, payload, retained);
  }
  std::vector<std::string> On(const std::string& topic) const { return broker.On(topic); }
  // Counts lines, not occurrences: a line that holds the text twice counts once.
  long Logged(const std::string& text) const {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  mqtt::Options options;
  forms::headless::HeadlessToolkit loop;
  hid::fake::FakeSystem devices;
  RecordingBroker broker;
  std::vector<std::string> log;
  std::unique_ptr<mqtt::Bridge> bridge;
};

TEST_F(Bridge, AnArrivingModuleIsAnnouncedWithTheStateItReports) {
  Start();
  FakeModule m = Module(12, "/dev/hidraw3");
  // The port is on before the bridge first sees the module, so the "ON" published below can only
  // come from reading the module, not from an assumed starting state.
  m.port = device::PORT_ON;
  Arrive(m);
  EXPECT_EQ(bridge->Present(), std::vector<std::uint32_t>{12});
  EXPECT_THAT(broker.subscribed, ::testing::ElementsAre("ql502/12/set", "ql502/12/pulse"));
  // The checks by index pin the order: availability, then discovery, then state. The assertion on
  // the size keeps those accesses within the vector.
  ASSERT_EQ(broker.published.size(), 3u);
  EXPECT_EQ(broker.published[0].topic, "ql502/12/availability");
  EXPECT_EQ(broker.published[0].payload, "online");
  EXPECT_EQ(broker.published[1].topic, "homeassistant/switch/ql502_12/config");
  EXPECT_THAT(broker.published[1].payload,
              HasSubstr("\"manufacturer\":\"usb-switch.example.com\""));
  EXPECT_EQ(broker.published[2].topic, "ql502/12/state");
  EXPECT_EQ(broker.published[2].payload, "ON");
  for (const Published& p : broker.published) EXPECT_TRUE(p.retain) << p.topic;
}

TEST_F(Bridge, SetSwitchesTheModuleAndPublishesOnlyWhatItConfirmed) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Send("ql502/12/set", "ON");
  EXPECT_TRUE(On("ql502/12/state").size() == 1);  // nothing before the loop runs it
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_ON);
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "ON"}));
  EXPECT_TRUE(broker.Retained("ql502/12/state"));

  // A module that does not confirm: no state, one error with the command, cause and text.
  m->writes.assign(9, Outcome::Fail());
  Send("ql502/12/set", "OFF");
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_ON);
  // Still the "OFF" from the arrival and the confirmed "ON"; the failed command has added no
  // state.
  EXPECT_EQ(On("ql502/12/state").size(), 2u);
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_EQ(
      On("ql502/12/error")[0],
      mqtt::ErrorPayload("set OFF", mqtt::Cause(status::SET_PORT_FAILED), status::SET_PORT_FAILED));
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"cause\":\"not confirmed"));
  // A retained error would be handed to each later subscriber as if it had just happened.
  EXPECT_FALSE(broker.Retained("ql502/12/error"));
}

TEST_F(Bridge, ARefusingModuleAnswersWithOneErrorAndNoState) {
  Start();
  FakeModule refusing = Module(5, "/dev/hidraw1");
  auto m = Arrive(refusing);
  // Set after the arrival, so that the first state read succeeds and only the command meets the
  // wrong answer.
  m->wrong_echo = true;
  Send("ql502/5/set", "ON");
  loop.ProcessMessages();
  EXPECT_EQ(On("ql502/5/state"), std::vector<std::string>{"OFF"});  // the read at arrival only
  EXPECT_EQ(On("ql502/5/error").size(), 1u);
  EXPECT_EQ(Logged("set ON failed"), 1);
}

TEST_F(Bridge, ACommandForAnAbsentModuleIsAnsweredAndNeverKept) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Leave(m);
  EXPECT_EQ(On("ql502/12/availability"), (std::vector<std::string>{"online", "offline"}));
  EXPECT_TRUE(bridge->Present().empty());

  // The reports counted so far belong to the time the module was present. An unchanged count after
  // the command shows that nothing was sent to the fake that has left.
  std::size_t sent = m->sent.size();
  Send("ql502/12/set", "ON");
  loop.ProcessMessages();
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"command\":\"set ON\""));
  EXPECT_EQ(m->sent.size(), sent);

  // The module returns: announced with its state, and the old command is not carried out.
  FakeModule again = Module(12, "/dev/hidraw3");
  auto back = Arrive(again);
  EXPECT_EQ(back->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/availability").back(), "online");
  // The second "OFF" is the state read on the return, not an effect of the old command.
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "OFF"}));
  for (const device::TReport& r : back->sent) EXPECT_NE(r[1], device::CMD_SET_PORT);
}

TEST_F(Bridge, ACommandWaitingWhenTheModuleLeavesIsDropped) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Send("ql502/12/set", "ON");
  Leave(m);  // before the loop runs the command
  // Leave has already run the loop once, with the module gone by then. This run and the one after
  // the return give a command that had been kept a chance to show itself.
  loop.ProcessMessages();
  auto back = Arrive(Module(12, "/dev/hidraw3"));
  loop.ProcessMessages();
  EXPECT_EQ(back->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "OFF"}));
}

TEST_F(Bridge, TheLatestOfABurstWinsAndTheLastStateIsTheModules) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  std::size_t sent = m->sent.size();
  // All five arrive before the loop runs, so they collapse into the last one: the module goes from
  // off to on with a single report, and the four superseded commands are never sent.
  for (const char* p : {"ON", "OFF", "ON", "OFF", "ON"}) Send("ql502/12/set", p);
  loop.ProcessMessages();
  EXPECT_EQ(m->sent.size(), sent + 1);  // one exchange, confirmed at the first attempt
  EXPECT_EQ(m->port, device::PORT_ON);
  EXPECT_EQ(On("ql502/12/state").back(), "ON");
}

TEST_F(Bridge, TwoModulesKeepToTheirOwnTopics) {
  Start();
  auto a = Arrive(Module(1, "/dev/hidraw0"));
  auto b = Arrive(Module(2, "/dev/hidraw1"));
  Send("ql502/2/set", "ON");
  loop.ProcessMessages();
  EXPECT_EQ(a->port, device::PORT_OFF);
  EXPECT_EQ(b->port, device::PORT_ON);
  EXPECT_EQ(On("ql502/1/state"), std::vector<std::string>{"OFF"});
  EXPECT_EQ(On("ql502/2/state"), (std::vector<std::string>{"OFF", "ON"}));
  Leave(a);
  EXPECT_EQ(On("ql502/1/availability").back(), "offline");
  EXPECT_EQ(On("ql502/2/availability").back(), "online");

  // A second module with an ID served already is not taken.
  auto twin = Arrive(Module(2, "/dev/hidraw5"));
  // Two modules with ID 2 would share every topic under ql502/2, and a command there could not
  // tell them apart. The one already served keeps the topics, and the newcomer's path is logged.
  EXPECT_EQ(twin->connections, 0);
  EXPECT_EQ(Logged("hidraw5: module 2 is served already"), 1);
}

TEST_F(Bridge, IgnoredMessagesSendNothing) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  // Taken after the arrival, so that its own reports and messages are not counted against the
  // ignored ones.
  std::size_t sent = m->sent.size(), published = broker.published.size();
  // A broker delivers a retained message again on each new subscription, so acting on one would
  // repeat an old command whenever the bridge reconnects.
  Send("ql502/12/set", "ON", true);  // retained: sent at some time before
  Send("ql502/12/set", "on");
  Send("ql502/12/set", "");
  Send("ql502/12/set", std::string(1 << 20, 'x'));
  Send("ql502/12/set", "\xc3\x28");
  Send("ql502/12/pulse", "forever");
  // An ID that was never served gets a log line but no error message, unlike module 12 in the
  // tests above, which is still answered after it has left.
  Send("ql502/13/set", "ON");  // not a module of this bridge
  loop.ProcessMessages();
  EXPECT_EQ(m->sent.size(), sent);
  EXPECT_EQ(broker.published.size(), published);
  // One line for each of the seven messages sent above.
  EXPECT_EQ(Logged("ignored"), 7);
  for (const std::string& l : log) EXPECT_LT(l.size(), 200u);  // a payload is never copied whole
}

TEST_F(Bridge, APulseSwitchesOnAndThenOff) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Send("ql502/12/pulse", "0.5");
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_ON);
  loop.SignalReadable(-1);  // the headless loop's timers
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "ON", "OFF"}));

  // The off due while the module is away reaches it when it returns.
  Send("ql502/12/pulse", "0.5");
  loop.ProcessMessages();
  // The module leaves between the on and the off of the pulse, so the timer below finds it absent
  // and the off is reported as an error.
  Leave(m);
  loop.SignalReadable(-1);
  loop.ProcessMessages();
  EXPECT_THAT(On("ql502/12/error").back(), HasSubstr("pulse off"));
  FakeModule on = Module(12, "/dev/hidraw3");
  // The module comes back still on, as a load left running would be. The "OFF" below therefore
  // shows that the off still owed was carried out. A set is dropped in the same situation, but
  // dropping this would leave the load on past its time.
  on.port = device::PORT_ON;
  auto back = Arrive(on);
  EXPECT_EQ(back->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/state").back(), "OFF");
}

TEST_F(Bridge, AReconnectionAnnouncesEverythingAfresh) {
  broker.connected = false;
  // Covers three cases at once: 12 is asked for and present, 40 is asked for but absent, and 99 is
  // present but not asked for.
  options.ids = {12, 40};
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Arrive(Module(99, "/dev/hidraw4"));  // not asked for
  EXPECT_EQ(Logged("module 99 not served"), 1);
  EXPECT_TRUE(broker.published.empty());

  broker.connected = true;
  bridge->Online();
  EXPECT_EQ(On("ql502/bridge/ql502-bench/status"), std::vector<std::string>{"online"});
  EXPECT_EQ(On("ql502/12/availability"), std::vector<std::string>{"online"});
  // A module asked for by ID is announced as offline even though it has never been seen, and its
  // command topics are subscribed as well.
  EXPECT_EQ(On("ql502/40/availability"), std::vector<std::string>{"offline"});
  EXPECT_EQ(On("ql502/12/state"), std::vector<std::string>{"OFF"});
  EXPECT_TRUE(On("ql502/99/availability").empty());
  EXPECT_THAT(broker.subscribed, ::testing::UnorderedElementsAre("ql502/12/set", "ql502/12/pulse",
                                                                 "ql502/40/set", "ql502/40/pulse"));

  // The port is changed on the fake directly, without the bridge knowing. The "ON" after the
  // second Online shows that the module is read again and not answered from a remembered state.
  m->port = device::PORT_ON;  // switched by another program meanwhile
  broker.subscribed.clear();
  bridge->Online();
  EXPECT_EQ(On("ql502/12/state").back(), "ON");
  EXPECT_EQ(broker.subscribed.size(), 4u);  // a new session subscribes again

  // The broker is still connected at this point, so the farewell messages go out and are recorded.
  bridge->Offline();
  EXPECT_EQ(On("ql502/12/availability").back(), "offline");
  EXPECT_EQ(On("ql502/bridge/ql502-bench/status").back(), "offline");
}

TEST_F(Bridge, EveryExchangeHoldsTheModulesLockAndABusyModuleIsAnError) {
  Start();
  // Shortens the time the bridge waits for a busy module, so that the second half of the test ends
  // quickly.
  bridge->LockWait = std::chrono::milliseconds(20);
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  m->trace.clear();
  Send("ql502/12/set", "ON");
  loop.ProcessMessages();
  // One letter per step: lock, write, read, unlock. The trace was cleared after the arrival, so it
  // holds this one command alone.
  EXPECT_EQ(m->trace, "LWRU");  // the request and its answer under the lock
  EXPECT_FALSE(m->locked);

  m->trace.clear();
  // A long run of Busy answers, so that repeated tries within the wait do not come upon a free
  // lock.
  m->lock_tries.assign(1000, hid::Connection::Lock::Busy);
  Send("ql502/12/set", "OFF");
  loop.ProcessMessages();
  // The trace may hold the attempts to lock, so it is searched for a write or a read and not
  // expected to be empty.
  EXPECT_EQ(m->trace.find_first_of("WR"), std::string::npos);  // nothing sent
  EXPECT_EQ(m->port, device::PORT_ON);
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"cause\":\"busy"));
  EXPECT_EQ(On("ql502/12/state").back(), "ON");
}

TEST_F(Bridge, NoDiscoveryWhenAskedForNone) {
  // Has to come before Start, which hands the options to the bridge.
  options.discovery = false;
  Start();
  Arrive(Module(12, "/dev/hidraw3"));
  EXPECT_TRUE(On("homeassistant/switch/ql502_12/config").empty());
  // Turning discovery off leaves the rest of the announcement in place: the state is still read
  // and published once.
  EXPECT_EQ(On("ql502/12/state").size(), 1u);
}

}  // namespace
