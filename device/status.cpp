/*
 * Keeps two constant tables and the lookups over them: one row per outcome with its exit code and
 * words, and one row per step with its status text and the outcome it stands for. An outcome is
 * found by searching, a step by using its enum value as the index, so row order is critical only
 * for steps. Spans and references handed out point into these tables and stay valid for the
 * program's life; the composed texts are new strings.
 */
#include "device/status.h"

#include <algorithm>
#include <iterator>

namespace status {

namespace {

// The rows run by rising exit code, as Outcomes() promises, which is not the enum's order: Off is
// the enum's second value but the sixth row here.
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
    {Outcome::Unreachable, 69, "unreachable",
     "the broker could not be reached, or the connection to it was lost (--broker)"},
    {Outcome::Internal, 70, "internal", "internal error"},
    {Outcome::OutputFailed, 74, "output-failed", "standard output could not be written"},
    {Outcome::Busy, 75, "busy",
     "another program kept the module busy for all of --wait (5 s by default)"},
    {Outcome::Refused, 77, "refused", "the broker refused the credentials (--broker)"},
    {Outcome::Config, 78, "config",
     "the configuration, or a file it names, cannot be used (--broker)"},
    {Outcome::NoAnswer, 124, "timeout",
     "no answer from the module's bridge within --timeout, 60 s by default (--broker)"},
};

// Row n must belong to the step with value n, because Info(Step) indexes without looking at the
// row's own step. A step added to the enum needs its row at the same position, or the steps after
// it get a neighbour's text.
constexpr TextInfo kTexts[] = {
    {Step::Started, STARTED, Outcome::Done, "started"},
    {Step::Connected, CONNECTED_BEFORE_ID, Outcome::Done, "module attached"},
    {Step::Removed, REMOVED, Outcome::NotFound, "module removed"},
    {Step::RemovalFailed, REMOVAL_FAILED, Outcome::Done, "the removed module could not be closed"},
    {Step::OpenFailed, OPEN_FAILED, Outcome::CannotOpen, "the module could not be opened"},
    {Step::WriteFailed, WRITE_FAILED, Outcome::NotConfirmed,
     "a request could not be written to the module"},
    {Step::ReadFailed, READ_FAILED, Outcome::NotConfirmed,
     "no answer could be read from the module"},
    {Step::FamilyFailed, FAMILY_FAILED, Outcome::NotConfirmed, "the module did not answer"},
    {Step::IdFailed, ID_FAILED, Outcome::NotConfirmed, "the module did not give its ID"},
    {Step::SetPortFailed, SET_PORT_FAILED, Outcome::NotConfirmed,
     "not confirmed: the module did not confirm the switch"},
    {Step::GetPortFailed, GET_PORT_FAILED, Outcome::NotConfirmed,
     "not confirmed: the module did not report its state"},
    {Step::LoadOn, LOAD_ON, Outcome::Done, "the load is on"},
    {Step::LoadOff, LOAD_OFF, Outcome::Done, "the load is off"},
};

}  // namespace

// ID 7 gives "USB-устройство ID=7 подключено".
std::string Connected(std::uint32_t id) {
  return CONNECTED_BEFORE_ID + std::to_string(id) + CONNECTED_AFTER_ID;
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

const TextInfo& Info(Step step) {
  // Every step has its row, in the order of the steps (the status test checks it).
  return kTexts[static_cast<std::size_t>(step)];
}

// The Connected row holds only the text before the ID, so that step is composed instead; for every
// other step `id` is ignored.
std::string Text(Step step, std::uint32_t id) {
  if (step == Step::Connected) return Connected(id);
  return std::string(Info(step).text);
}

}  // namespace status
