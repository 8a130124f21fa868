// The vocabulary of outcomes: one row per outcome and per step with its status text, and the
// connection text with its ID.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "device/status.h"

namespace {

TEST(Status, EachOutcomeHasOneRowWithItsOwnCodeAndName) {
  std::set<int> codes;
  std::set<std::string_view> names;
  for (const status::OutcomeInfo& row : status::Outcomes()) {
    EXPECT_EQ(&status::Info(row.outcome), &row) << row.name;
    EXPECT_TRUE(codes.insert(row.exit).second) << row.exit;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.meaning.empty()) << row.name;
    EXPECT_GE(row.exit, 0);
    EXPECT_LT(row.exit, 126);  // the shell's own codes and the signals' start there
  }
  EXPECT_EQ(status::Info(status::Outcome::Done).exit, 0);
}

TEST(Status, EachStepHasOneRowWithItsOwnText) {
  std::set<std::string_view> texts;
  std::size_t position = 0;
  for (const status::TextInfo& row : status::Texts()) {
    EXPECT_EQ(static_cast<std::size_t>(row.step), position++) << row.text;  // in the steps' order
    EXPECT_EQ(&status::Info(row.step), &row) << row.text;
    EXPECT_TRUE(texts.insert(row.text).second) << row.text;
    EXPECT_FALSE(row.english.empty()) << row.text;
  }
  EXPECT_EQ(texts.size(), 13u);  // the window's thirteen texts, the connection text as one
  EXPECT_EQ(status::Text(status::Step::LoadOn), "Нагрузка включена");
  EXPECT_EQ(status::Text(status::Step::SetPortFailed, 7), "Ошибка записи PORT");  // no ID in it
}

TEST(Status, TheConnectionTextCarriesTheId) {
  EXPECT_EQ(status::Text(status::Step::Connected, 0), "USB-устройство ID=0 подключено");
  EXPECT_EQ(status::Text(status::Step::Connected, 4294967295u),
            "USB-устройство ID=4294967295 подключено");
  EXPECT_EQ(status::Text(status::Step::Connected, 12), status::Connected(12));
}

}  // namespace
