#include "device/status.h"

#include <algorithm>
#include <iterator>

#include "device/numbers.h"

namespace status {

namespace {

constexpr OutcomeInfo kOutcomes[] = {
    {Outcome::Done, 0, "done", "success (is-on: the load is on)"},
    {Outcome::NotConfirmed, 1, "not-confirmed",
     "the module did not confirm: a command ended in its failure text"},
    {Outcome::NotFound, 2, "not-found", "no module found, or none with the ID asked for"},
    {Outcome::CannotOpen, 3, "cannot-open", "a module was found but could not be opened"},
    {Outcome::NotIdentified, 4, "not-identified",
     "the device did not identify itself as one of the family"},
    {Outcome::Off, 5, "off", "is-on: the load is off"},
    {Outcome::Superseded, 6, "superseded",
     "over MQTT: a later command for the module replaced this one before it was carried out"},
    {Outcome::Usage, 64, "usage", "bad usage"},
    {Outcome::Internal, 70, "internal", "internal error"},
    {Outcome::OutputFailed, 74, "output-failed", "standard output could not be written"},
    {Outcome::Busy, 75, "busy",
     "another program kept the module busy for all of --wait (5 s by default)"},
};

constexpr TextInfo kTexts[] = {
    {STARTED, Outcome::Done, "started"},
    {CONNECTED_BEFORE_ID, Outcome::Done, "module attached"},
    {REMOVED, Outcome::NotFound, "module removed"},
    {REMOVAL_FAILED, Outcome::Done, "the removed module could not be closed"},
    {OPEN_FAILED, Outcome::CannotOpen, "the module could not be opened"},
    {WRITE_FAILED, Outcome::NotConfirmed, "a request could not be written to the module"},
    {READ_FAILED, Outcome::NotConfirmed, "no answer could be read from the module"},
    {FAMILY_FAILED, Outcome::NotConfirmed, "the module did not answer"},
    {ID_FAILED, Outcome::NotConfirmed, "the module did not give its ID"},
    {SET_PORT_FAILED, Outcome::NotConfirmed,
     "not confirmed: the module did not confirm the switch"},
    {GET_PORT_FAILED, Outcome::NotConfirmed, "not confirmed: the module did not report its state"},
    {LOAD_ON, Outcome::Done, "the load is on"},
    {LOAD_OFF, Outcome::Done, "the load is off"},
};

}  // namespace

std::string Connected(std::uint32_t id) {
  return CONNECTED_BEFORE_ID + std::to_string(id) + CONNECTED_AFTER_ID;
}

std::optional<std::uint32_t> AnnouncedId(std::string_view text) {
  constexpr std::string_view before = CONNECTED_BEFORE_ID, after = CONNECTED_AFTER_ID;
  if (!text.starts_with(before) || !text.ends_with(after)) return std::nullopt;
  text = text.substr(before.size(), text.size() - before.size() - after.size());
  std::optional<std::uint64_t> id = numbers::Decimal(text, 0xFFFFFFFFu);
  if (!id) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

std::span<const OutcomeInfo> Outcomes() {
  return kOutcomes;
}

const OutcomeInfo& Info(Outcome outcome) {
  // Every outcome has its row (the status test checks it).
  return *std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                       [outcome](const OutcomeInfo& row) { return row.outcome == outcome; });
}

std::span<const TextInfo> Texts() {
  return kTexts;
}

const TextInfo* Find(std::string_view shown) {
  if (AnnouncedId(shown)) return &kTexts[1];
  for (const TextInfo& row : kTexts)
    if (row.text == shown && row.text != CONNECTED_BEFORE_ID) return &row;
  return nullptr;
}

}  // namespace status
