// ql502-mqtt's names and payloads: the topics of the bridge and of each module, the Home
// Assistant discovery document, the error object and what a command payload may be. Standard
// C++ only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/options.h"

namespace mqtt {

inline constexpr char ONLINE[] = "online";
inline constexpr char OFFLINE[] = "offline";
inline constexpr char ON[] = "ON";
inline constexpr char OFF[] = "OFF";

std::string BridgeStatusTopic(const Options& o);
// P/ID/LEAF, LEAF one of availability, state, set, pulse, get, request, response, error.
std::string ModuleTopic(const Options& o, std::uint32_t id, std::string_view leaf);

// What Home Assistant sees of a module, all of one device with one availability: the load as a
// switch, a pulse as a button, the last error's cause as a diagnostic sensor.
enum class Entity { Switch, Button, Sensor };
inline constexpr Entity ENTITIES[] = {Entity::Switch, Entity::Button, Entity::Sensor};
std::string DiscoveryTopic(const Options& o, std::uint32_t id, Entity entity);
// The entity's retained discovery document. `version` is the bridge's.
std::string DiscoveryPayload(const Options& o, std::uint32_t id, Entity entity,
                             std::string_view manufacturer, std::string_view version);
// Where Home Assistant says it has started ("online"): D/status.
std::string BirthTopic(const Options& o);
// The subscription that brings every switch's retained discovery document.
std::string SwitchDiscoveries(const Options& o);
// The module of a switch's discovery document that this bridge published (in this run or an
// earlier one): the document names the bridge's own status topic. None for any other message.
std::optional<std::uint32_t> OwnDiscovery(const Options& o, std::string_view topic,
                                          std::string_view payload);
// Every topic of a module that a broker may keep retained: its own and its discovery documents.
std::vector<std::string> RetainedTopics(const Options& o, std::uint32_t id);

// {"command":..., "cause":..., "status":...}: what failed, why in English, and the window's
// status text for it, or null where no exchange could be tried (the module was absent).
std::string ErrorPayload(std::string_view command, std::string_view cause,
                         std::optional<std::string_view> status);

// A string as a JSON string literal. Bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// A command received on P/ID/set, P/ID/pulse or P/ID/get (a read of the module's port afresh).
struct Command {
  enum class Kind { Set, Pulse, Get } kind = Kind::Set;
  bool on = false;           // Set
  double seconds = 0;        // Pulse
  std::string Text() const;  // "set ON", "pulse 2.5", "get"
};

// The module and the command a message names, or nullopt for a topic that is none of ours.
struct Addressed {
  std::uint32_t id = 0;
  Command::Kind kind = Command::Kind::Set;
  bool request = false;  // P/ID/request: a JSON request, whatever its command
};
std::optional<Addressed> CommandTopic(const Options& o, std::string_view topic);

// The module and the leaf of a topic P/ID/LEAF; nullopt for one that is not of that form, or
// whose ID is not written as we write it (no leading zeros, so one module has one set of topics).
struct ModuleLeaf {
  std::uint32_t id = 0;
  std::string_view leaf;
};
std::optional<ModuleLeaf> ModuleTopicOf(const Options& o, std::string_view topic);

// The command a payload gives: exactly ON or OFF on set, seconds on pulse, nothing on get;
// nullopt otherwise.
std::optional<Command> ParseCommand(Command::Kind kind, std::string_view payload);

}  // namespace mqtt
