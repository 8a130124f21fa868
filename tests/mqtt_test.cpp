// The MQTT bridge without a broker: its configuration, its topics and payloads, and the bridge
// over the fake module with a recording broker.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "device/names.h"
#include "doc_tables.h"
#include "fixture.h"
#include "forms/headless/headless.h"
#include "hid/fake/fake.h"
#include "loop/console/console.h"
#include "mqtt/bridge.h"
#include "mqtt/lanes.h"
#include "mqtt/log.h"
#include "mqtt/options.h"
#include "mqtt/topics.h"
#include "mqtt_lanes.h"

namespace {

using hid::fake::FakeModule;
using hid::fake::Outcome;
using ::testing::HasSubstr;

// A directory of its own for each test's files.
class Files {
 public:
  // mkdtemp writes the unique name over the six X's, so it needs an array it can change and not a
  // string literal. The directory it makes is open to its owner alone.
  Files() {
    char name[] = "/tmp/ql502-mqtt-test-XXXXXX";
    dir_ = mkdtemp(name);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  // The mode is set by chmod after the text is written, so the umask has no say in it. The default
  // of 0600 is one that ReadPassword accepts; tests of other modes pass their own.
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

// "bench" is fixed so that the default client ID is the same on whatever machine the tests run: it
// comes out as "ql502-bench". Without a second argument no default file is named, so the arguments
// alone decide.
mqtt::Parsed ParseArgs(std::vector<std::string> args, const std::string& default_config = "") {
  return mqtt::Parse(args, default_config, "bench");
}

// ---- configuration ----

TEST(MqttOptions, DefaultsAndBrokerForms) {
  mqtt::Parsed p = ParseArgs({});
  // An exit of -1 means the arguments were accepted and the program may go on; another value is
  // the code to exit with, and message then says why.
  ASSERT_EQ(p.exit, -1) << p.message;
  EXPECT_FALSE(p.options.tls);
  EXPECT_EQ(p.options.host, "localhost");
  EXPECT_EQ(p.options.port, 1883);
  EXPECT_EQ(p.options.client_id, "ql502-bench");
  EXPECT_EQ(p.options.prefix, "ql502");
  EXPECT_EQ(p.options.discovery_prefix, "homeassistant");
  EXPECT_TRUE(p.options.discovery);
  EXPECT_EQ(p.options.poll, std::chrono::seconds(10));
  EXPECT_EQ(p.options.pulse_seconds, "1");
  EXPECT_TRUE(p.options.forget.empty());

  struct Row {
    const char* url;
    bool tls;
    const char* host;
    int port;
  };
  // Without a port the scheme decides: 8883 for mqtts, 1883 for mqtt. The brackets of an IPv6
  // address are needed to tell its colons from the port's and are taken off the host, so
  // "[::1]:8884" gives "::1" and 8884.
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
  // Both spellings of an option are taken, "--id 7" and "--id=7". The second 7 adds nothing, so
  // the list holds each ID once, in the order first given. 4294967295 is the largest 32-bit ID.
  mqtt::Parsed ids = ParseArgs({"--id", "7", "--id=4294967295", "--id", "7", "--no-discovery"});
  ASSERT_EQ(ids.exit, -1) << ids.message;
  EXPECT_EQ(ids.options.ids, (std::vector<std::uint32_t>{7, 4294967295u}));
  EXPECT_FALSE(ids.options.discovery);

  struct Poll {
    const char* seconds;
    std::chrono::milliseconds poll;
  };
  // These are the edges of the range: 0 turns the poll off, 0.1 s is the shortest at 100 ms, and
  // 86400 s is the longest, one day.
  for (const Poll& r :
       {Poll{"0", std::chrono::milliseconds(0)}, Poll{"0.1", std::chrono::milliseconds(100)},
        Poll{"2.5", std::chrono::milliseconds(2500)}, Poll{"86400", std::chrono::hours(24)}}) {
    mqtt::Parsed q = ParseArgs({"--poll", r.seconds});
    ASSERT_EQ(q.exit, -1) << r.seconds << ": " << q.message;
    EXPECT_EQ(q.options.poll, r.poll) << r.seconds;
  }
  // pulse_seconds stays text, since it is later published as the button's payload just as given.
  // The forget list drops a repeated ID as the id list does.
  mqtt::Parsed more =
      ParseArgs({"--pulse-seconds", "0.5", "--forget", "7", "--forget=9", "--forget", "7"});
  ASSERT_EQ(more.exit, -1) << more.message;
  EXPECT_EQ(more.options.pulse_seconds, "0.5");
  EXPECT_EQ(more.options.forget, (std::vector<std::uint32_t>{7, 9}));
}

TEST(MqttOptions, BadUsageIsRefusedWithItsReason) {
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  // Some rows fail for one value, others for a combination: a password file without a username, a
  // CA file without mqtts, a certificate without its key. Port 0 and 65536 lie just outside the
  // range, as 4294967296 does for IDs.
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
      {{"--poll", "-1"}, "poll is 0 (never) or seconds from 0.1 to 86400"},
      {{"--poll", "0.05"}, "poll is 0 (never)"},
      {{"--poll", "86401"}, "poll is 0 (never)"},
      {{"--poll", "10s"}, "poll is 0 (never)"},
      {{"--pulse-seconds", "0"}, "pulse-seconds is seconds such as 5 or 0.5"},
      {{"--pulse-seconds", "1e3"}, "pulse-seconds is seconds"},
      {{"--forget", "x"}, "decimal"},
      {{"--forget"}, "needs a value"},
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
    // Whatever is wrong on the command line gives the usage code, which keeps it apart from a
    // fault in a file, where the code is EXIT_CONFIG.
    EXPECT_EQ(p.exit, mqtt::EXIT_USAGE) << r.args[0];
    EXPECT_THAT(p.message, HasSubstr(r.says)) << r.args[0];
  }
}

TEST(MqttOptions, TheFileIsReadAndTheCommandLineWins) {
  Files files;
  // The text mixes the forms a file may hold: a comment, a blank line, spaces around the '=' or
  // none, and spaces at both ends of a line. The key id may be repeated and adds up to a list, as
  // on the command line.
  std::string conf = files.Write("mqtt.conf",
                                 "# the house broker\n"
                                 "\n"
                                 "broker = mqtts://broker.lan:8884\n"
                                 "  username=house  \n"
                                 "prefix = lab\n"
                                 "id = 3\n"
                                 "id = 4\n"
                                 "no-discovery = true\n"
                                 "poll = 30\n"
                                 "pulse-seconds = 2.5\n");
  mqtt::Parsed p = ParseArgs({"--config", conf, "--prefix", "shed"});
  ASSERT_EQ(p.exit, -1) << p.message;
  EXPECT_TRUE(p.options.tls);
  EXPECT_EQ(p.options.port, 8884);
  EXPECT_EQ(p.options.username, "house");
  EXPECT_EQ(p.options.prefix, "shed");
  EXPECT_EQ(p.options.ids, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(p.options.discovery);
  EXPECT_EQ(p.options.poll, std::chrono::seconds(30));
  EXPECT_EQ(p.options.pulse_seconds, "2.5");
  // Zero on the command line must count as a value given, not as one left out: it has to replace
  // the file's 30 and turn the poll off.
  EXPECT_EQ(ParseArgs({"--config", conf, "--poll", "0"}).options.poll.count(), 0);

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
      {"poll = 0\npoll = often\n", ":2: poll is 0 (never)"},
      {"pulse-seconds = -1\n", ":1: pulse-seconds is seconds"},
      {"forget = 7\n", ":1: 'forget' is a command of the command line, not a setting"},
  };
  for (const Row& r : rows) {
    Files files;
    std::string conf = files.Write("bad.conf", r.text);
    mqtt::Parsed p = ParseArgs({"--config", conf});
    EXPECT_EQ(p.exit, mqtt::EXIT_CONFIG) << r.text;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the file's path.
    EXPECT_EQ(p.message.rfind(conf, 0), 0u) << p.message;
    EXPECT_THAT(p.message, HasSubstr(r.says)) << r.text;
  }
  Files files;
  // A file named by --config has to exist. The default file may be missing, so the two cases must
  // not be handled alike.
  mqtt::Parsed missing = ParseArgs({"--config", files.Path("missing.conf")});
  EXPECT_EQ(missing.exit, mqtt::EXIT_CONFIG);
  EXPECT_THAT(missing.message, HasSubstr("missing.conf: cannot read it"));
}

TEST(MqttOptions, ThePasswordComesOnlyFromAPrivateFile) {
  Files files;
  struct Row {
    std::string text;
    mode_t mode;
    std::optional<std::string> password;  // none: refused
    const char* says;
  };
  // The password is the first line without its line end, so "s3cret\r\nignored\n" gives "s3cret".
  // Modes 0640 and 0400 pass, but read or write permission for others is refused. The text with
  // the NUL needs its length: 6 + 1 + 4 + 1 = 12 bytes, where the bare literal would stop after 6.
  const Row rows[] = {
      {"s3cret\n", 0600, "s3cret", ""},
      {"s3cret\r\nignored\n", 0640, "s3cret", ""},
      {"s3cret", 0400, "s3cret", ""},
      {std::string(65535, 'p') + "\n", 0600, std::string(65535, 'p'), ""},  // the longest
      {"s3cret\n", 0644, std::nullopt, "others may read"},
      {"s3cret\n", 0602, std::nullopt, "others may read or write"},
      {"\n", 0600, std::nullopt, "no password"},
      // What libmosquitto would send cut at the NUL, or as a CONNECT the broker cannot read.
      {std::string("s3cret\0more\n", 12), 0600, std::nullopt, "holds a NUL byte"},
      {std::string(65536, 'p') + "\n", 0600, std::nullopt, "over 65,535 bytes"},
      // Never read whole, however large.
      {"s3cret\n" + std::string(mqtt::MAX_FILE, 'x'), 0600, std::nullopt, "over 1 MiB"},
  };
  for (const Row& r : rows) {
    std::string file = files.Write("pw", r.text, r.mode);
    std::string error;
    std::optional<std::string> password = mqtt::ReadPassword(file, error);
    // A few rows hold 64 KiB or more, so a failure shows just the first 20 bytes of the text.
    std::string what = r.text.substr(0, 20);
    if (r.password) {
      EXPECT_EQ(password, r.password) << error;
    } else {
      EXPECT_FALSE(password) << what;
      EXPECT_THAT(error, HasSubstr(r.says)) << what;
      EXPECT_THAT(error, ::testing::Not(HasSubstr("s3cret")));  // never in a message
    }
  }
  std::string error;
  EXPECT_FALSE(mqtt::ReadPassword(files.Path("none"), error));
  EXPECT_THAT(error, HasSubstr("No such file"));
}

// The protocol's strings are judged as libmosquitto judges them, with the reason in words.
TEST(MqttOptions, ProtocolStringsAreRefusedWhereTheLibraryRefusesThem) {
  struct Row {
    std::string text;
    const char* says;  // null: fine
  };
  // The position in a message counts from 1: in "a\xFF" the bad byte is byte 2. The sizes 65535
  // and 65536 stand on both sides of what MQTT's two-byte string length can hold.
  const Row rows[] = {
      {"ql502-bench", nullptr},
      {"h\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", nullptr},  // é, €, a clef
      {std::string(65535, 'a'), nullptr},
      {std::string(65536, 'a'), "over 65,535 bytes"},
      {"a\xFF", "not UTF-8 (byte 2)"},
      {"\xC3", "not UTF-8"},              // cut short
      {"\xC0\xAF", "not UTF-8"},          // an overlong '/'
      {"\xE0\x80\xAF", "not UTF-8"},      // another
      {"\xED\xA0\x80", "not UTF-8"},      // a surrogate
      {"\xF4\x90\x80\x80", "not UTF-8"},  // above U+10FFFF
      {"\xC3\x28", "not UTF-8"},          // a lead byte without its continuation
      {std::string("a\0b", 3), "control character (byte 2)"},
      {"tab\there", "control character"},
      {"del\x7F", "control character"},
      {"c1\xC2\x85", "control character"},    // U+0085
      {"\xEF\xB7\x90", "non-character"},      // U+FDD0
      {"\xEF\xBF\xBE", "non-character"},      // U+FFFE
      {"\xF0\x9F\xBF\xBF", "non-character"},  // U+1FFFF
  };
  for (const Row& r : rows) {
    std::optional<std::string> fault = mqtt::TextFault(r.text);
    std::string what = r.text.substr(0, 12);
    // Texts over 65535 bytes are counted as refused without asking the library, since no MQTT
    // string can be that long. The rest go to mosquitto_validate_utf8 itself, so TextFault must
    // agree with the libmosquitto the tests are linked with.
    int library = r.text.size() > 65535
                      ? MOSQ_ERR_INVAL
                      : mosquitto_validate_utf8(r.text.data(), static_cast<int>(r.text.size()));
    EXPECT_EQ(fault.has_value(), library != MOSQ_ERR_SUCCESS) << what;
    if (r.says) {
      EXPECT_THAT(fault.value_or(""), HasSubstr(r.says)) << what;
    } else {
      EXPECT_FALSE(fault) << what << ": " << *fault;
    }
  }
}

// A value the library would refuse is refused before anything connects: bad usage naming the
// option on the command line, a configuration fault naming the file and line in the file.
TEST(MqttOptions, ValuesTheLibraryWouldRefuseAreRefusedUpFront) {
  struct Row {
    const char* option;
    std::string value;
    const char* says;
  };
  // A client ID of 65500 bytes is within the limit for one string, yet it is refused: it shares a
  // topic with the prefix, as in ql502/bridge/ql502-bench/status, so the two are also judged
  // together.
  const Row rows[] = {
      {"client-id", "bridge\xFF", "the client ID is not UTF-8"},
      {"client-id", "bridge\x01", "the client ID holds a control character"},
      {"client-id", std::string(65536, 'c'), "the client ID is over 65,535 bytes"},
      {"client-id", std::string(65500, 'c'), "prefix and client-id together"},
      {"username", "house\xC0\xAF", "the user name is not UTF-8"},
      {"username", "house\x1B[2J", "the user name holds a control character"},
      {"username", std::string(65536, 'u'), "the user name is over 65,535 bytes"},
      {"prefix", "lab\xFF", "the prefix is not UTF-8"},
      {"prefix", "lab\x7F", "the prefix holds a control character"},
      {"prefix", std::string(65536, 'p'), "the prefix is over 65,535 bytes"},
      // The broker keeps topics that start with '$' to itself.
      {"prefix", "$SYS", "the prefix may not start with '$'"},
      {"discovery-prefix", "$share/x", "the discovery prefix may not start with '$'"},
      {"discovery-prefix", "ha\x85", "the discovery prefix is not UTF-8"},
  };
  for (const Row& r : rows) {
    std::string what = std::string(r.option) + " " + r.value.substr(0, 12);
    mqtt::Parsed line = ParseArgs({std::string("--") + r.option, r.value});
    EXPECT_EQ(line.exit, mqtt::EXIT_USAGE) << what;
    EXPECT_THAT(line.message, HasSubstr(r.says)) << what;
    // The fault of the combined length belongs to two options, so its message does not start with
    // the name of one. The other messages must start with "--OPTION: ".
    if (!std::string_view(r.says).starts_with("prefix and")) {
      EXPECT_EQ(line.message.rfind(std::string("--") + r.option + ": ", 0), 0u) << line.message;
    }

    Files files;
    std::string conf =
        files.Write("mqtt.conf", "# the lab\n" + std::string(r.option) + " = " + r.value + "\n");
    mqtt::Parsed file = ParseArgs({"--config", conf});
    EXPECT_EQ(file.exit, mqtt::EXIT_CONFIG) << what;
    EXPECT_THAT(file.message, HasSubstr(r.says)) << what;
    EXPECT_EQ(file.message.rfind(conf + ":", 0), 0u) << file.message;
    if (!std::string_view(r.says).starts_with("prefix and")) {
      EXPECT_EQ(file.message.rfind(conf + ":2: ", 0), 0u) << file.message;
    }
  }
}

// Every file the bridge reads is a regular file of a sane size, read without waiting: anything
// else is a configuration fault that names the file and says what it is.
TEST(MqttOptions, EveryFileIsARegularFileOfASaneSize) {
  Files files;
  std::string fifo = files.Path("fifo");
  // Opening a FIFO for reading normally waits for a writer, and this one has none. A reader that
  // opened it in the plain way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(files.Path("dir"));
  // One byte over the limit, to test the limit itself. /dev/zero below has no end at all, so it
  // must be refused for its type before its content is read.
  std::string big = files.Write("big", std::string(mqtt::MAX_FILE + 1, '#'));
  // A good file to stand beside the bad one in the pairs of certificate and key. Whichever of the
  // two is bad, the message must then name that one.
  std::string pem = files.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  struct Row {
    std::string file;
    const char* says;
  };
  const Row rows[] = {
      {"/dev/zero", "not a regular file but a character device"},
      {fifo, "not a regular file but a FIFO"},
      {files.Path("dir"), "not a regular file but a directory"},
      {big, "over 1 MiB"},
      {files.Path("none"), "cannot read it: No such file or directory"},
  };
  for (const Row& r : rows) {
    std::string error;
    EXPECT_FALSE(mqtt::ReadSmallFile(r.file, error)) << r.file;
    EXPECT_EQ(error.rfind(r.file + ": ", 0), 0u) << error;
    EXPECT_THAT(error, HasSubstr(r.says)) << r.file;

    // As the configuration, as a password file and as each TLS file: exit 78, the same reason.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--config", r.file},
          {"--username", "u", "--password-file", r.file},
          {"--broker", "mqtts://h", "--cafile", r.file},
          {"--broker", "mqtts://h", "--cert", r.file, "--key", pem},
          {"--broker", "mqtts://h", "--cert", pem, "--key", r.file}}) {
      // Load is called here and not Parse, because the password file and the TLS files have to be
      // opened as well. Its message must equal what ReadSmallFile gave for the same file, so the
      // reason reads alike wherever the file is named.
      mqtt::Parsed p = mqtt::Load(args, "", "bench");
      EXPECT_EQ(p.exit, mqtt::EXIT_CONFIG) << args[0] << " " << r.file;
      EXPECT_EQ(p.message, error) << args[0];
    }
  }
  std::string error;
  std::optional<std::string> text = mqtt::ReadSmallFile(pem, error);
  EXPECT_EQ(text, "-----BEGIN CERTIFICATE-----\n") << error;

  // A line of the configuration longer than any value can be.
  std::string conf =
      files.Write("long.conf", "prefix = lab\nprefix = " + std::string(mqtt::MAX_LINE, 'p') + "\n");
  mqtt::Parsed p = ParseArgs({"--config", conf});
  EXPECT_EQ(p.exit, mqtt::EXIT_CONFIG);
  EXPECT_EQ(p.message, conf + ":2: a line over 131072 bytes");
}

// The help, the manual page and the README give exactly the codes of the one table.
TEST(MqttOptions, HelpManualAndReadmeGiveEveryExitCode) {
  // The table is compared with a list written out here, so adding or dropping a code means
  // changing this test too. The help, the manual and the README are then compared with the table
  // and not with each other.
  std::set<int> table;
  for (const mqtt::ExitInfo& e : mqtt::ExitCodes()) table.insert(e.code);
  EXPECT_EQ(table, (std::set<int>{0, 64, 69, 70, 74, 77, 78}));

  std::string help = mqtt::Help();
  std::size_t codes = help.find("\nExit codes:\n");
  // This must stop the test when the heading is missing, since substr with npos as its start would
  // throw.
  ASSERT_NE(codes, help.npos);
  // Just the text from the heading on is searched. The pattern wants a line of two spaces, a
  // number and a word, so other numbers in the help are not taken for exit codes.
  EXPECT_EQ(Codes(help.substr(codes), std::regex("\n  ([0-9]+) +[-a-z]")), table);

  std::string man = Section(SourceFile("mqtt/ql502-mqtt.8.in"), ".SH EXIT STATUS", ".SH ");
  ASSERT_FALSE(man.empty());
  EXPECT_EQ(Codes(man, std::regex("\n\\.TP\n\\.B ([0-9]+)\n")), table);

  std::string readme = Section(SourceFile("README.md"), "## On the network: ql502-mqtt", "## ");
  ASSERT_FALSE(readme.empty());
  EXPECT_EQ(Codes(readme, std::regex("\n\\| ([0-9]+) \\|")), table);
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
  // An ID has one spelling: "07" is refused, so two topics cannot mean the same module, and
  // 4294967296 does not fit 32 bits. Longer topics and those the bridge itself publishes are not
  // commands either.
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
  // Payloads are compared byte for byte, with no trimming: " ON" and "ON\n" are refused. A pulse's
  // length is put in its shortest form, so "007.5000000000" becomes "pulse 7.5", and the range
  // runs from above 0 to 86400.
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
    // Stopping here on a mismatch keeps the lines below from reading a command that is not there.
    ASSERT_EQ(c.has_value(), r.command.has_value()) << r.payload;
    if (c) {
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

TEST(MqttTopics, DiscoveryIsASwitchAButtonAndASensorOfOneDevice) {
  mqtt::Options o;
  o.client_id = "ql502-bench";
  o.pulse_seconds = "2.5";
  // The end that the three documents share. With the mode "all" an entity is available while both
  // topics say online, the bridge's status and the module's availability, so the loss of either
  // one shows it as unavailable. The equal device identifiers join the entities into one device.
  const std::string shared =
      "\"availability_mode\":\"all\",\"availability\":["
      "{\"topic\":\"ql502/bridge/ql502-bench/status\",\"payload_available\":\"online\","
      "\"payload_not_available\":\"offline\"},"
      "{\"topic\":\"ql502/5/availability\",\"payload_available\":\"online\","
      "\"payload_not_available\":\"offline\"}],"
      "\"device\":{\"identifiers\":[\"ql502_5\"],\"name\":\"" +
      std::string(device::FAMILY) + " 5\",\"model\":\"" + device::FAMILY +
      "\",\"manufacturer\":\"usb-switch.example.com\",\"serial_number\":\"5\"},"
      "\"origin\":{\"name\":\"ql502-mqtt\",\"sw_version\":\"1.0.0\",\"support_url\":\"" +
      std::string(device::PROJECT_URL) + "\"}}";
  struct Row {
    mqtt::Entity entity;
    const char* topic;
    std::string document;
  };
  // The documents are compared whole, so a change of order or spacing in DiscoveryPayload shows up
  // here. The switch's unique ID has no suffix, while the button adds _pulse and the sensor
  // _error. The button's payload is the pulse_seconds set above, 2.5.
  const Row rows[] = {
      {mqtt::Entity::Switch, "homeassistant/switch/ql502_5/config",
       "{\"unique_id\":\"ql502_5\",\"name\":\"Load\",\"device_class\":\"outlet\","
       "\"state_topic\":\"ql502/5/state\",\"command_topic\":\"ql502/5/set\","
       "\"payload_on\":\"ON\",\"payload_off\":\"OFF\"," +
           shared},
      {mqtt::Entity::Button, "homeassistant/button/ql502_5_pulse/config",
       "{\"unique_id\":\"ql502_5_pulse\",\"name\":\"Pulse\",\"command_topic\":\"ql502/5/pulse\","
       "\"payload_press\":\"2.5\"," +
           shared},
      {mqtt::Entity::Sensor, "homeassistant/sensor/ql502_5_error/config",
       "{\"unique_id\":\"ql502_5_error\",\"name\":\"Last error\","
       "\"entity_category\":\"diagnostic\",\"state_topic\":\"ql502/5/error\","
       "\"value_template\":\"{{ value_json.cause "
       "}}\",\"json_attributes_topic\":\"ql502/5/error\"," +
           shared},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(mqtt::DiscoveryTopic(o, 5, r.entity), r.topic);
    EXPECT_EQ(mqtt::DiscoveryPayload(o, 5, r.entity, "usb-switch.example.com", "1.0.0"),
              r.document);
  }
}

// The key paths of a JSON text of objects, arrays, strings and literals ("device.name",
// "availability[].topic"); false where the text is not such JSON.
bool KeyPaths(std::string_view& s, const std::string& at, std::set<std::string>& out) {
  auto skip = [&s] {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  };
  // Steps over a string and, if asked, copies its text as it is written, escapes included. The
  // character after a backslash is skipped, so \" does not end the string. A string without its
  // closing quote gives false.
  auto string = [&s](std::string* text) {
    if (s.empty() || s.front() != '"') return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        if (text) *text = std::string(s.substr(1, i - 1));
        s.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  };
  skip();
  if (s.empty()) return false;
  if (s.front() == '"') return string(nullptr);
  bool object = s.front() == '{';
  // A literal is taken as whatever stands before the next delimiter, without checking its
  // spelling. One that starts at a delimiter is refused, which catches a missing value and the
  // trailing comma of "[1,]".
  if (!object && s.front() != '[') {  // null, true, false or a number
    std::size_t end = s.find_first_of(",}] \n");
    if (end == 0 || end == std::string_view::npos) return false;
    s.remove_prefix(end);
    return true;
  }
  char close = object ? '}' : ']';
  s.remove_prefix(1);
  skip();
  // The empty object or array is settled here, so the loop below may insist on an item in each
  // round and again after each comma.
  if (!s.empty() && s.front() == close) {
    s.remove_prefix(1);
    return true;
  }
  for (;;) {
    // The elements of an array share one path without an index, so the two entries of
    // "availability" both give "availability[].topic". The set then holds that path once.
    std::string path = at + "[]";
    if (object) {
      std::string key;
      skip();
      if (!string(&key)) return false;
      skip();
      if (s.empty() || s.front() != ':') return false;
      s.remove_prefix(1);
      path = at.empty() ? key : at + "." + key;
      out.insert(path);
    }
    // The view is passed by reference, so the call eats exactly one value off its front and this
    // loop goes on at the comma or bracket after it. In the end the caller can check that nothing
    // is left.
    if (!KeyPaths(s, path, out)) return false;
    skip();
    if (s.empty()) return false;
    if (s.front() == close) {
      s.remove_prefix(1);
      return true;
    }
    if (s.front() != ',') return false;
    s.remove_prefix(1);
  }
}

// Each key of each discovery document is one that Home Assistant's documentation of that MQTT
// entity gives (its configuration variables, the device's and availability's keys, and the
// discovery's origin), and the keys it calls required are there.
TEST(MqttTopics, EveryDiscoveryKeyIsOneHomeAssistantDocuments) {
  // This is what may appear, not what must. A key in a document that is neither here nor in the
  // entity's own set fails the test, so a new key has to be entered here as well.
  const std::set<std::string> shared = {"availability",
                                        "availability[].payload_available",
                                        "availability[].payload_not_available",
                                        "availability[].topic",
                                        "availability[].value_template",
                                        "availability_mode",
                                        "availability_template",
                                        "availability_topic",
                                        "device",
                                        "device.configuration_url",
                                        "device.connections",
                                        "device.hw_version",
                                        "device.identifiers",
                                        "device.manufacturer",
                                        "device.model",
                                        "device.model_id",
                                        "device.name",
                                        "device.serial_number",
                                        "device.suggested_area",
                                        "device.sw_version",
                                        "device.via_device",
                                        "device_class",
                                        "enabled_by_default",
                                        "encoding",
                                        "entity_category",
                                        "entity_picture",
                                        "icon",
                                        "json_attributes_template",
                                        "json_attributes_topic",
                                        "name",
                                        "object_id",
                                        "payload_available",
                                        "payload_not_available",
                                        "platform",
                                        "qos",
                                        "unique_id",
                                        "origin",
                                        "origin.name",
                                        "origin.sw_version",
                                        "origin.support_url"};
  struct Row {
    mqtt::Entity entity;
    std::set<std::string> own;       // the entity's own configuration variables
    std::set<std::string> required;  // beyond origin.name, which discovery requires
  };
  const Row rows[] = {
      {mqtt::Entity::Switch,
       {"command_template", "command_topic", "optimistic", "payload_off", "payload_on", "retain",
        "state_off", "state_on", "state_topic", "value_template"},
       {"command_topic"}},
      {mqtt::Entity::Button,
       {"command_template", "command_topic", "payload_press", "retain"},
       {"command_topic"}},
      {mqtt::Entity::Sensor,
       {"expire_after", "force_update", "last_reset_value_template", "options",
        "suggested_display_precision", "state_class", "state_topic", "unit_of_measurement",
        "value_template"},
       {"state_topic"}},
  };
  mqtt::Options o;
  o.client_id = "ql502-bench";
  for (const Row& r : rows) {
    std::string document = mqtt::DiscoveryPayload(o, 7, r.entity, "usb-switch.example.com", "1.0");
    std::string_view text = document;
    std::set<std::string> keys;
    ASSERT_TRUE(KeyPaths(text, "", keys)) << document;
    // KeyPaths takes off the front what it has read, so text that remains means something follows
    // the document's closing brace.
    EXPECT_TRUE(text.empty()) << document;
    for (const std::string& key : keys)
      EXPECT_TRUE(shared.contains(key) || r.own.contains(key)) << key << " in " << document;
    for (const std::string& key : r.required) EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_TRUE(keys.contains("origin.name") && keys.contains("device.identifiers")) << document;
    EXPECT_THAT(document, HasSubstr("\"availability_mode\":\"all\""));  // one of all, any, latest
  }
  // Values the documentation limits: a switch's class, a sensor's category.
  EXPECT_THAT(mqtt::DiscoveryPayload(o, 7, mqtt::Entity::Switch, "m", "1"),
              HasSubstr("\"device_class\":\"outlet\""));
  EXPECT_THAT(mqtt::DiscoveryPayload(o, 7, mqtt::Entity::Sensor, "m", "1"),
              HasSubstr("\"entity_category\":\"diagnostic\""));
}

TEST(MqttTopics, OnlyThisBridgesOwnSwitchDocumentsAreItsOwn) {
  mqtt::Options o, other, prefixed;
  o.client_id = "ql502-bench";
  other.client_id = "ql502-shed";
  prefixed.client_id = "ql502-bench";
  prefixed.prefix = "lab";
  // Makes the switch document that a bridge with the given options would publish, so a row can
  // pair one bridge's document with another's point of view.
  auto doc = [](const mqtt::Options& by, std::uint32_t id) {
    return mqtt::DiscoveryPayload(by, id, mqtt::Entity::Switch, "m", "1");
  };
  struct Row {
    std::string topic, payload;
    std::optional<std::uint32_t> id;
  };
  // The topic is the same for whichever bridge serves module 13, so the payload has to tell them
  // apart. Another client ID or another prefix gives another status topic in the document, and
  // either one is enough to make it someone else's.
  const Row rows[] = {
      {"homeassistant/switch/ql502_13/config", doc(o, 13), 13},
      {"homeassistant/switch/ql502_4294967295/config", doc(o, 4294967295u), 4294967295u},
      {"homeassistant/switch/ql502_13/config", doc(other, 13), std::nullopt},     // another's
      {"homeassistant/switch/ql502_13/config", doc(prefixed, 13), std::nullopt},  // its status
      {"homeassistant/switch/ql502_013/config", doc(o, 13), std::nullopt},
      {"homeassistant/switch/ql502_x/config", doc(o, 13), std::nullopt},
      {"homeassistant/switch/lamp/config", doc(o, 13), std::nullopt},
      {"homeassistant/button/ql502_13_pulse/config", doc(o, 13), std::nullopt},
      {"other/switch/ql502_13/config", doc(o, 13), std::nullopt},
      {"homeassistant/switch/ql502_13/config", "", std::nullopt},  // cleared
  };
  for (const Row& r : rows) EXPECT_EQ(mqtt::OwnDiscovery(o, r.topic, r.payload), r.id) << r.topic;
}

TEST(MqttTopics, AModulesRetainedTopicsAreItsOwnAndItsDocuments) {
  mqtt::Options o;
  // The command topics are in the list although the bridge only subscribes to them: some client
  // may have left a retained command there, and clearing a module has to remove that too.
  EXPECT_EQ(mqtt::RetainedTopics(o, 9),
            (std::vector<std::string>{
                "ql502/9/availability", "ql502/9/state", "ql502/9/set", "ql502/9/pulse",
                "ql502/9/get", "ql502/9/request", "ql502/9/error", "ql502/9/bridge",
                "homeassistant/switch/ql502_9/config", "homeassistant/button/ql502_9_pulse/config",
                "homeassistant/sensor/ql502_9_error/config"}));
  // Without a status text the member is null and not missing, so a reader finds the same three
  // members each time.
  EXPECT_EQ(mqtt::ErrorPayload("pulse off", "absent", std::nullopt),
            "{\"command\":\"pulse off\",\"cause\":\"absent\",\"status\":null}");
  EXPECT_EQ(mqtt::ErrorPayload("read", "a \"b\"", std::string_view("Ошибка")),
            "{\"command\":\"read\",\"cause\":\"a \\\"b\\\"\",\"status\":\"Ошибка\"}");
}

// The stamp in the zone TZ names, each field zero-padded, the milliseconds cut, not rounded.
TEST(MqttLog, StampsInLocalTime) {
  struct Case {
    const char* zone;
    std::time_t seconds;
    long nanoseconds;
    const char* line;
  };
  // In TZ the sign is reversed: XYZ-3 is three hours ahead of UTC, so 18:40:32 becomes 21:40:32,
  // and XYZ+10 is ten hours behind, which moves the date back a day. 999999999 ns gives .999,
  // since rounding would carry into the next second.
  const Case cases[] = {
      {"UTC0", 0, 42000000, "1970-01-01 00:00:00.042 ql502-mqtt: taken"},
      {"UTC0", 951782400, 5000000, "2000-02-29 00:00:00.005 ql502-mqtt: taken"},
      {"UTC0", 1798137632, 999999999, "2026-12-24 18:40:32.999 ql502-mqtt: taken"},
      {"UTC0", 253402300799, 0, "9999-12-31 23:59:59.000 ql502-mqtt: taken"},
      {"XYZ-3", 1798137632, 100000000, "2026-12-24 21:40:32.100 ql502-mqtt: taken"},
      {"XYZ+10", 1000000000, 1000000, "2001-09-08 15:46:40.001 ql502-mqtt: taken"},
  };
  const char* saved = std::getenv("TZ");
  // The value is copied before TZ is changed, because setenv may overwrite or free the text that
  // getenv pointed to.
  std::string before = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    // localtime_r need not look at TZ again by itself, so each change is made known with tzset.
    // The last call after the loop does the same for the tests that follow.
    tzset();
    std::timespec t{};
    t.tv_sec = c.seconds;
    t.tv_nsec = c.nanoseconds;
    EXPECT_EQ(mqtt::LogLine("taken", true, t), c.line) << c.zone << " " << c.seconds;
  }
  // A TZ that was not set and one that was set but empty are different, so the first is restored
  // by removing the variable.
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
  // The zone is whatever the machine has, so the date and hour are matched by their shape. The
  // milliseconds are the same in each zone and are matched exactly.
  EXPECT_THAT(stamped,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.042 "
                                      "ql502-mqtt: connected"));
  struct stat st;
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // The name of a stream is its device and inode number with a colon between, the form systemd
  // uses in JOURNAL_STREAM. It is taken from the real stderr, so the first check must succeed
  // wherever the tests run.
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
  std::optional<mqtt::V5Reply> with = std::nullopt;  // the MQTT 5 properties it went with
};

// Stands in for the connection to a broker and keeps what the bridge hands it. While connected is
// false the calls leave no trace, so a test can tell what was announced after the connection from
// what was tried before it.
class RecordingBroker : public mqtt::Broker {
 public:
  void Publish(const std::string& topic, const std::string& payload, bool retain) override {
    if (connected) published.push_back({topic, payload, retain});
  }
  void Publish(const std::string& topic, const std::string& payload,
               const mqtt::V5Reply& with) override {
    // A publication with MQTT 5 properties is recorded as not retained: it answers one command,
    // and a later subscriber must not receive it.
    if (connected) published.push_back({topic, payload, false, with});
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
  // This also holds for a topic on which nothing was published, so it says something just where
  // the topic's payloads are checked as well.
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

// Lanes on threads: one lane's job that does not end holds up none of another lane's, whose
// callbacks come back on the loop's thread in order; a lane dropped while its job hangs calls
// nothing back and makes no more transfers once the job goes on.
TEST(MqttLanes, EachLaneRunsApartAndCallsBackOnTheLoop) {
  hid::fake::FakeSystem devices;
  // The two modules get different IDs and paths, and each will have a lane of its own below.
  FailOnRefusal(devices);
  auto a = devices.Plug(Module(1, "/dev/hidraw1"));
  auto b = devices.Plug(Module(2, "/dev/hidraw2"));
  std::vector<hid::DeviceInfo> listed = devices.List();
  ASSERT_EQ(listed.size(), 2u);
  loop::console::ConsoleLoop loop;
  mqtt::ThreadLanes lanes(loop, devices);
  // Runs the loop in slices of 10 ms and looks at the condition after each, giving up after 30 s.
  // The callbacks run inside these calls on the test's thread, which is why flags set only by
  // callbacks are plain bools.
  auto until = [&loop](const std::function<bool()>& done) {
    auto deadline = loop::console::ConsoleLoop::Clock::now() + std::chrono::seconds(30);
    while (!done() && loop::console::ConsoleLoop::Clock::now() < deadline)
      loop.RunUntil(loop::console::ConsoleLoop::Clock::now() + std::chrono::milliseconds(10));
    return done();
  };

  std::unique_ptr<mqtt::Lane> hanging = lanes.Open(listed[0]);
  std::unique_ptr<mqtt::Lane> other = lanes.Open(listed[1]);
  // Each taken on its lane, one after the other: the fake is the test's, not the threads'.
  auto take = [&until](mqtt::Lane& lane) {
    // held is written on the lane's thread, but it is read only once the callback has arrived on
    // this thread, which happens after the job has ended. If the wait runs out, && leaves it
    // unread.
    bool held = false, done = false;
    lane.Run(
        [&held](mqtt::Line& line) {
          std::optional<core::Taking> taking = line.Exchange(std::chrono::milliseconds(50)).Take();
          held = taking && taking->held;
        },
        [&done] { done = true; });
    return until([&done] { return done; }) && held;
  };
  ASSERT_TRUE(take(*hanging));
  ASSERT_TRUE(take(*other));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Both flags start at the value that would fail the test: the job itself must set went_on to
  // true and sent_after to false. They are atomic because the lane's thread writes them while this
  // one reads.
  std::atomic<bool> went_on{false}, sent_after{true};
  bool hanging_done = false, queued_ran = false;
  hanging->Run(
      [released, &went_on, &sent_after](mqtt::Line& line) {
        released.wait();
        std::uint8_t port = 0;
        sent_after = line.Exchange(std::chrono::milliseconds(50)).GetPort(port).outcome ==
                     status::Outcome::Done;
        went_on = true;
      },
      [&hanging_done] { hanging_done = true; });
  // Waits behind the hanging job on the same lane, so it must not have run when the lane is
  // dropped, nor run after that.
  hanging->Run([&queued_ran](mqtt::Line&) { queued_ran = true; }, [] {});

  const std::thread::id main = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_loop = true;
  // Even numbers switch on and odd ones off, so after the last job, 9, the port is off. That final
  // state and the order 0 to 9 together show that the jobs ran one after another.
  for (int i = 0; i < 10; ++i)
    other->Run(
        [i](mqtt::Line& line) {
          EXPECT_EQ(line.Exchange(std::chrono::milliseconds(50))
                        .SetPort(i % 2 ? device::PORT_OFF : device::PORT_ON)
                        .outcome,
                    status::Outcome::Done);
        },
        [i, &order, &all_on_loop, main] {
          order.push_back(i);
          all_on_loop = all_on_loop && std::this_thread::get_id() == main;
        });
  ASSERT_TRUE(until([&order] { return order.size() == 10; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(all_on_loop);
  EXPECT_EQ(b->port, device::PORT_OFF);
  // The ten jobs are done while the first lane still hangs. Had the lanes shared a thread, they
  // would have waited behind it.
  EXPECT_FALSE(hanging_done);

  std::size_t sent = a->sent.size();
  // The lane is dropped before the job is let go. In the other order the job could make its
  // transfer first, and the count of reports taken just above would no longer prove anything.
  hanging.reset();  // the module removed while it hangs
  release.set_value();
  // The job refers to variables of this function, and setting went_on is the last thing it does
  // with them. Waiting for it keeps them alive long enough.
  ASSERT_TRUE(until([&went_on] { return went_on.load(); }));
  EXPECT_FALSE(sent_after);
  EXPECT_EQ(a->sent.size(), sent);
  // Nothing of the dropped lane is called back, before another lane's later callback or with it.
  bool later = false;
  other->Run([](mqtt::Line&) {}, [&later] { later = true; });
  ASSERT_TRUE(until([&later] { return later; }));
  EXPECT_FALSE(hanging_done);
  EXPECT_FALSE(queued_ran);
}

// A bridge over the fake modules and a recording broker, with the headless loop.
struct World {
  World() { FailOnRefusal(devices); }
  // Kept apart from the constructor so that a test can first change the options or disconnect the
  // broker. The client ID is set here for each test, as the status topics contain it.
  void Start() {
    options.client_id = "ql502-bench";
    bridge = std::make_unique<mqtt::Bridge>(
        options, loop, devices, lanes, broker,
        [this](const std::string& line) { log.push_back(line); }, "1.0.0");
    loop.ProcessMessages();
  }
  // The broker has accepted the connection; what the bridge reads of the modules comes in too.
  void Online() {
    bridge->Online();
    loop.ProcessMessages();
  }
  // Wakes the loop on the descriptor that tells of modules coming and going, then runs what this
  // sets off. Arrive and Leave thus return with the bridge already informed.
  void Notice() {
    loop.SignalReadable(devices.NoticeFd());
    loop.ProcessMessages();
  }
  std::shared_ptr<FakeModule> Arrive(FakeModule m) {
    auto module = devices.Arrive(std::move(m));
    Notice();
    return module;
  }
  void Leave(const std::shared_ptr<FakeModule>& m) {
    devices.Leave(m);
    Notice();
  }
  // Hands the message over without running the loop. A test can therefore queue several commands,
  // or remove the module, before the first one is carried out.
  void Send(const std::string& topic, const std::string& payload, bool retained = false) {
    bridge->Message(topic, payload, retained);
  }
  // The timers' ticks: the poll's and a pulse's end alike.
  void Tick() {
    loop.SignalReadable(-1);
    loop.ProcessMessages();
  }
  // A file that stands in for a module's node, so that closing it is seen as on a real one.
  std::string Node(const std::string& name) { return files.Write(name, ""); }
  // Another program opens the node and closes it again, as ql502ctl does for each run.
  static void CloseNode(const std::string& path) { close(open(path.c_str(), O_RDWR)); }
  // The loop wakes for what the system told of closed nodes (the headless loop waits for
  // nothing, so the test wakes it where the kernel would).
  void WakeForCloses() {
    // The bridge does not give out its inotify descriptor, so it is found among the process's open
    // ones by what its link says. The link's name is the descriptor's number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // The listing opens a descriptor of its own, and others may close meanwhile. With an error
      // code a vanished link gives an empty path that does not match, where the other overload
      // would throw.
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:inotify")
        loop.SignalReadable(std::stoi(entry.path().filename().string()));
    }
    loop.ProcessMessages();
  }
  std::vector<std::string> On(const std::string& topic) const { return broker.On(topic); }
  long Logged(const std::string& text) const {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  // The order of the members matters: they are destroyed from last to first, so the bridge goes
  // before the broker, the log, the lanes, the devices and the loop it was given. The lanes
  // likewise go before the loop and the devices.
  Files files;
  mqtt::Options options;
  forms::headless::HeadlessToolkit loop;
  hid::fake::FakeSystem devices;
  LoopLanes lanes{loop, devices};
  RecordingBroker broker;
  std::vector<std::string> log;
  std::unique_ptr<mqtt::Bridge> bridge;
};

// Joins World to a test fixture, so each test gets a new bridge, broker and set of modules and can
// call World's functions directly.
class Bridge : public ::testing::Test, public World {};

TEST_F(Bridge, AnArrivingModuleIsAnnouncedWithTheStateItReports) {
  Start();
  FakeModule m = Module(12, "/dev/hidraw3");
  // Another module in these tests reports OFF at arrival. With ON here, the state published below
  // must come from the module and not from a default.
  m.port = device::PORT_ON;
  Arrive(m);
  EXPECT_EQ(bridge->Present(), std::vector<std::uint32_t>{12});
  EXPECT_THAT(broker.subscribed, ::testing::ElementsAre("ql502/12/set", "ql502/12/pulse",
                                                        "ql502/12/get", "ql502/12/request"));
  // The order is fixed: the availability first, then the three discovery documents, then which
  // bridge serves the module, and the state that was read at the end.
  ASSERT_EQ(broker.published.size(), 6u);
  EXPECT_EQ(broker.published[0].topic, "ql502/12/availability");
  EXPECT_EQ(broker.published[0].payload, "online");
  EXPECT_EQ(broker.published[1].topic, "homeassistant/switch/ql502_12/config");
  EXPECT_EQ(broker.published[2].topic, "homeassistant/button/ql502_12_pulse/config");
  EXPECT_EQ(broker.published[3].topic, "homeassistant/sensor/ql502_12_error/config");
  for (int i = 1; i <= 3; ++i)
    EXPECT_THAT(broker.published[i].payload,
                HasSubstr("\"manufacturer\":\"usb-switch.example.com\""));
  EXPECT_EQ(broker.published[4].topic, "ql502/12/bridge");
  EXPECT_EQ(broker.published[4].payload, R"({"bridge":"ql502-bench","path":"/dev/hidraw3"})");
  EXPECT_EQ(broker.published[5].topic, "ql502/12/state");
  EXPECT_EQ(broker.published[5].payload, "ON");
  // They are retained so that a client that subscribes later still learns of the module.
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

  // A module that does not confirm, nor answer the read after it: no state, one error with the
  // command, cause and text.
  m->writes.assign(6, Outcome::Fail());
  Send("ql502/12/set", "OFF");
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_ON);
  EXPECT_EQ(On("ql502/12/state").size(), 2u);
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_EQ(On("ql502/12/error")[0],
            mqtt::ErrorPayload("set OFF",
                               mqtt::Cause(status::Step::SetPortFailed) +
                                   "; its port could not be read either, so its state is not known",
                               status::SET_PORT_FAILED));
  EXPECT_TRUE(m->writes.empty());  // the read was tried
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"cause\":\"not confirmed"));
  // An error tells of one event, so it is not retained: a client that connects later must not take
  // it for something new.
  EXPECT_FALSE(broker.Retained("ql502/12/error"));
}

TEST_F(Bridge, ARefusingModuleAnswersWithOneErrorAndNoState) {
  Start();
  FakeModule refusing = Module(5, "/dev/hidraw1");
  auto m = Arrive(refusing);
  // Set after the arrival, so the module is still identified and read as usual and fails at the
  // command alone.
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

  // Counted after the module left, so that the check below shows the command caused no report to
  // it.
  std::size_t sent = m->sent.size();
  Send("ql502/12/set", "ON");
  loop.ProcessMessages();
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"command\":\"set ON\""));
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"status\":null"));  // no exchange was tried
  EXPECT_EQ(m->sent.size(), sent);

  // The module returns: announced with its state, and the old command is not carried out.
  FakeModule again = Module(12, "/dev/hidraw3");
  auto back = Arrive(again);
  EXPECT_EQ(back->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/availability").back(), "online");
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "OFF"}));
  // Byte 1 of a report is its command code. No switch among the reports to the returned module
  // means the old command was not kept for it.
  for (const device::TReport& r : back->sent) EXPECT_NE(r[1], device::CMD_SET_PORT);
}

TEST_F(Bridge, ACommandWaitingWhenTheModuleLeavesIsDropped) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Send("ql502/12/set", "ON");
  // Leave runs the loop for the removal, so the command is dropped there. The two OFF states below
  // are the two arrivals' reads; an ON between them would mean the command had survived.
  Leave(m);  // before the loop runs the command
  loop.ProcessMessages();
  auto back = Arrive(Module(12, "/dev/hidraw3"));
  loop.ProcessMessages();
  EXPECT_EQ(back->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "OFF"}));
}

TEST_F(Bridge, TheLatestOfABurstWinsAndTheLastStateIsTheModules) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  // Five commands are queued before the loop runs, and just one report is sent for them. The last
  // one is ON, which is also what the module and the state topic must end on.
  std::size_t sent = m->sent.size();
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
  // No connection is held to the second module: commands are addressed by ID, so with two modules
  // under one ID the bridge could not tell which was meant.
  EXPECT_EQ(twin->connections, 0);
  EXPECT_EQ(Logged("hidraw5: module 2 is served already"), 1);
}

TEST_F(Bridge, IgnoredMessagesSendNothing) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  std::size_t sent = m->sent.size(), published = broker.published.size();
  // Seven messages are sent here, and seven lines must be logged as ignored. The fourth is 1 MiB
  // long, which the limit on the length of a log line below is meant for.
  Send("ql502/12/set", "ON", true);  // retained: sent at some time before
  Send("ql502/12/set", "on");
  Send("ql502/12/set", "");
  Send("ql502/12/set", std::string(1 << 20, 'x'));
  Send("ql502/12/set", "\xc3\x28");
  Send("ql502/12/pulse", "forever");
  Send("ql502/13/set", "ON");  // not a module of this bridge
  loop.ProcessMessages();
  EXPECT_EQ(m->sent.size(), sent);
  EXPECT_EQ(broker.published.size(), published);
  EXPECT_EQ(Logged("ignored"), 7);
  for (const std::string& l : log) EXPECT_LT(l.size(), 200u);  // a payload is never copied whole
}

TEST_F(Bridge, APulseSwitchesOnAndThenOff) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Send("ql502/12/pulse", "0.5");
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_ON);
  // The pulse's off waits on a timer, and signalling -1 makes the headless loop's timers due at
  // once, so no half second has to pass.
  loop.SignalReadable(-1);  // the headless loop's timers
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "ON", "OFF"}));

  // The off due while the module is away reaches it when it returns.
  Send("ql502/12/pulse", "0.5");
  loop.ProcessMessages();
  Leave(m);
  loop.SignalReadable(-1);
  loop.ProcessMessages();
  EXPECT_THAT(On("ql502/12/error").back(), HasSubstr("pulse off"));
  EXPECT_THAT(On("ql502/12/error").back(), HasSubstr("\"status\":null"));
  // The returning module reports that its load is on, as it would be if the off never reached it.
  // The bridge must send the owed off at the arrival, so the last state is OFF.
  FakeModule on = Module(12, "/dev/hidraw3");
  on.port = device::PORT_ON;
  auto back = Arrive(on);
  EXPECT_EQ(back->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/12/state").back(), "OFF");
}

TEST_F(Bridge, AReconnectionAnnouncesEverythingAfresh) {
  broker.connected = false;
  // With a list of IDs, just those modules are served. Module 40 is listed but not plugged in and
  // must still be announced, as offline; 99 is plugged in but not listed and stays unannounced.
  options.ids = {12, 40};
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Arrive(Module(99, "/dev/hidraw4"));  // not asked for
  EXPECT_EQ(Logged("module 99 not served"), 1);
  EXPECT_TRUE(broker.published.empty());

  broker.connected = true;
  Online();
  EXPECT_EQ(On("ql502/bridge/ql502-bench/status"), std::vector<std::string>{"online"});
  EXPECT_EQ(On("ql502/12/availability"), std::vector<std::string>{"online"});
  EXPECT_EQ(On("ql502/40/availability"), std::vector<std::string>{"offline"});
  EXPECT_EQ(On("ql502/12/state"), std::vector<std::string>{"OFF"});
  EXPECT_TRUE(On("ql502/99/availability").empty());
  // Four command topics for each of the two listed modules and two Home Assistant topics make ten,
  // the count checked again for the second session.
  EXPECT_THAT(broker.subscribed,
              ::testing::UnorderedElementsAre(
                  "ql502/12/set", "ql502/12/pulse", "ql502/12/get", "ql502/12/request",
                  "ql502/40/set", "ql502/40/pulse", "ql502/40/get", "ql502/40/request",
                  "homeassistant/status", "homeassistant/switch/+/config"));

  m->port = device::PORT_ON;  // switched by another program meanwhile
  // Cleared so that the count below is of the second session alone. A new session does not have
  // the old one's subscriptions, so all of them are asked for again.
  broker.subscribed.clear();
  Online();
  EXPECT_EQ(On("ql502/12/state").back(), "ON");
  EXPECT_EQ(broker.subscribed.size(), 10u);  // a new session subscribes again

  // Going offline marks the modules as well as the bridge, so a client that looks at a module's
  // own topic alone also sees that it cannot be reached.
  bridge->Offline();
  EXPECT_EQ(On("ql502/12/availability").back(), "offline");
  EXPECT_EQ(On("ql502/bridge/ql502-bench/status").back(), "offline");
}

TEST_F(Bridge, EveryExchangeHoldsTheModulesLockAndABusyModuleIsAnError) {
  Start();
  // A short wait keeps the busy case below quick, as the bridge goes on trying for the lock until
  // this time is over.
  bridge->LockWait = std::chrono::milliseconds(20);
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  m->trace.clear();
  Send("ql502/12/set", "ON");
  loop.ProcessMessages();
  // The letters are the fake's record of the calls: lock, write, read, unlock. The trace was
  // cleared after the arrival, so it holds this one command.
  EXPECT_EQ(m->trace, "LWRU");  // the request and its answer under the lock
  EXPECT_FALSE(m->locked);

  m->trace.clear();
  // A long list of busy answers, so that the lock stays taken through the retries of the whole
  // wait. The command then ends as an error, with neither a write nor a read in the trace.
  m->lock_tries.assign(1000, hid::Connection::Lock::Busy);
  Send("ql502/12/set", "OFF");
  loop.ProcessMessages();
  EXPECT_EQ(m->trace.find_first_of("WR"), std::string::npos);  // nothing sent
  EXPECT_EQ(m->port, device::PORT_ON);
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"cause\":\"busy"));
  EXPECT_EQ(On("ql502/12/state").back(), "ON");
}

TEST_F(Bridge, NoDiscoveryWhenAskedForNone) {
  options.discovery = false;
  Start();
  Arrive(Module(12, "/dev/hidraw3"));
  Online();
  for (const Published& p : broker.published)
    EXPECT_FALSE(p.topic.starts_with("homeassistant/")) << p.topic;
  // The birth topic and the search for earlier documents belong to discovery as well, so without
  // it they are not subscribed to either.
  for (const std::string& topic : broker.subscribed)
    EXPECT_FALSE(topic.starts_with("homeassistant/")) << topic;
  // One state from the arrival and one from Online: switching discovery off takes nothing from the
  // module's own topics.
  EXPECT_EQ(On("ql502/12/state").size(), 2u);
}

// Who switched the load, and what the state topic says after it: always what the module reports,
// published once for each change and never when nothing changed.
TEST(BridgeState, FollowsTheModuleWhoeverSwitchesIt) {
  // A report that answers a switch with another command's code: the module took the value.
  device::TReport wrong{};
  wrong[1] = device::CMD_FAMILY_ID;
  struct Row {
    const char* who;
    std::function<void(World&, FakeModule&, const std::string& node)> act;
    std::vector<std::string> states;  // after the arrival's OFF
    std::string error;                // in the one error object, or empty: none
  };
  // Two rows show where the limits lie. A close seen before the switch leads to a read that finds
  // OFF and publishes nothing, and the switch after it goes unseen without another close. In the
  // poll's row there are two ticks but one ON, since the second read finds no change.
  const Row rows[] = {
      {"the bridge, by a command",
       [](World& w, FakeModule&, const std::string&) {
         w.Send("ql502/12/set", "ON");
         w.loop.ProcessMessages();
       },
       {"ON"},
       ""},
      {"another program, seen closing the node",
       [](World& w, FakeModule& m, const std::string& node) {
         m.port = device::PORT_ON;
         World::CloseNode(node);
         w.WakeForCloses();
       },
       {"ON"},
       ""},
      {"another program that only read the module",
       [](World& w, FakeModule&, const std::string& node) {
         World::CloseNode(node);
         w.WakeForCloses();
       },
       {},
       ""},
      {"a close before the switch is not the switch's",
       [](World& w, FakeModule& m, const std::string& node) {
         World::CloseNode(node);
         w.WakeForCloses();
         m.port = device::PORT_ON;  // the window, which keeps its node open
         w.WakeForCloses();
       },
       {},
       ""},
      {"the window, which keeps the node open: seen by the poll",
       [](World& w, FakeModule& m, const std::string&) {
         m.port = device::PORT_ON;
         w.WakeForCloses();
         w.Tick();
         w.Tick();
       },
       {"ON"},
       ""},
      {"a set the module stored without confirming it",
       [wrong](World& w, FakeModule& m, const std::string&) {
         m.reads.assign(3, Outcome::Answer(wrong));  // each attempt's answer
         w.Send("ql502/12/set", "ON");
         w.loop.ProcessMessages();
       },
       {"ON"},
       "\"cause\":\"not confirmed: the module did not confirm the switch; the module reads ON "
       "now\",\"status\":\"Ошибка записи PORT\""},
      {"a set that failed, and the read after it too",
       [](World& w, FakeModule& m, const std::string&) {
         m.writes.assign(6, Outcome::Fail());
         w.Send("ql502/12/set", "ON");
         w.loop.ProcessMessages();
       },
       {},
       "; its port could not be read either, so its state is not known\",\"status\":\"Ошибка "
       "записи PORT\""},
  };
  for (const Row& r : rows) {
    World w;
    w.Start();
    // The node has to be a file that exists, since the test opens and closes it and the kernel
    // reports closes of real files only.
    std::string node = w.Node("hidraw3");
    auto m = w.Arrive(Module(12, node));
    ASSERT_EQ(w.On("ql502/12/state"), std::vector<std::string>{"OFF"}) << r.who;
    r.act(w, *m, node);
    std::vector<std::string> states = w.On("ql502/12/state");
    // Takes off the OFF of the arrival, checked just above, which leaves what the row itself
    // caused.
    states.erase(states.begin());
    EXPECT_EQ(states, r.states) << r.who;
    EXPECT_TRUE(w.broker.Retained("ql502/12/state")) << r.who;
    std::vector<std::string> errors = w.On("ql502/12/error");
    if (r.error.empty()) {
      // The message is built only if the check fails, and then errors has a first element to show.
      EXPECT_TRUE(errors.empty()) << r.who << ": " << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u) << r.who;
      EXPECT_THAT(errors[0], HasSubstr(r.error)) << r.who;
    }
  }
}

// A module that hangs holds up its own lane only: the other module is switched, polled and
// announced meanwhile, and the hanging one's commands wait, the latest winning.
TEST_F(Bridge, AModuleThatHangsDelaysNoOther) {
  Start();
  auto hanging = Arrive(Module(1, "/dev/hidraw1"));
  auto other = Arrive(Module(2, "/dev/hidraw2"));
  // From here the lane keeps its jobs without running them, as if the module did not answer.
  // Waiting counts the jobs handed to the lane.
  lanes.Hold("/dev/hidraw1");
  Send("ql502/1/set", "ON");
  loop.ProcessMessages();
  ASSERT_EQ(lanes.Waiting("/dev/hidraw1"), 1u);  // taken by its lane, which does not come back
  // Starts with ON and ends with OFF, so each command changes the state. Ten changes and the
  // arrival's OFF make the eleven payloads expected below.
  for (int i = 0; i < 10; ++i) {
    Send("ql502/2/set", i % 2 ? "OFF" : "ON");
    loop.ProcessMessages();
  }
  EXPECT_EQ(On("ql502/2/state"), (std::vector<std::string>{"OFF", "ON", "OFF", "ON", "OFF", "ON",
                                                           "OFF", "ON", "OFF", "ON", "OFF"}));
  EXPECT_EQ(other->port, device::PORT_OFF);

  // The poll reads the other and leaves the hanging one alone; commands for it wait, and so do
  // the reads that Home Assistant's start asks for, while everything else is published at once.
  other->port = device::PORT_ON;  // by another program
  Tick();
  EXPECT_EQ(On("ql502/2/state").back(), "ON");
  Send("ql502/1/set", "OFF");
  Send("ql502/1/pulse", "2");
  Send("homeassistant/status", "online");
  loop.ProcessMessages();
  // Still one job: the later commands are held by the bridge and not queued on the lane. This is
  // what allows the pulse to replace the set OFF before either has run.
  EXPECT_EQ(lanes.Waiting("/dev/hidraw1"), 1u);
  EXPECT_EQ(On("ql502/1/availability"), (std::vector<std::string>{"online", "online"}));
  EXPECT_EQ(On("ql502/2/availability"), (std::vector<std::string>{"online", "online"}));
  EXPECT_EQ(On("ql502/2/state").back(), "ON");
  EXPECT_EQ(On("ql502/1/state"), std::vector<std::string>{"OFF"});
  EXPECT_EQ(hanging->sent.size(), 3u);  // the family, the ID and the arrival's read
  EXPECT_EQ(hanging->port, device::PORT_OFF);

  // It answers again: its set, then only the latest command, then the read that was owed,
  // published whatever it says since Home Assistant asked.
  lanes.Release("/dev/hidraw1");
  loop.ProcessMessages();
  // OFF is from the arrival and the first ON from the set that was held. The set OFF was replaced,
  // and the pulse's on changes nothing, so it publishes nothing. The second ON is the owed read,
  // published although the state is the same.
  EXPECT_EQ(On("ql502/1/state"), (std::vector<std::string>{"OFF", "ON", "ON"}));
  EXPECT_EQ(hanging->port, device::PORT_ON);  // the pulse's on; its off is due in 2 s
  EXPECT_EQ(Logged("module 1: set OFF confirmed"), 0);
  EXPECT_EQ(Logged("module 1: pulse 2 confirmed"), 1);
  EXPECT_EQ(hanging->sent.back()[1], device::CMD_GET_PORT);
  EXPECT_TRUE(On("ql502/1/error").empty());
}

// A module removed while its lane hangs is offline at once; what it was doing comes to nothing,
// and a pulse's on that may have reached it owes its off for when it returns.
TEST_F(Bridge, AHangingModuleRemovedIsOfflineAtOnce) {
  Start();
  auto m = Arrive(Module(1, "/dev/hidraw1"));
  lanes.Hold("/dev/hidraw1");
  // The on is already with the lane when the module goes, so the bridge cannot know whether it
  // reached the load. It therefore keeps the off as owed, and the error says so.
  Send("ql502/1/pulse", "5");
  loop.ProcessMessages();
  Leave(m);
  EXPECT_EQ(On("ql502/1/availability").back(), "offline");
  ASSERT_EQ(On("ql502/1/error").size(), 1u);
  EXPECT_EQ(On("ql502/1/error")[0],
            mqtt::ErrorPayload("pulse 5", mqtt::Absent() + "; the off is sent when it returns",
                               std::nullopt));
  EXPECT_EQ(lanes.Waiting("/dev/hidraw1"), 0u);  // dropped with the lane

  // The module comes back under another path. What is owed belongs to the ID, so the off must
  // still find it.
  FakeModule back = Module(1, "/dev/hidraw5");
  back.port = device::PORT_ON;
  auto again = Arrive(back);
  EXPECT_EQ(again->port, device::PORT_OFF);
  EXPECT_EQ(On("ql502/1/state").back(), "OFF");
  EXPECT_EQ(Logged("module 1: back; the off of its pulse is sent now"), 1);
}

TEST_F(Bridge, AClosedNodeReadsOnlyItsModuleAndNoneOnceItIsGone) {
  Start();
  std::string node1 = Node("hidraw1"), node2 = Node("hidraw2");
  auto a = Arrive(Module(1, node1));
  auto b = Arrive(Module(2, node2));
  // The counts are taken after both arrivals, so the differences below are the reads caused by the
  // closes alone.
  std::size_t a_sent = a->sent.size(), b_sent = b->sent.size();
  CloseNode(node2);
  CloseNode(node2);  // ql502ctl closes its connection and its lock's descriptor
  WakeForCloses();
  EXPECT_EQ(a->sent.size(), a_sent);
  EXPECT_EQ(b->sent.size(), b_sent + 1);  // one read for the wake-up's closes
  EXPECT_EQ(b->sent.back()[1], device::CMD_GET_PORT);

  Leave(b);
  // The file still exists, so it can be opened and closed as before. Once the module has left,
  // this must not lead to a read.
  CloseNode(node2);
  WakeForCloses();
  EXPECT_EQ(b->sent.size(), b_sent + 1);
  EXPECT_EQ(On("ql502/2/state"), std::vector<std::string>{"OFF"});
}

TEST_F(Bridge, ThePollSkipsABusyModuleAndSaysAFailureOnce) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  m->trace.clear();
  // Three busy answers are ready but the poll may use only one, shown by the single B in the
  // trace. A command would wait for the lock; a poll leaves the module alone until the next tick.
  m->lock_tries.assign(3, hid::Connection::Lock::Busy);  // another program's exchange
  m->port = device::PORT_ON;
  Tick();
  EXPECT_EQ(m->trace, "B");  // tried once, nothing sent, no waiting
  EXPECT_TRUE(On("ql502/12/error").empty());
  EXPECT_EQ(On("ql502/12/state"), std::vector<std::string>{"OFF"});

  m->lock_tries.clear();
  Tick();
  EXPECT_EQ(On("ql502/12/state"), (std::vector<std::string>{"OFF", "ON"}));

  // Three polls with three attempts each use up nine failures. They are one lasting fault, so they
  // give one error message and not three.
  m->writes.assign(9, Outcome::Fail());  // three polls' attempts
  Tick();
  Tick();
  Tick();
  ASSERT_EQ(On("ql502/12/error").size(), 1u);
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"command\":\"read\""));
  EXPECT_THAT(On("ql502/12/error")[0], HasSubstr("\"status\":\"Ошибка чтения PORT\""));
  m->port = device::PORT_OFF;
  // The good read in between ends the fault. The three failures after it are then a new one and
  // give the second error.
  Tick();  // answers again
  m->writes.assign(3, Outcome::Fail());
  Tick();
  EXPECT_EQ(On("ql502/12/state").back(), "OFF");
  EXPECT_EQ(On("ql502/12/error").size(), 2u);  // a new failure after a good read is said again
}

TEST_F(Bridge, NoPollWhenAskedForNone) {
  options.poll = std::chrono::milliseconds(0);
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  std::size_t sent = m->sent.size();
  // Changed directly in the fake, so only a read could find it. With the poll off, the tick must
  // send no report and the state topic keeps its OFF.
  m->port = device::PORT_ON;
  Tick();
  EXPECT_EQ(m->sent.size(), sent);
  EXPECT_EQ(On("ql502/12/state"), std::vector<std::string>{"OFF"});
}

TEST_F(Bridge, GhostsOfAnEarlierRunAreOfflineAndAnotherBridgesUntouched) {
  Start();
  Arrive(Module(12, "/dev/hidraw3"));
  Online();
  // Another bridge on the same prefix with its own client ID. Its documents have the same form and
  // differ in the status topic they name.
  mqtt::Options shed = options;
  shed.client_id = "ql502-shed";
  auto document = [](const mqtt::Options& by, std::uint32_t id) {
    return mqtt::DiscoveryPayload(by, id, mqtt::Entity::Switch, "m", "1");
  };
  std::size_t published = broker.published.size();
  Send("homeassistant/switch/ql502_12/config", document(options, 12), true);   // held now
  Send("homeassistant/switch/ql502_13/config", document(options, 13), true);   // gone
  Send("homeassistant/switch/ql502_14/config", document(shed, 14), true);      // another's
  Send("homeassistant/switch/ql502_15/config", document(options, 15), false);  // live, not kept
  Send("homeassistant/switch/lamp/config", "{\"name\":\"Lamp\"}", true);       // not ours at all
  loop.ProcessMessages();
  // Five messages, one publication. Module 13 alone is in a retained document of this bridge
  // without being present, so it is marked offline for the clients that still show it.
  ASSERT_EQ(broker.published.size(), published + 1);
  EXPECT_EQ(broker.published.back().topic, "ql502/13/availability");
  EXPECT_EQ(broker.published.back().payload, "offline");
  EXPECT_TRUE(broker.published.back().retain);
  EXPECT_EQ(Logged("module 13: announced by an earlier run"), 1);
  EXPECT_EQ(Logged("ignored"), 0);  // none of them is a command, nor logged as one
}

TEST_F(Bridge, HomeAssistantsBirthAnnouncesEveryModuleAgain) {
  options.ids = {12, 40};
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  Online();
  m->port = device::PORT_ON;  // switched meanwhile, unseen
  broker.published.clear();
  // Home Assistant going away needs no reply; its start is what asks for everything afresh.
  Send("homeassistant/status", "offline");
  EXPECT_TRUE(broker.published.empty());
  Send("homeassistant/status", "online");
  loop.ProcessMessages();
  std::vector<std::string> topics;
  for (const Published& p : broker.published) topics.push_back(p.topic + " " + p.payload);
  EXPECT_THAT(topics, ::testing::Contains("ql502/12/availability online"));
  EXPECT_THAT(topics, ::testing::Contains("ql502/12/state ON"));
  EXPECT_THAT(topics, ::testing::Contains("ql502/40/availability offline"));
  // Once for each module, present or not: without its documents the absent 40 would be missing in
  // Home Assistant instead of shown as unavailable.
  for (mqtt::Entity e : mqtt::ENTITIES) {
    EXPECT_EQ(On(mqtt::DiscoveryTopic(options, 12, e)).size(), 1u);
    EXPECT_EQ(On(mqtt::DiscoveryTopic(options, 40, e)).size(), 1u);
  }
  EXPECT_TRUE(broker.Retained("ql502/12/state"));
}

TEST(BridgeForget, ClearsEveryRetainedTopicOfTheModules) {
  mqtt::Options o;
  RecordingBroker broker;
  // An empty retained payload is how MQTT removes the message a broker keeps on a topic. This test
  // needs no bridge and no module, since Forget works from the options and the IDs alone.
  mqtt::Forget(o, broker, {9, 10});
  std::vector<std::string> expected = mqtt::RetainedTopics(o, 9);
  for (const std::string& t : mqtt::RetainedTopics(o, 10)) expected.push_back(t);
  std::vector<std::string> cleared;
  for (const Published& p : broker.published) {
    EXPECT_EQ(p.payload, "") << p.topic;
    EXPECT_TRUE(p.retain) << p.topic;
    cleared.push_back(p.topic);
  }
  // Compared as lists, so the order counts too: the topics of 9 first, then those of 10, with none
  // left out or cleared twice.
  EXPECT_EQ(cleared, expected);
}

// ---- answers that belong to their question ----

// What was answered where: "TOPIC|CORRELATION outcome exit state status-or-null cause".
std::vector<std::string> Answers(const RecordingBroker& broker) {
  std::vector<std::string> out;
  for (const Published& p : broker.published) {
    // Publications without reply properties are states, errors and announcements, not answers. A
    // JSON request's answer passes here as well, with an empty correlation, so its line has
    // nothing between the bar and the outcome.
    if (!p.with) continue;
    std::string why;
    std::optional<mqtt::ReadAnswer> a = mqtt::ParseAnswer(p.payload, why);
    // An answer that cannot be read still becomes a line, so the comparison fails with the reason
    // in view and the answer is not silently left out.
    if (!a) {
      out.push_back(p.topic + " unreadable: " + why);
      continue;
    }
    std::string line = p.topic + "|" + p.with->correlation + " " +
                       std::string(status::Info(a->answer.outcome).name) + " " +
                       std::to_string(status::Info(a->answer.outcome).exit) + " " +
                       (a->answer.on ? (*a->answer.on ? "ON" : "OFF") : "-") + " " +
                       a->answer.status.value_or("null");
    if (a->transaction) line += " t=" + *a->transaction;
    out.push_back(line);
  }
  return out;
}

struct BridgeAnswers : ::testing::Test, World {
  // The answer topic is the same for each question, so the correlation is what tells the answers
  // of one test apart.
  void Ask(const std::string& topic, const std::string& payload, const std::string& correlation) {
    mqtt::V5Reply asks{"ql502/ctl/s/answer", correlation};
    bridge->Message(topic, payload, false, &asks);
  }
};

// Each outcome as the command's one answer, on its Response Topic with its Correlation Data.
TEST(BridgeAnswerTable, EachOutcomeIsTheOneAnswerOfItsCommand) {
  const std::string on = status::LOAD_ON, off = status::LOAD_OFF;
  struct Row {
    const char* name;
    std::function<void(World&, FakeModule&)> before;  // the module's fault, the bridge's wait
    const char* topic;
    const char* payload;
    std::string answer;  // after "ql502/ctl/s/answer|c1 "
  };
  // The number of failures chooses the case. Three use up the attempts of the set, and the read
  // after it answers OFF; six use up that read too, and the state is unknown, shown as "-". For a
  // get, three are enough, as nothing follows it.
  const Row rows[] = {
      {"set ON", nullptr, "ql502/12/set", "ON", "done 0 ON " + on},
      {"set OFF", nullptr, "ql502/12/set", "OFF", "done 0 OFF " + off},
      {"get, the load on", [](World&, FakeModule& m) { m.port = device::PORT_ON; }, "ql502/12/get",
       "", "done 0 ON " + on},
      {"get, the load off", nullptr, "ql502/12/get", "", "done 0 OFF " + off},
      {"not confirmed, read back",  // the read after it answers
       [](World&, FakeModule& m) { m.writes.assign(3, Outcome::Fail()); }, "ql502/12/set", "ON",
       "not-confirmed 1 OFF " + std::string(status::SET_PORT_FAILED)},
      {"not confirmed, not read back either",
       [](World&, FakeModule& m) { m.writes.assign(6, Outcome::Fail()); }, "ql502/12/set", "ON",
       "not-confirmed 1 - " + std::string(status::SET_PORT_FAILED)},
      {"get not answered", [](World&, FakeModule& m) { m.writes.assign(3, Outcome::Fail()); },
       "ql502/12/get", "", "not-confirmed 1 - " + std::string(status::GET_PORT_FAILED)},
      {"busy: nothing sent",
       [](World& w, FakeModule& m) {
         w.bridge->LockWait = std::chrono::milliseconds(20);
         m.lock_tries.assign(1000, hid::Connection::Lock::Busy);
       },
       "ql502/12/set", "ON", "busy 75 - null"},
      {"absent", nullptr, "ql502/40/set", "ON", "not-found 2 - null"},
      {"absent, get", nullptr, "ql502/40/get", "", "not-found 2 - null"},
      {"not a payload of set", nullptr, "ql502/12/set", "on", "usage 64 - null"},
  };
  for (const Row& r : rows) {
    World w;
    // Module 40 is listed but not present, which makes this bridge the one that has to answer
    // not-found for it. An ID it does not serve would get no answer at all.
    w.options.ids = {12, 40};
    w.Start();
    auto m = w.Arrive(Module(12, "/dev/hidraw3"));
    if (r.before) r.before(w, *m);
    w.broker.published.clear();
    mqtt::V5Reply asks{"ql502/ctl/s/answer", "c1"};
    w.bridge->Message(r.topic, r.payload, false, &asks);
    w.loop.ProcessMessages();
    // ElementsAre with one element also fails on a second answer, so each question is shown to get
    // exactly one.
    EXPECT_THAT(Answers(w.broker), ::testing::ElementsAre("ql502/ctl/s/answer|c1 " + r.answer))
        << r.name;
  }
}

TEST_F(BridgeAnswers, NoAnswerWithoutAResponseTopicAndNoneForAnotherBridgesModule) {
  Start();
  Arrive(Module(12, "/dev/hidraw3"));
  broker.published.clear();
  Send("ql502/12/set", "ON");
  // No IDs are listed here and 77 is not present, so another bridge may serve it. An answer of
  // not-found from this one could contradict that bridge's own.
  Ask("ql502/77/set", "ON", "c1");                       // served elsewhere
  Send("ql502/12/request", R"({"command":"set OFF"})");  // nowhere to answer
  loop.ProcessMessages();
  EXPECT_THAT(Answers(broker), ::testing::IsEmpty());
  EXPECT_EQ(On("ql502/12/state").back(), "ON");
}

// Of a burst for one module only the latest runs; each earlier one that asked is told so, and
// a 3.1.1 client's JSON request beside an MQTT 5 client's is answered on its own topic.
TEST_F(BridgeAnswers, ALaterCommandSupersedesAndEachClientGetsItsOwnAnswer) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  broker.published.clear();
  m->trace.clear();
  // Four commands are queued before the loop runs, two from each kind of client. Each new one ends
  // the one before it, so three are answered as superseded, in the order they came, and the get
  // alone reaches the module.
  Ask("ql502/12/set", "ON", "first");
  Send("ql502/12/request", R"({"command":"set OFF","transaction":"old"})");
  Ask("ql502/12/set", "ON", "last");
  Send("ql502/12/request", R"({"command":"get","transaction":7})");
  loop.ProcessMessages();
  EXPECT_THAT(Answers(broker),
              ::testing::ElementsAre(
                  "ql502/ctl/s/answer|first superseded 6 - null",
                  "ql502/12/response| superseded 6 - null t=\"old\"",
                  "ql502/ctl/s/answer|last superseded 6 - null",
                  "ql502/12/response| done 0 OFF " + std::string(status::LOAD_OFF) + " t=7"));
  // One lock, write, read and unlock: the get's. The port is still OFF because neither set ON was
  // sent.
  EXPECT_EQ(m->trace, "LWRU");  // one exchange: the get's; the sets never ran
  EXPECT_EQ(m->port, device::PORT_OFF);

  // Two scripts, one after the other: each gets its own.
  broker.published.clear();
  Ask("ql502/12/set", "ON", "a");
  loop.ProcessMessages();
  Send("ql502/12/request", R"({"command":"set OFF","transaction":"b"})");
  loop.ProcessMessages();
  EXPECT_THAT(Answers(broker),
              ::testing::ElementsAre(
                  "ql502/ctl/s/answer|a done 0 ON " + std::string(status::LOAD_ON),
                  "ql502/12/response| done 0 OFF " + std::string(status::LOAD_OFF) + " t=\"b\""));
}

// A pulse is answered once its off is done; a command that replaces the off supersedes it; an
// off due while the module is away is answered at once, the off still owed.
TEST_F(BridgeAnswers, APulseIsAnsweredWhenItsOffIsDone) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  broker.published.clear();
  Ask("ql502/12/pulse", "0.5", "p1");
  loop.ProcessMessages();
  EXPECT_EQ(m->port, device::PORT_ON);
  // The on has been confirmed, but the pulse is not finished, so there must be no answer yet. It
  // comes after the tick, with the state OFF.
  EXPECT_THAT(Answers(broker), ::testing::IsEmpty());
  Tick();
  EXPECT_THAT(Answers(broker), ::testing::ElementsAre("ql502/ctl/s/answer|p1 done 0 OFF " +
                                                      std::string(status::LOAD_OFF)));

  broker.published.clear();
  Ask("ql502/12/pulse", "0.5", "p2");
  loop.ProcessMessages();
  // The set takes the place of the pulse's pending off. The pulse is answered as superseded and
  // the set as done, and the load stays on because the tick has nothing left to switch.
  Ask("ql502/12/set", "ON", "s");
  loop.ProcessMessages();
  Tick();  // the off was replaced: nothing more comes
  EXPECT_THAT(Answers(broker), ::testing::ElementsAre("ql502/ctl/s/answer|p2 superseded 6 - null",
                                                      "ql502/ctl/s/answer|s done 0 ON " +
                                                          std::string(status::LOAD_ON)));
  EXPECT_EQ(m->port, device::PORT_ON);

  broker.published.clear();
  Ask("ql502/12/pulse", "0.5", "p3");
  loop.ProcessMessages();
  Leave(m);
  // The off falls due with no module to take it. The client gets not-found now and does not wait
  // for a return that may not come, and the cause warns that the load may still be on.
  Tick();
  ASSERT_EQ(Answers(broker).size(), 1u);
  EXPECT_EQ(Answers(broker)[0], "ql502/ctl/s/answer|p3 not-found 2 - null");
  EXPECT_THAT(broker.published.back().payload, HasSubstr("the load may still be on"));
}

TEST_F(BridgeAnswers, ACommandWaitingWhenItsModuleLeavesIsAnsweredNotFound) {
  Start();
  auto m = Arrive(Module(12, "/dev/hidraw3"));
  broker.published.clear();
  // Unlike the plain set in the earlier test, this one asked for an answer. Dropping it silently
  // would leave the client waiting, so the removal answers it.
  Ask("ql502/12/set", "ON", "w");
  Leave(m);  // before the loop runs the command
  loop.ProcessMessages();
  EXPECT_THAT(Answers(broker), ::testing::ElementsAre("ql502/ctl/s/answer|w not-found 2 - null"));
}

}  // namespace
