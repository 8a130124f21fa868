// The vocabulary of outcomes: one row per outcome and per status text, and the connection text
// read back as the window writes it.
#include <gtest/gtest.h>

#include <optional>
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

TEST(Status, EveryTextIsFoundAsTheStatusLineShowsIt) {
  std::set<std::string_view> texts;
  for (const status::TextInfo& row : status::Texts()) {
    EXPECT_TRUE(texts.insert(row.text).second) << row.text;
    EXPECT_FALSE(row.english.empty()) << row.text;
    std::string shown =
        row.text == status::CONNECTED_BEFORE_ID ? status::Connected(7) : std::string(row.text);
    EXPECT_EQ(status::Find(shown), &row) << shown;
  }
  EXPECT_EQ(texts.size(), 13u);  // the window's thirteen texts, the connection text as one
  EXPECT_EQ(status::Find(status::CONNECTED_BEFORE_ID), nullptr);  // without its ID
  EXPECT_EQ(status::Find(""), nullptr);
  EXPECT_EQ(status::Find("Нагрузка включена "), nullptr);
}

TEST(Status, TheIdOfAConnectionText) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> id;
  } rows[] = {
      {status::Connected(0), 0u},
      {status::Connected(4294967295u), 4294967295u},
      {"USB-устройство ID=0012 подключено", 12u},
      {"USB-устройство ID=4294967296 подключено", std::nullopt},
      {"USB-устройство ID= подключено", std::nullopt},
      {"USB-устройство ID=+5 подключено", std::nullopt},
      {"USB-устройство ID=5  подключено", std::nullopt},
      {"USB-устройство ID=5", std::nullopt},
      {" USB-устройство ID=5 подключено", std::nullopt},
      {status::LOAD_ON, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(status::AnnouncedId(row.text), row.id) << row.text;
}

}  // namespace
