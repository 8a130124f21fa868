// ql502-mqtt's names and payloads: the topics of the bridge and of each module, the Home
// Assistant discovery document, the error object and what a command payload may be. Standard
// C++ only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/options.h"

namespace mqtt {

inline constexpr char ONLINE[] = "online";
inline constexpr char OFFLINE[] = "offline";
inline constexpr char ON[] = "ON";
inline constexpr char OFF[] = "OFF";

std::string BridgeStatusTopic(const Options& o);
// P/ID/LEAF, LEAF one of availability, state, set, pulse, error.
std::string ModuleTopic(const Options& o, std::uint32_t id, std::string_view leaf);
std::string DiscoveryTopic(const Options& o, std::uint32_t id);

// The retained discovery document of a module as a Home Assistant MQTT switch.
std::string DiscoveryPayload(const Options& o, std::uint32_t id, std::string_view manufacturer,
                             std::string_view version);

// {"command":..., "cause":..., "status":...}: what failed, why in English, and the status text.
std::string ErrorPayload(std::string_view command, std::string_view cause, std::string_view status);

// A string as a JSON string literal. Bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// A command received on P/ID/set or P/ID/pulse.
struct Command {
  enum class Kind { Set, Pulse } kind = Kind::Set;
  bool on = false;           // Set
  double seconds = 0;        // Pulse
  std::string Text() const;  // "set ON", "pulse 2.5"
};

// The module and the command a message names, or nullopt for a topic that is none of ours.
struct Addressed {
  std::uint32_t id = 0;
  Command::Kind kind = Command::Kind::Set;
};
std::optional<Addressed> CommandTopic(const Options& o, std::string_view topic);

// The command a payload gives: exactly ON or OFF on set, seconds on pulse; nullopt otherwise.
std::optional<Command> ParseCommand(Command::Kind kind, std::string_view payload);

}  // namespace mqtt
