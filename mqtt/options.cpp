/*
 * Turns the command line and an optional file of key = value lines into one set of options, checks
 * it, and reads the files that it names. Both sources go through the same table of settings, whose
 * setters store a value only once it has passed and otherwise say what is wrong without saying
 * where; the caller adds the file and line, or the option. Load calls Parse, which applies the
 * file, then the arguments over it, then the checks that need the whole; Load then reads the
 * password and tries the TLS files. Callers look at the exit code first: zero or more means the
 * options are not to be run.
 */
#include "mqtt/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "device/numbers.h"
#include "mqtt/topics.h"

namespace mqtt {

namespace {

// A failed setting: what is wrong with it, without where.
struct Bad {
  std::string what;
};

// The NUL is found only because the string is built with an explicit length of 3. Empty text is
// refused first, which front() and back() rely on. An inner empty level, as in "a//b", passes.
bool TopicSafe(const std::string& text) {
  // A topic level or prefix: no wildcards, no NUL, not empty, no empty level at either end.
  return !text.empty() && text.find_first_of(std::string("+#\0", 3)) == std::string::npos &&
         text.front() != '/' && text.back() != '/';
}

// A setting that goes into the protocol as a string: what libmosquitto would refuse.
std::optional<Bad> ProtocolText(std::string_view value, const char* name) {
  // TextFault's messages begin with their verb, so the name in front makes a sentence: "the prefix
  // is not UTF-8 (byte 3)".
  if (std::optional<std::string> fault = TextFault(value))
    return Bad{std::string(name) + " " + *fault};
  return std::nullopt;
}

// The first level or levels of topics the bridge publishes and subscribes to.
std::optional<Bad> SetTopicPrefix(std::string& field, const std::string& value, const char* name) {
  // With this check first, the value quoted in the message below holds no control character and
  // cannot break a log line. Empty text passes here and is caught by TopicSafe, so front() further
  // down always has a character.
  if (auto bad = ProtocolText(value, name)) return bad;
  if (!TopicSafe(value))
    return Bad{std::string(name) +
               " may not be empty, hold '+' or '#', or start or end with '/': '" + value + "'"};
  // The broker keeps topics that start with '$' to itself: it would take the bridge's messages
  // and deliver none.
  if (value.front() == '$') return Bad{std::string(name) + " may not start with '$'"};
  field = value;
  return std::nullopt;
}

std::optional<Bad> SetBroker(Options& o, const std::string& url) {
  std::string rest;
  if (url.starts_with("mqtt://")) {
    o.tls = false;
    o.port = 1883;
    rest = url.substr(7);
  } else if (url.starts_with("mqtts://")) {
    o.tls = true;
    o.port = 8883;
    rest = url.substr(8);
  } else {
    return Bad{"the broker is mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'"};
  }
  std::string host = rest, port;
  // The brackets keep the address's own colons apart from the one before the port. After the ']'
  // only nothing or ":PORT" may follow.
  if (rest.starts_with("[")) {  // an IPv6 address
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return Bad{"no ']' after the IPv6 address in '" + url + "'"};
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(":"))
      return Bad{"unexpected text after the host in '" + url + "'"};
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return Bad{"no port after ':' in '" + url + "'"};
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return Bad{"no port after ':' in '" + url + "'"};
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos)
    return Bad{"no host name in '" + url + "'"};
  if (!port.empty()) {
    // The upper bound is given to the parser, but 0 is a valid decimal and has to be refused here.
    std::optional<std::uint64_t> n = numbers::Decimal(port, 65535);
    if (!n || *n < 1) return Bad{"the port is 1 to 65535, not '" + port + "'"};
    o.port = static_cast<int>(*n);
  }
  o.host = host;
  return std::nullopt;
}

// The spellings are exact and in lower case. An empty value is refused, so ReadFile puts "true" in
// its place before it calls a flag's setter.
std::optional<Bad> SetFlag(bool& flag, const std::string& value, const char* name) {
  if (value == "true" || value == "yes" || value == "1") {
    flag = true;
  } else if (value == "false" || value == "no" || value == "0") {
    flag = false;
  } else {
    return Bad{std::string(name) + " is true or false, not '" + value + "'"};
  }
  return std::nullopt;
}

// The settings of both the file and the command line, by their long names.
struct Setting {
  const char* name;
  // False for a flag: on the command line it then takes no value, and in the file an empty value
  // means true.
  bool takes_value;
  std::function<std::optional<Bad>(Options&, const std::string&)> set;
};

// Appends where other setters replace, so IDs from the file and the command line add up: "id = 5"
// and --id 7 serve both. A repeated ID is dropped, and the order of first mention is kept: 5, 7, 5
// gives 5, 7.
std::optional<Bad> AddId(std::vector<std::uint32_t>& ids, const std::string& v) {
  std::optional<std::uint64_t> id = numbers::Decimal(v, 0xFFFFFFFFu);
  if (!id) return Bad{"the ID is a decimal number from 0 to 4294967295, not '" + v + "'"};
  if (std::find(ids.begin(), ids.end(), *id) == ids.end())
    ids.push_back(static_cast<std::uint32_t>(*id));
  return std::nullopt;
}

// For values that need only be present. File names come here without a UTF-8 check, since they do
// not go into the protocol; the user name has passed ProtocolText before.
std::optional<Bad> Text(std::string& field, const std::string& value, const char* name) {
  if (value.empty()) return Bad{std::string(name) + " is empty"};
  field = value;
  return std::nullopt;
}

// Built at the first call and constant from then on, so the pointers that Find gives out stay
// valid. An entry added here is at once both a key of the file and a long option; the help text
// has to be extended by hand.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"broker", true, SetBroker},
      {"client-id", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         if (auto bad = ProtocolText(v, "the client ID")) return bad;
         // TopicSafe refuses '/' only at the ends, so an inner one needs a test of its own: the ID
         // has to stay a single topic level.
         if (!TopicSafe(v) || v.find('/') != std::string::npos)
           return Bad{"the client ID may not be empty nor hold '/', '+' or '#': '" + v + "'"};
         o.client_id = v;
         return std::nullopt;
       }},
      {"username", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         if (auto bad = ProtocolText(v, "the user name")) return bad;
         return Text(o.username, v, "the user name");
       }},
      {"password-file", true,
       [](Options& o, const std::string& v) {
         return Text(o.password_file, v, "the password file's name");
       }},
      {"cafile", true,
       [](Options& o, const std::string& v) { return Text(o.cafile, v, "the CA file's name"); }},
      {"cert", true,
       [](Options& o, const std::string& v) {
         return Text(o.cert, v, "the certificate file's name");
       }},
      {"key", true,
       [](Options& o, const std::string& v) { return Text(o.key, v, "the key file's name"); }},
      {"prefix", true,
       [](Options& o, const std::string& v) { return SetTopicPrefix(o.prefix, v, "the prefix"); }},
      {"discovery-prefix", true,
       [](Options& o, const std::string& v) {
         return SetTopicPrefix(o.discovery_prefix, v, "the discovery prefix");
       }},
      {"no-discovery", false,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         // The setting is the opposite of the field, so the flag is read into a local first:
         // "no-discovery = false" in the file turns discovery on.
         bool off = false;
         if (auto bad = SetFlag(off, v, "no-discovery")) return bad;
         o.discovery = !off;
         return std::nullopt;
       }},
      {"id", true, [](Options& o, const std::string& v) { return AddId(o.ids, v); }},
      {"poll", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         std::optional<double> seconds = numbers::Seconds(v, 86400.0);
         // Zero passes as "never", while anything between 0 and 0.1 is refused rather than rounded
         // to some other rate.
         if (!seconds || (*seconds > 0 && *seconds < 0.1))
           return Bad{"poll is 0 (never) or seconds from 0.1 to 86400, not '" + v + "'"};
         // Rounded to the nearest millisecond, so a product that lands just under a whole number
         // does not lose one: 0.25 gives 250 ms.
         o.poll = std::chrono::milliseconds(std::llround(*seconds * 1000));
         return std::nullopt;
       }},
      {"pulse-seconds", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         // Exactly what a pulse command takes, since it is sent as one.
         if (!ParseCommand(Command::Kind::Pulse, v))
           return Bad{
               "pulse-seconds is seconds such as 5 or 0.5, above 0 and at most 86400, not '" + v +
               "'"};
         o.pulse_seconds = v;
         return std::nullopt;
       }},
      {"forget", true, [](Options& o, const std::string& v) { return AddId(o.forget, v); }},
  };
  return settings;
}

// Exact names only, without the leading dashes. Null means unknown; "config", "help" and "version"
// are not in the table, and their callers deal with them by name.
const Setting* Find(std::string_view name) {
  for (const Setting& s : Settings())
    if (name == s.name) return &s;
  return nullptr;
}

// The '\r' is among the trimmed characters, so a file with CRLF line ends reads like one with
// plain newlines.
std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Reads the file's settings into `o`; a message naming the file and line when one is wrong.
std::optional<std::string> ReadFile(const std::string& file, Options& o) {
  std::string error;
  std::optional<std::string> text = ReadSmallFile(file, error);
  if (!text) return error;
  std::size_t number = 0;
  // A last line without a newline still counts: find gives npos, min cuts it to the size, and
  // start then lies past the end. A newline at the very end adds no further line, and an empty
  // file sets nothing without being a fault.
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = std::min(text->find('\n', start), text->size());
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    ++number;
    std::string where = file + ":" + std::to_string(number) + ": ";
    if (line.size() > MAX_LINE) return where + "a line over " + std::to_string(MAX_LINE) + " bytes";
    if (line.find('\0') != std::string::npos) return where + "a NUL byte";
    std::string trimmed = Trim(std::string(line));
    // A '#' opens a comment only as the first character of the trimmed line; later in the line it
    // belongs to the value.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // The first '=' divides, so a value may hold more of them: "cafile = /a=b.pem" names the file
    // "/a=b.pem".
    std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return where + "not a 'key = value' line";
    std::string key = Trim(trimmed.substr(0, eq)), value = Trim(trimmed.substr(eq + 1));
    const Setting* s = Find(key);
    // These two come before the general cases for a reason: "config" is not in the table and would
    // be called unknown, while "forget" is in it and would be carried out from the file.
    if (key == "config") return where + "'config' cannot be set in a configuration file";
    if (key == "forget") return where + "'forget' is a command of the command line, not a setting";
    if (!s) return where + "unknown key '" + key + "'";
    // A flag may be written "no-discovery =" and is then true; without the '=' the line was
    // refused above. Where a key comes twice the later one wins, except for "id", which collects.
    if (auto bad = s->set(o, s->takes_value ? value : (value.empty() ? "true" : value)))
      return where + bad->what;
  }
  return std::nullopt;
}

// What the whole asks that its parts cannot: a message, or none.
std::optional<std::string> Check(const Options& o) {
  // These pairs can be judged only after both sources are merged, since the file may give the user
  // name and the command line the password file.
  if (!o.password_file.empty() && o.username.empty()) return "password-file needs a username";
  if (!o.tls && !(o.cafile.empty() && o.cert.empty() && o.key.empty()))
    return "cafile, cert and key need an mqtts:// broker";
  if (o.cert.empty() != o.key.empty()) return "cert and key go together";
  // Room for the rest of the longest topic: "/4294967295/availability" and the like.
  constexpr std::size_t kRest = 64;
  // With a limit of 65,535 bytes the prefix and the client ID may take 65,471 together. Each has
  // passed the limit by itself, but the topics join them.
  if (o.prefix.size() + o.client_id.size() + kRest > MAX_TEXT)
    return "prefix and client-id together make topics over 65,535 bytes";
  if (o.discovery_prefix.size() + kRest > MAX_TEXT)
    return "discovery-prefix makes topics over 65,535 bytes";
  return std::nullopt;
}

// What a file that is not a regular one is, in words.
const char* Kind(mode_t mode) {
  // Null where none of these types fits; the caller then leaves the words out of its message.
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

// The one table behind both Help and ExitCodes, printed in this order. A new exit code needs its
// row here to appear in either.
constexpr ExitInfo kExits[] = {
    {EXIT_OK, "stopped by SIGINT or SIGTERM"},
    {EXIT_USAGE, "bad usage"},
    {EXIT_UNAVAILABLE, "--forget: the broker was not reached, nothing was cleared"},
    {EXIT_INTERNAL, "internal failure"},
    {EXIT_OUTPUT, "standard output could not be written (--help, --version)"},
    {EXIT_CREDENTIALS, "the broker refused the credentials"},
    {EXIT_CONFIG, "bad configuration"},
};

// The text has to end with the "Exit codes:" heading, because Help appends the rows of kExits
// straight after it. The defaults named here are plain text, so a change to one in the code, such
// as the ports in SetBroker, has to be made here too.
constexpr char kHelp[] =
    "usage: ql502-mqtt [OPTION]...\n"
    "Serves every accepted QL502 module on an MQTT broker, each by its ID, with Home Assistant\n"
    "discovery.\n"
    "\n"
    "  --broker URL             mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS);\n"
    "                           default mqtt://localhost\n"
    "  --client-id NAME         default ql502- and the host name\n"
    "  --username NAME\n"
    "  --password-file FILE     the password's file, which others may not read\n"
    "  --cafile FILE            the CA that signs the broker's certificate (default: the\n"
    "                           system's); the certificate and host name are always verified\n"
    "  --cert FILE, --key FILE  a client certificate and its key\n"
    "  --prefix TEXT            of the topics, default ql502\n"
    "  --discovery-prefix TEXT  default homeassistant\n"
    "  --no-discovery           publish no discovery documents\n"
    "  --id N                   serve only this module (repeatable)\n"
    "  --poll SECONDS           read each module so often, for what other programs switch\n"
    "                           unseen (default 10; 0: never)\n"
    "  --pulse-seconds SECONDS  the pulse of Home Assistant's button (default 1)\n"
    "  --forget ID              clear this module's retained topics on the broker and end\n"
    "                           (repeatable)\n"
    "  --config FILE            key = value lines with the long options' names (default\n"
    "                           /etc/ql502/mqtt.conf where it exists)\n"
    "  -h, --help, -V, --version\n"
    "\n"
    "Every file it reads is a regular file of at most 1 MiB. SIGHUP reads the configuration\n"
    "again: a valid one is applied with one new connection, a bad one is logged and the\n"
    "running one kept.\n"
    "\n"
    "Exit codes:\n";

}  // namespace

// Goes over the arguments twice, first for --config alone and then for the rest, because the
// file's values must be in place before the command line overrides them. Help and version skip
// only the checks at the end: a bad file or a bad argument is still reported, even beside --help.
Parsed Parse(std::span<const std::string> args, const std::string& default_config,
             const std::string& host_name) {
  Parsed p;
  auto usage = [&p](std::string message) {
    p.exit = EXIT_USAGE;
    p.message = std::move(message);
    return p;
  };

  // The file first, so the command line overrides it: find --config before anything else.
  std::optional<std::string> config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--config") {
      if (i + 1 >= args.size()) return usage("--config needs a file");
      if (config) return usage("--config given twice");
      config = args[++i];
    } else if (a.starts_with("--config=")) {
      if (config) return usage("--config given twice");
      config = a.substr(9);
    }
  }
  if (config && config->empty()) return usage("--config needs a file");
  struct stat st;
  std::string file = config ? *config : default_config;
  // A file named by --config is read in any case, so a missing one is a fault; the default file is
  // read only where stat finds it, and its absence is no fault.
  bool read_file = config || (!file.empty() && stat(file.c_str(), &st) == 0);
  if (read_file) {
    if (std::optional<std::string> bad = ReadFile(file, p.options)) {
      p.exit = EXIT_CONFIG;
      p.message = *bad;
      return p;
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    // A copy, since an option written as --name=value is cut down to its name below.
    std::string a = args[i];
    if (a == "--") {
      // There are no positional arguments, so "--" may only come last.
      if (i + 1 < args.size()) return usage("unexpected argument '" + args[i + 1] + "'");
      break;
    }
    if (a == "--help" || a == "-h") {
      p.options.help = true;
      continue;
    }
    if (a == "--version" || a == "-V") {
      p.options.version = true;
      continue;
    }
    if (a == "--config") {
      // The first pass has already taken the file's name; it is stepped over here so that it does
      // not count as an unexpected argument.
      ++i;
      continue;
    }
    if (a.starts_with("--config=")) continue;
    if (!a.starts_with("--")) return usage("unexpected argument '" + a + "'");
    // Unset and empty differ: "--cafile=" has an empty value, which the setter refuses, while
    // "--cafile" alone takes the next argument.
    std::optional<std::string> value;
    if (std::size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    }
    const Setting* s = Find(std::string_view(a).substr(2));
    if (!s) return usage("unknown option '" + a + "'");
    if (s->takes_value) {
      if (!value) {
        if (i + 1 >= args.size()) return usage(a + " needs a value");
        // The next argument is taken as it stands, even with leading dashes: "--client-id --x"
        // sets the ID "--x".
        value = args[++i];
      }
    } else {
      // Only the file can give a flag a value, so "no-discovery = false" has no counterpart on the
      // command line.
      if (value) return usage(a + " takes no value");
      value = "true";
    }
    if (auto bad = s->set(p.options, *value)) return usage(a + ": " + bad->what);
  }
  if (p.options.help || p.options.version) return p;

  // Empty means that neither source set it, as the setter refuses an empty ID. The characters that
  // would split or widen a topic are replaced: the host "pump/1" gives "ql502-pump_1". This has to
  // come before Check, which counts the ID's length.
  if (p.options.client_id.empty()) {
    std::string id = "ql502-" + host_name;
    std::replace_if(
        id.begin(), id.end(), [](char c) { return c == '/' || c == '+' || c == '#'; }, '_');
    p.options.client_id = id;
  }
  if (std::optional<std::string> bad = Check(p.options)) {
    // Where a file was read the fault may be in it: a configuration fault, named by the file.
    p.exit = read_file ? EXIT_CONFIG : EXIT_USAGE;
    p.message = read_file ? file + ": " + *bad : *bad;
  }
  return p;
}

// The span points to constant data that lasts as long as the program.
std::span<const ExitInfo> ExitCodes() {
  return kExits;
}

std::string Help() {
  std::string help = kHelp;
  for (const ExitInfo& e : kExits) {
    std::string code = std::to_string(e.code);
    // Pads the code to four columns, so a two-digit code gets two spaces. The subtraction is
    // unsigned: a code of more than four characters would ask for an enormous string.
    help += "  " + code + std::string(4 - code.size(), ' ') + std::string(e.meaning) + "\n";
  }
  return help + "\nSee ql502-mqtt(8).\n";
}

// Gives nothing for valid text, empty text included, or else a message that begins with its verb,
// to follow the name of the value. The byte it names counts from 1 and is the first of the faulty
// character.
std::optional<std::string> TextFault(std::string_view text) {
  if (text.size() > MAX_TEXT) return "is over 65,535 bytes";
  // As libmosquitto checks it: shortest-form UTF-8 up to U+10FFFF, no surrogates, no
  // non-characters, no C0 or C1 control characters (NUL among them).
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::string at = " (byte " + std::to_string(i + 1) + ")";
    unsigned char lead = s[i];
    // The top bits of the first byte give the length of the character. Zero stands for a byte that
    // cannot begin one: a continuation byte, 0x80 to 0xBF, or 0xF8 and above.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    // 0xC0 and 0xC1 could only begin a two-byte form of a character that fits in one byte, and
    // leads above 0xF4 lie past U+10FFFF. The length test has to stand before the loop below,
    // which would otherwise read beyond the text.
    if (length == 0 || lead == 0xC0 || lead == 0xC1 || lead > 0xF4 || i + length > text.size())
      return "is not UTF-8" + at;
    // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the third.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return "is not UTF-8" + at;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // What the lead byte alone cannot show: E0 80 80 is a three-byte form of 0, and F4 90 80 80
    // decodes to 0x110000, just past the end.
    if ((c >= 0xD800 && c <= 0xDFFF) || (length == 3 && c < 0x800) ||
        (length == 4 && (c < 0x10000 || c > 0x10FFFF)))
      return "is not UTF-8" + at;
    // Tab and newline are refused with the rest, so no value that passes can span two lines.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return "holds a control character" + at;
    // The mask ignores the lowest bit and the plane, so it finds the last two code points of every
    // plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, and so on.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return "holds a non-character" + at;
    i += length;
  }
  return std::nullopt;
}

// Type, size and mode come from fstat on the open descriptor, so they belong to the very file that
// is read, even if the name is given to another one meanwhile. Each failure sets the error and
// returns nothing; the mode is written only for a regular file within the size limit, and only
// where the caller asks for it.
std::optional<std::string> ReadSmallFile(const std::string& file, std::string& error,
                                         unsigned* mode) {
  // Without waiting: a FIFO opens at once, and is then refused for what it is.
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = file + ": cannot read it: " + std::strerror(errno);
    return std::nullopt;
  }
  // Closes the descriptor on every way out, the early returns among them.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = file + ": cannot read it: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    const char* kind = Kind(st.st_mode);
    error = file + ": not a regular file" + (kind ? std::string(" but ") + kind : "");
    return std::nullopt;
  }
  auto too_big = [&] {
    static_assert(MAX_FILE % (1 << 20) == 0, "said in MiB");
    error = file + ": over " + std::to_string(MAX_FILE >> 20) +
            " MiB, more than such a file ever holds";
    return std::nullopt;
  };
  if (static_cast<std::size_t>(st.st_size) > MAX_FILE) return too_big();
  if (mode) *mode = st.st_mode & 07777;
  // One byte more than the limit, so that a file of exactly MAX_FILE bytes can be told from a
  // longer one: only the longer one fills the buffer.
  std::string text(MAX_FILE + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {  // it may have grown since fstat
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    // A signal may interrupt the read before it has any data; that is no failure, and the read is
    // repeated. This test has to come before the general one for errors.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = file + ": cannot read it: " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > MAX_FILE) return too_big();
  text.resize(got);
  return text;
}

// Only the first line counts, without its line end; spaces are kept as part of the password. The
// permission test looks at others alone, not at the group: mode 0640 passes and 0644 is refused.
std::optional<std::string> ReadPassword(const std::string& file, std::string& error) {
  unsigned mode = 0;
  std::optional<std::string> text = ReadSmallFile(file, error, &mode);
  if (!text) return std::nullopt;
  if (mode & (S_IROTH | S_IWOTH)) {
    error = file + ": others may read or write it; make it private (chmod o-rw " + file + ")";
    return std::nullopt;
  }
  // Without a newline find gives npos and the whole text is the line. One '\r' is dropped for
  // files with CRLF line ends.
  std::string password = text->substr(0, text->find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // What the library would send cut short or not at all: refused here, never quoted.
  const char* fault = password.empty() ? "the first line holds no password"
                      : password.find('\0') != std::string::npos ? "the password holds a NUL byte"
                      : password.size() > MAX_TEXT ? "the password is over 65,535 bytes"
                                                   : nullptr;
  if (fault) {
    error = file + ": " + fault;
    return std::nullopt;
  }
  return password;
}

// What both the start and each SIGHUP call. Since every file is tried here, a reload with a
// missing file fails while the running configuration is still in place.
Parsed Load(std::span<const std::string> args, const std::string& default_config,
            const std::string& host_name) {
  Parsed p = Parse(args, default_config, host_name);
  // Help and version end here, so they work even when the password file or a TLS file cannot be
  // read.
  if (p.exit >= 0 || p.options.help || p.options.version) return p;
  auto fault = [&p](std::string message) {
    p.exit = EXIT_CONFIG;
    p.message = std::move(message);
    return p;
  };
  const Options& o = p.options;
  if (!o.password_file.empty()) {
    std::string error;
    std::optional<std::string> password = ReadPassword(o.password_file, error);
    if (!password) return fault(error);
    p.password = std::move(*password);
  }
  // The contents are dropped: reading only proves that each named file is a regular one, readable
  // and within the limit. The options keep just the names, and an empty name means that the
  // setting was not given.
  for (const std::string* file : {&o.cafile, &o.cert, &o.key}) {
    std::string error;
    if (!file->empty() && !ReadSmallFile(*file, error)) return fault(error);
  }
  return p;
}

}  // namespace mqtt
