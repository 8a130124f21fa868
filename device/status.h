// The one vocabulary of outcomes that every program of the utility shares: the window's status
// texts (exactly as the window shows them, for people), the steps they report, what each means
// as an outcome, and the outcome's exit code and stable English words (for scripts, services and
// the MQTT bridge). The core (core/) returns what came of taking a module or of a command as a
// Result of this vocabulary; the window shows its step's text, ql502ctl and the bridge turn it
// into exit codes, causes and JSON, and the help, the manual page and the tests are checked
// against these tables. Standard C++ only: it depends on nothing, so any program can link it
// (the ql502_status library).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace status {

// The status texts.
inline constexpr char STARTED[] = "Программа запущена";
inline constexpr char CONNECTED_BEFORE_ID[] = "USB-устройство ID=";  // then the ID in decimal
inline constexpr char CONNECTED_AFTER_ID[] = " подключено";
inline constexpr char REMOVED[] = "USB-устройство извлечено";
inline constexpr char REMOVAL_FAILED[] = "Ошибка извлечения USB-устройства";
inline constexpr char OPEN_FAILED[] = "Ошибка подключения к USB-устройству.";
inline constexpr char WRITE_FAILED[] = "Ошибка записи в USB-устройство";
inline constexpr char READ_FAILED[] = "Ошибка чтения из USB-устройства";
inline constexpr char FAMILY_FAILED[] = "Ошибка чтения FAMILY";
inline constexpr char ID_FAILED[] = "Ошибка чтения ID устройства";
inline constexpr char SET_PORT_FAILED[] = "Ошибка записи PORT";
inline constexpr char GET_PORT_FAILED[] = "Ошибка чтения PORT";
inline constexpr char LOAD_ON[] = "Нагрузка включена";
inline constexpr char LOAD_OFF[] = "Нагрузка отключена";

// The connection text for a module's ID.
std::string Connected(std::uint32_t id);

// What came of a command, as every program reports it.
enum class Outcome {
  Done,           // done and confirmed (is-on: the load is on)
  Off,            // is-on: the load is off, which is no failure
  NotConfirmed,   // the module did not confirm: a command ended in its failure text
  NotFound,       // no module, or none with the ID asked for
  CannotOpen,     // a module is there but could not be opened
  NotIdentified,  // the device did not identify itself as one of the family
  Usage,          // the command line is wrong
  Internal,       // the program itself failed
  OutputFailed,   // the results could not be written
  Busy,           // another program kept the module's exchange lock for all of the wait
  Superseded,     // over MQTT: a later command for the module replaced this one before it ran
  Unreachable,    // --broker: the broker could not be reached, or the connection was lost
  Refused,        // --broker: the broker refused the credentials
  Config,         // --broker: the configuration, or a file it names, cannot be used
  NoAnswer,       // --broker: no answer from the module's bridge in time
};

struct OutcomeInfo {
  Outcome outcome;
  int exit;               // ql502ctl's exit code
  std::string_view name;  // one stable word, for machine-readable output
  std::string_view meaning;
};

// Every outcome, in the order of its exit code.
std::span<const OutcomeInfo> Outcomes();
const OutcomeInfo& Info(Outcome outcome);

// Each step the window reports, one for each of its status texts, in the order of Texts().
enum class Step {
  Started,
  Connected,
  Removed,
  RemovalFailed,
  OpenFailed,
  WriteFailed,
  ReadFailed,
  FamilyFailed,
  IdFailed,
  SetPortFailed,
  GetPortFailed,
  LoadOn,
  LoadOff,
};

// The status text of a step, what it means as an outcome and in plain English.
struct TextInfo {
  Step step;
  std::string_view text;  // the connection text: its part before the ID
  Outcome outcome;
  std::string_view english;
};

// Every status text the window can show, in the order the window's code writes them.
std::span<const TextInfo> Texts();
const TextInfo& Info(Step step);
// The text of a step as the status line shows it: the connection text with the module's ID.
std::string Text(Step step, std::uint32_t id = 0);

// What came of taking a module or of a command: the outcome, the step it ended with (for a
// failure the step that failed; none where nothing is to be shown) and the module's ID where one
// was read.
struct Result {
  Outcome outcome = Outcome::Done;
  std::optional<Step> step;
  std::optional<std::uint32_t> id;
  bool operator==(const Result&) const = default;
};

}  // namespace status
