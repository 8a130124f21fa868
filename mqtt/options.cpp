#include "mqtt/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "device/numbers.h"
#include "mqtt/topics.h"

namespace mqtt {

namespace {

// A failed setting: what is wrong with it, without where.
struct Bad {
  std::string what;
};

bool TopicSafe(const std::string& text) {
  // A topic level or prefix: no wildcards, no NUL, not empty, no empty level at either end.
  return !text.empty() && text.find_first_of(std::string("+#\0", 3)) == std::string::npos &&
         text.front() != '/' && text.back() != '/';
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
    std::optional<std::uint64_t> n = numbers::Decimal(port, 65535);
    if (!n || *n < 1) return Bad{"the port is 1 to 65535, not '" + port + "'"};
    o.port = static_cast<int>(*n);
  }
  o.host = host;
  return std::nullopt;
}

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
  bool takes_value;
  std::function<std::optional<Bad>(Options&, const std::string&)> set;
};

std::optional<Bad> AddId(std::vector<std::uint32_t>& ids, const std::string& v) {
  std::optional<std::uint64_t> id = numbers::Decimal(v, 0xFFFFFFFFu);
  if (!id) return Bad{"the ID is a decimal number from 0 to 4294967295, not '" + v + "'"};
  if (std::find(ids.begin(), ids.end(), *id) == ids.end())
    ids.push_back(static_cast<std::uint32_t>(*id));
  return std::nullopt;
}

std::optional<Bad> Text(std::string& field, const std::string& value, const char* name) {
  if (value.empty()) return Bad{std::string(name) + " is empty"};
  field = value;
  return std::nullopt;
}

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"broker", true, SetBroker},
      {"client-id", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         if (!TopicSafe(v) || v.find('/') != std::string::npos)
           return Bad{"the client ID may not be empty nor hold '/', '+' or '#': '" + v + "'"};
         o.client_id = v;
         return std::nullopt;
       }},
      {"username", true,
       [](Options& o, const std::string& v) { return Text(o.username, v, "the user name"); }},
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
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         if (!TopicSafe(v))
           return Bad{"the prefix may not be empty, hold '+' or '#', or start or end with '/': '" +
                      v + "'"};
         o.prefix = v;
         return std::nullopt;
       }},
      {"discovery-prefix", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         if (!TopicSafe(v))
           return Bad{
               "the discovery prefix may not be empty, hold '+' or '#', or start or end with "
               "'/': '" +
               v + "'"};
         o.discovery_prefix = v;
         return std::nullopt;
       }},
      {"no-discovery", false,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         bool off = false;
         if (auto bad = SetFlag(off, v, "no-discovery")) return bad;
         o.discovery = !off;
         return std::nullopt;
       }},
      {"id", true, [](Options& o, const std::string& v) { return AddId(o.ids, v); }},
      {"poll", true,
       [](Options& o, const std::string& v) -> std::optional<Bad> {
         std::optional<double> seconds = numbers::Seconds(v, 86400.0);
         if (!seconds || (*seconds > 0 && *seconds < 0.1))
           return Bad{"poll is 0 (never) or seconds from 0.1 to 86400, not '" + v + "'"};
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

const Setting* Find(std::string_view name) {
  for (const Setting& s : Settings())
    if (name == s.name) return &s;
  return nullptr;
}

std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Reads the file's settings into `o`; a message naming the file and line when one is wrong.
std::optional<std::string> ReadFile(const std::string& file, Options& o) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return file + ": cannot read it: " + std::strerror(errno);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string where = file + ":" + std::to_string(number) + ": ";
    if (line.find('\0') != std::string::npos) return where + "a NUL byte";
    std::string text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return where + "not a 'key = value' line";
    std::string key = Trim(text.substr(0, eq)), value = Trim(text.substr(eq + 1));
    const Setting* s = Find(key);
    if (key == "config") return where + "'config' cannot be set in a configuration file";
    if (key == "forget") return where + "'forget' is a command of the command line, not a setting";
    if (!s) return where + "unknown key '" + key + "'";
    if (auto bad = s->set(o, s->takes_value ? value : (value.empty() ? "true" : value)))
      return where + bad->what;
  }
  if (in.bad()) return file + ": cannot read it: " + std::strerror(errno);
  return std::nullopt;
}

// What the whole asks that its parts cannot: a message, or none.
std::optional<std::string> Check(const Options& o) {
  if (!o.password_file.empty() && o.username.empty()) return "password-file needs a username";
  if (!o.tls && !(o.cafile.empty() && o.cert.empty() && o.key.empty()))
    return "cafile, cert and key need an mqtts:// broker";
  if (o.cert.empty() != o.key.empty()) return "cert and key go together";
  return std::nullopt;
}

}  // namespace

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
  bool read_file = config || (!file.empty() && stat(file.c_str(), &st) == 0);
  if (read_file) {
    if (std::optional<std::string> bad = ReadFile(file, p.options)) {
      p.exit = EXIT_CONFIG;
      p.message = *bad;
      return p;
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") {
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
      ++i;
      continue;
    }
    if (a.starts_with("--config=")) continue;
    if (!a.starts_with("--")) return usage("unexpected argument '" + a + "'");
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
        value = args[++i];
      }
    } else {
      if (value) return usage(a + " takes no value");
      value = "true";
    }
    if (auto bad = s->set(p.options, *value)) return usage(a + ": " + bad->what);
  }
  if (p.options.help || p.options.version) return p;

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

std::optional<std::string> ReadPassword(const std::string& file, std::string& error) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    error = file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = file + ": not a regular file";
    return std::nullopt;
  }
  if (st.st_mode & (S_IROTH | S_IWOTH)) {
    error = file + ": others may read or write it; make it private (chmod o-rw " + file + ")";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string password;
  if (!in || (!std::getline(in, password) && !in.eof())) {
    error = file + ": cannot read it: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = file + ": the first line holds no password";
    return std::nullopt;
  }
  return password;
}

}  // namespace mqtt
