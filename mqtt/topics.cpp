/*
 * Spells the topics and payloads of the MQTT side and takes topics apart again. Topics grow from
 * the two prefixes in Options; ModuleTopicOf and OwnDiscovery go the other way and accept an ID
 * only in the spelling std::to_string gives, so a module has one topic for each leaf. Payloads are
 * JSON joined by hand, with JsonString quoting the values. Nothing here keeps state, but client_id
 * must have its final value first, since the bridge's status topic is built from it and discovery
 * documents are recognised by that topic.
 */
#include "mqtt/topics.h"

#include <cstdio>

#include "device/names.h"
#include "device/numbers.h"

namespace mqtt {

std::string BridgeStatusTopic(const Options& o) {
  return o.prefix + "/bridge/" + o.client_id + "/status";
}

std::string ModuleTopic(const Options& o, std::uint32_t id, std::string_view leaf) {
  return o.prefix + "/" + std::to_string(id) + "/" + std::string(leaf);
}

// For module 42 under the default prefix the button gives
// homeassistant/button/ql502_42_pulse/config. The switch has no suffix after the ID, and
// OwnDiscovery relies on that to read the ID back.
std::string DiscoveryTopic(const Options& o, std::uint32_t id, Entity entity) {
  std::string n = std::to_string(id);
  switch (entity) {
    case Entity::Switch:
      return o.discovery_prefix + "/switch/ql502_" + n + "/config";
    case Entity::Button:
      return o.discovery_prefix + "/button/ql502_" + n + "_pulse/config";
    case Entity::Sensor:
      return o.discovery_prefix + "/sensor/ql502_" + n + "_error/config";
  }
  return {};
}

std::string BirthTopic(const Options& o) {
  return o.discovery_prefix + "/status";
}

// An MQTT wildcard stands for a whole level, so this cannot be narrowed to ql502_ names; it also
// matches switches of other programs, which OwnDiscovery sorts out.
std::string SwitchDiscoveries(const Options& o) {
  return o.discovery_prefix + "/switch/+/config";
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A whole UTF-8 sequence is copied; anything else is replaced.
    std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole && length == 3) {  // no overlong forms, no surrogates
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      // E0 80 80 would be a long spelling of U+0000, and ED A0 80 the surrogate U+D800.
      whole = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (whole && length == 4) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      // F0 needs a second byte from 0x90 up to be the shortest form, and F4 one below 0x90 to stay
      // within U+10FFFF.
      whole = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (whole) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // One replacement for each byte, not for each sequence: a cut-off E2 82 gives two.
      // Reader::String in requests.cpp counts these to find bad input.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

namespace {

std::string Field(const char* name, std::string_view value) {
  return JsonString(name) + ":" + JsonString(value);
}

// The availability, the device and the origin: the same in every entity of a module.
std::string Shared(const Options& o, std::uint32_t id, std::string_view manufacturer,
                   std::string_view version) {
  std::string n = std::to_string(id);
  auto available = [](const std::string& topic) {
    // Appended to a string of its own: "{" + a temporary makes GCC 12's optimiser warn of an
    // overlapping copy that cannot happen (-Wrestrict), in the Release build only.
    std::string object = "{";
    // OwnDiscovery searches documents for this exact topic member, so its key and spacing must
    // stay as Field writes them.
    object += Field("topic", topic) + "," + Field("payload_available", ONLINE) + "," +
              Field("payload_not_available", OFFLINE) + "}";
    return object;
  };
  // With "all", Home Assistant shows the entity as available only while both the bridge and the
  // module topic say so. The shared identifiers join the module's entities into one device.
  return Field("availability_mode", "all") + ",\"availability\":[" +
         available(BridgeStatusTopic(o)) + "," + available(ModuleTopic(o, id, "availability")) +
         "],\"device\":{\"identifiers\":[" + JsonString("ql502_" + n) + "]," +
         Field("name", std::string(device::FAMILY) + " " + n) + "," +
         Field("model", device::FAMILY) + "," + Field("manufacturer", manufacturer) + "," +
         Field("serial_number", n) + "},\"origin\":{" + Field("name", "ql502-mqtt") + "," +
         Field("sw_version", version) + "," + Field("support_url", device::PROJECT_URL) + "}";
}

}  // namespace

std::string DiscoveryPayload(const Options& o, std::uint32_t id, Entity entity,
                             std::string_view manufacturer, std::string_view version) {
  std::string n = std::to_string(id);
  std::string own;
  switch (entity) {
    case Entity::Switch:
      own = Field("unique_id", "ql502_" + n) + "," + Field("name", "Load") + "," +
            Field("device_class", "outlet") + "," +
            Field("state_topic", ModuleTopic(o, id, "state")) + "," +
            Field("command_topic", ModuleTopic(o, id, "set")) + "," + Field("payload_on", ON) +
            "," + Field("payload_off", OFF);
      break;
    case Entity::Button:
      // pulse_seconds goes out as it is written and comes back as the payload of the pulse topic,
      // so it has to be a number ParseCommand takes.
      own = Field("unique_id", "ql502_" + n + "_pulse") + "," + Field("name", "Pulse") + "," +
            Field("command_topic", ModuleTopic(o, id, "pulse")) + "," +
            Field("payload_press", o.pulse_seconds);
      break;
    case Entity::Sensor:
      // State and attributes come from the same error topic; the template picks cause, a key that
      // ErrorPayload must go on writing.
      own = Field("unique_id", "ql502_" + n + "_error") + "," + Field("name", "Last error") + "," +
            Field("entity_category", "diagnostic") + "," +
            Field("state_topic", ModuleTopic(o, id, "error")) + "," +
            Field("value_template", "{{ value_json.cause }}") + "," +
            Field("json_attributes_topic", ModuleTopic(o, id, "error"));
      break;
  }
  // Appended to "{", not "{" + ...: that form makes GCC 12 at -O3 warn of an overlapping copy
  // inside std::string that cannot happen (-Wrestrict).
  return std::string("{").append(own + "," + Shared(o, id, manufacturer, version) + "}");
}

std::optional<std::uint32_t> OwnDiscovery(const Options& o, std::string_view topic,
                                          std::string_view payload) {
  std::string head = o.discovery_prefix + "/switch/ql502_", tail = "/config";
  if (!topic.starts_with(head) || !topic.ends_with(tail)) return std::nullopt;
  // Head ends in an underscore, which tail does not contain, so the two cannot overlap in a topic
  // and the length cannot wrap below zero.
  std::string_view n = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  std::optional<std::uint64_t> id = numbers::Decimal(n, 0xFFFFFFFFu);
  if (!id || std::to_string(*id) != n) return std::nullopt;
  // Another bridge's documents name its own status topic, never this one's.
  if (payload.find(Field("topic", BridgeStatusTopic(o))) == std::string_view::npos)
    return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

// Command topics are listed too: a message retained there would be delivered again to each new
// subscriber.
std::vector<std::string> RetainedTopics(const Options& o, std::uint32_t id) {
  std::vector<std::string> topics;
  for (const char* leaf :
       {"availability", "state", "set", "pulse", "get", "request", "error", "bridge"})
    topics.push_back(ModuleTopic(o, id, leaf));
  for (Entity e : ENTITIES) topics.push_back(DiscoveryTopic(o, id, e));
  return topics;
}

std::string ErrorPayload(std::string_view command, std::string_view cause,
                         std::optional<std::string_view> status) {
  return "{\"command\":" + JsonString(command) + ",\"cause\":" + JsonString(cause) +
         ",\"status\":" + (status ? JsonString(*status) : std::string("null")) + "}";
}

std::string Command::Text() const {
  if (kind == Kind::Set) return std::string("set ") + (on ? ON : OFF);
  if (kind == Kind::Get) return "get";
  char text[32];
  // %g keeps at most six significant digits and drops trailing zeros, so 2.0 gives "pulse 2" and
  // 2.5 gives "pulse 2.5".
  std::snprintf(text, sizeof text, "pulse %g", seconds);
  return text;
}

std::optional<ModuleLeaf> ModuleTopicOf(const Options& o, std::string_view topic) {
  std::string head = o.prefix + "/";
  if (!topic.starts_with(head)) return std::nullopt;
  topic.remove_prefix(head.size());
  std::size_t slash = topic.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> id = numbers::Decimal(topic.substr(0, slash), 0xFFFFFFFFu);
  // Bridge topics such as ql502/bridge/NAME/status end here, as their second level is not a
  // number; a spelling such as 042 is turned away too.
  if (!id || std::to_string(*id) != topic.substr(0, slash)) return std::nullopt;
  return ModuleLeaf{static_cast<std::uint32_t>(*id), topic.substr(slash + 1)};
}

std::optional<Addressed> CommandTopic(const Options& o, std::string_view topic) {
  std::optional<ModuleLeaf> of = ModuleTopicOf(o, topic);
  if (!of) return std::nullopt;
  std::string_view leaf = of->leaf;
  std::uint32_t module = of->id;
  if (leaf == "set") return Addressed{module, Command::Kind::Set};
  if (leaf == "pulse") return Addressed{module, Command::Kind::Pulse};
  if (leaf == "get") return Addressed{module, Command::Kind::Get};
  // The kind is a filler here: the third field sends the payload to be read as JSON, and the
  // command comes from there.
  if (leaf == "request") return Addressed{module, Command::Kind::Set, true};
  return std::nullopt;
}

std::optional<Command> ParseCommand(Command::Kind kind, std::string_view payload) {
  Command c;
  c.kind = kind;
  if (kind == Command::Kind::Set) {
    if (payload != ON && payload != OFF) return std::nullopt;
    c.on = payload == ON;
    return c;
  }
  if (kind == Command::Kind::Get) {
    if (!payload.empty()) return std::nullopt;
    return c;
  }
  // A positive number of seconds, at most a day.
  std::optional<double> seconds = numbers::Seconds(payload, 86400.0);
  if (!seconds || *seconds <= 0) return std::nullopt;
  c.seconds = *seconds;
  return c;
}

}  // namespace mqtt
