/*
 * Checks how a form's text description becomes a window, and what happens when the text is wrong.
 * The good path loads the main window and a small probe form and compares the properties,
 * component order and event bindings that result. The failing path alters one place in a
 * description and expects an EFormError that names the line and the reason, with no form left
 * behind. The last test clicks handlers that throw, and checks that the application shows an error
 * box and keeps its loop running.
 */
#include <algorithm>
#include <string>

#include "fixture.h"
#include "probe_form.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Control = std::tuple<std::string, int, int, int, int, std::string, int>;

class FormDescription : public MainFixture {};

TEST_F(FormDescription, BuildsTheMainWindowWithEverySetting) {
  Start();
  EXPECT_EQ(form->Name, "Main");
  EXPECT_EQ(form->ClassName(), "TMain");
  EXPECT_EQ(form->Caption, "QL502_Example");
  EXPECT_EQ(form->ClientWidth, 284);
  EXPECT_EQ(form->ClientHeight, 183);
  EXPECT_EQ(form->BorderStyle, forms::TBorderStyle::bsSingle);
  EXPECT_TRUE(form->BorderIcons.SystemMenu);
  EXPECT_TRUE(form->BorderIcons.Minimize);
  EXPECT_FALSE(form->BorderIcons.Maximize);
  EXPECT_EQ(form->Position, forms::TPosition::poDesktopCenter);
  EXPECT_EQ(form->Color, forms::TColor::clBtnFace);
  EXPECT_EQ(form->Font.Name, "MS Sans Serif");
  EXPECT_EQ(form->Font.Height, -13);
  EXPECT_TRUE(form->Font.Bold);
  EXPECT_EQ(form->Font.Color, forms::TColor::clTeal);
  EXPECT_EQ(form->PixelsPerInch, 96);
  EXPECT_EQ(form->TextHeight, 16);
  EXPECT_EQ(form->IconName, "MAINICON");  // OldCreateOrder = False read on the way
  ASSERT_GT(form->Icon.size(), 8u);
  // A PNG file opens with an eight-byte signature whose second byte is 'P'; the size check above
  // makes the index valid and asks for data beyond the signature.
  EXPECT_EQ(form->Icon[1], 'P');  // PNG data

  std::vector<std::string> order;
  for (const auto& c : form->Components()) order.push_back(c->Name);
  EXPECT_THAT(order, ElementsAre("StatusBar", "STATE_ON", "STATE_OFF", "STATE_READ", "WWW",
                                 "HidDeviceController"));

  std::vector<Control> controls;
  // Each tuple holds name, left, top, width, height, caption and tab order, so one comparison
  // covers a whole button.
  for (forms::TButton* b : {form->STATE_ON, form->STATE_OFF, form->STATE_READ, form->WWW})
    controls.emplace_back(b->Name, b->Bounds.Left, b->Bounds.Top, b->Bounds.Width, b->Bounds.Height,
                          b->Caption, b->TabOrder);
  EXPECT_THAT(controls, ElementsAre(Control{"STATE_ON", 8, 8, 129, 49, "Включить!", 1},
                                    Control{"STATE_OFF", 144, 8, 129, 49, "Выключить!", 2},
                                    Control{"STATE_READ", 8, 64, 265, 57, "Прочитать!", 3},
                                    Control{"WWW", 8, 128, 265, 25, "Инфо", 4}));
  const forms::TRect& bar = form->StatusBar->Bounds;
  // The bar fills the bottom of the client area: 164 + 19 gives the form's ClientHeight of 183,
  // and its width equals the ClientWidth of 284.
  EXPECT_EQ(std::tie(bar.Left, bar.Top, bar.Width, bar.Height), std::make_tuple(0, 164, 284, 19));
  EXPECT_TRUE(form->StatusBar->SimplePanel);
  EXPECT_EQ(form->StatusBar->TabOrder, -1);  // takes no focus

  std::vector<std::string> tabs;
  // Only controls that take the focus belong here, so the status bar, with tab order -1, and the
  // device controller are absent although both are among the components.
  for (forms::TControl* c : form->TabOrderList()) tabs.push_back(c->Name);
  EXPECT_THAT(tabs, ElementsAre("STATE_ON", "STATE_OFF", "STATE_READ", "WWW"));
  EXPECT_TRUE(toolkit.WindowCreated(*form));
}

TEST_F(FormDescription, ReadsStringsAndBindsEvents) {
  forms::TApplication app(toolkit);
  TProbe* probe = nullptr;
  app.CreateForm(probe, kProbeForm);
  ASSERT_NE(probe, nullptr);
  // The description writes this as 'It''s a probe'#1046: a doubled quote stands for one
  // apostrophe, and #1046 is the character code of Ж (U+0416), joined to the quoted part.
  EXPECT_EQ(probe->Caption, "It's a probeЖ");
  EXPECT_EQ(probe->created, 1);  // OnCreate once, after the components exist
  EXPECT_TRUE(static_cast<bool>(probe->Go->OnClick));
  EXPECT_EQ(app.MainForm(), probe);
}

struct BadCase {
  const char* name;
  std::string from, to;  // the change to the good description
  // Counted from 1 in the text as it stands after the change.
  int line;
  const char* message;
};

// GoogleTest finds this by the namespace of its argument, so it must stay beside BadCase; failures
// then show the case's name instead of raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class BadDescription : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescription, FailsWithItsLineAndClearsTheVariable) {
  const BadCase& c = GetParam();
  std::string text = kProbeForm;
  // Only the first match is changed, so a new case needs a pattern whose first occurrence is the
  // intended one. The assertion below stops a stale pattern from quietly testing the good
  // description.
  std::size_t at = text.find(c.from);
  ASSERT_NE(at, std::string::npos) << c.from;
  text.replace(at, c.from.size(), c.to);

  forms::headless::HeadlessToolkit toolkit;
  forms::TApplication app(toolkit);
  // Starting from null would let the final check pass even if CreateForm never touched the
  // variable. The address is only compared here, not used as a form.
  TProbe* probe = reinterpret_cast<TProbe*>(&app);  // must be cleared on failure
  try {
    app.CreateForm(probe, text);
    ADD_FAILURE() << "no error for " << c.name;
  } catch (const forms::EFormError& e) {
    EXPECT_THAT(e.what(), HasSubstr("line " + std::to_string(c.line) + ":"));
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
  EXPECT_EQ(probe, nullptr);
  EXPECT_EQ(app.MainForm(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Strict, BadDescription,
    ::testing::Values(
        BadCase{"UnknownFormClass", "object Probe: TProbe", "object Probe: TForm", 1,
                "unknown class TForm"},
        BadCase{"UnknownComponentClass", "object Go: TButton", "object Go: TBitBtn", 8,
                "unknown class TBitBtn"},
        BadCase{"UnknownComponent", "object Bar: TStatusBar", "object Bar2: TStatusBar", 17,
                "unknown component Bar2"},
        BadCase{"MissingComponent",
                "  object Bar: TStatusBar\n    Panels = <>\n    SimplePanel = True\n"
                "    Left = 0\n    Top = 30\n    Width = 100\n    Height = 20\n  end\n",
                "", 1, "component Bar is missing"},
        BadCase{"WrongFormName", "object Probe: TProbe", "object Main: TProbe", 1,
                "the form is Probe, not Main"},
        BadCase{"FormWithoutCaption", "  Caption = 'It''s a probe'#1046\n", "", 1,
                "Probe (TProbe) has no Caption"},
        BadCase{"FormWithoutWidth", "  ClientWidth = 100\n", "", 1,
                "Probe (TProbe) has no ClientWidth"},
        BadCase{"FormWithoutOnCreate", "  OnCreate = Create\n", "", 1,
                "Probe (TProbe) has no OnCreate"},
        BadCase{"ButtonWithoutCaption", "    Caption = 'Go'\n", "", 8,
                "Go (TButton) has no Caption"},
        BadCase{"ButtonWithoutTabOrder", "    TabOrder = 0\n", "", 8,
                "Go (TButton) has no TabOrder"},
        BadCase{"ButtonWithoutHandler", "    OnClick = Boom\n", "", 8,
                "Go (TButton) has no OnClick"},
        BadCase{"ButtonWithoutHeight", "    Height = 20\n    Caption", "    Caption", 8,
                "Go (TButton) has no Height"},
        BadCase{"BarWithoutSimplePanel", "    SimplePanel = True\n", "", 17,
                "Bar (TStatusBar) has no SimplePanel"},
        BadCase{"BadOldCreateOrder", "  OnCreate = Create",
                "  OldCreateOrder = 0\n  OnCreate = Create", 7, "OldCreateOrder needs a name"},
        BadCase{"UnknownProperty", "    Top = 2", "    Topp = 2", 10,
                "unknown property Topp of TButton"},
        BadCase{"UnknownFormProperty", "  ClientWidth = 100", "  ClientWidht = 100", 3,
                "unknown property ClientWidht of TProbe"},
        BadCase{"UnknownHandler", "OnClick = Boom", "OnClick = Bang", 15, "unknown handler Bang"},
        BadCase{"HandlerOfWrongType", "OnClick = Boom", "OnClick = Plug", 15,
                "does not fit OnClick"},
        BadCase{"UnknownEvent", "OnClick = Boom", "OnDblClick = Boom", 15,
                "unknown property OnDblClick"},
        BadCase{"MalformedInteger", "Width = 30", "Width = 3O", 11, "malformed integer"},
        BadCase{"IntegerForString", "Caption = 'Go'", "Caption = 12", 13, "Caption needs a string"},
        BadCase{"UnterminatedString", "Caption = 'Go'", "Caption = 'Go", 13, "unterminated string"},
        BadCase{"BadCharacterCode", "'It''s a probe'#1046", "'x'#55296", 2, "character code"},
        BadCase{"UnknownIdentifier", "BorderStyle = bsSingle", "BorderStyle = bsThin", 5,
                "unknown value bsThin of BorderStyle"},
        BadCase{"UnknownSetMember", "[biSystemMenu]", "[biSystemMenu, biClose]", 6,
                "unknown member biClose"},
        BadCase{"MalformedSet", "[biSystemMenu]", "[biSystemMenu,]", 6, "malformed set"},
        BadCase{"BadBoolean", "SimplePanel = True", "SimplePanel = Yes", 19, "unknown value Yes"},
        BadCase{"NegativeWidth", "Width = 30", "Width = -30", 11, "out of range"},
        BadCase{"MissingEnd", "  end\nend\n", "  end\n", 24, "missing 'end'"},
        BadCase{"TextAfterEnd", "  end\nend\n", "  end\nend\nend\n", 26, "text after the end"},
        BadCase{"DuplicateComponent", "  object Bar: TStatusBar",
                "  object Go: TButton\n  end\n  object Bar: TStatusBar", 17, "described twice"},
        BadCase{"NoEquals", "    Top = 2", "    Top 2", 10, "expected '='"}),
    [](const auto& info) { return std::string(info.param.name); });

// The utility's own description, each time without one setting the window cannot do without: the
// error names the object that lacks it, at the line of its header.
TEST(MainDescription, LacksNoSettingTheWindowNeeds) {
  struct Row {
    std::string object, setting;  // the object's header, the line taken out
  };
  // A setting is removed at its first match in the whole description, so its text must occur first
  // in the object named beside it.
  const std::vector<Row> rows = {
      {"object Main: TMain", "  ClientHeight = 183\n"},
      {"object Main: TMain", "  OnCreate = FormCreate\n"},
      {"object StatusBar: TStatusBar", "    SimplePanel = True\n"},
      {"object STATE_ON: TButton", "    Caption = 'Включить!'\n"},
      {"object STATE_READ: TButton", "    OnClick = STATE__READ\n"},
      {"object WWW: TButton", "    TabOrder = 4\n"},
      {"object HidDeviceController: TJvHidDeviceController", "    OnArrival = USB_CONNECT\n"},
      {"object HidDeviceController: TJvHidDeviceController", "    OnRemoval = USB_DISCONNECT\n"},
  };
  for (const Row& row : rows) {
    // All rows share one test, so the trace tells which removed setting a failure belongs to.
    SCOPED_TRACE(row.setting);
    forms::headless::HeadlessToolkit toolkit;
    hid::fake::FakeSystem devices;
    forms::TApplication app(toolkit);
    // The form is built directly instead of through CreateForm, which leaves room to swap the
    // description between Publish and Load.
    TMain form(&app, devices);
    forms::Published published = TMain::Publish(form);
    std::string text(published.description);
    std::size_t at = text.find(row.setting);
    ASSERT_NE(at, std::string::npos);
    text.erase(at, row.setting.size());
    published.description = text;
    std::size_t header = text.find(row.object);
    ASSERT_NE(header, std::string::npos);
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + header, '\n'));
    try {
      form.Load(published);
      ADD_FAILURE() << "no error";
    } catch (const forms::EFormError& e) {
      EXPECT_THAT(e.what(), HasSubstr("line " + std::to_string(line) + ":"));
      // Cuts the bare property name out of the row: in "  ClientHeight = 183" the '=' is at index
      // 15, so the first 14 characters are kept, and dropping the leading spaces leaves
      // "ClientHeight".
      std::string name = row.setting.substr(0, row.setting.find('=') - 1);
      EXPECT_THAT(e.what(), HasSubstr("has no " + name.substr(name.find_first_not_of(' '))));
    }
  }
}

// The standard error box: captioned with the title, the message as its text, and the loop goes on.
TEST(HandlerGuard, AnEscapingExceptionIsShownAndTheLoopGoesOn) {
  forms::headless::HeadlessToolkit toolkit;
  forms::TApplication app(toolkit);
  app.Title = "QL502_Example";
  TProbe* probe = nullptr;
  std::string text = kProbeForm;
  app.CreateForm(probe, text);

  toolkit.Click(*probe->Go);  // Boom: a standard exception
  bool later = false;
  // Posted after the failing click, so it runs only if the loop still works once the exception has
  // been handled.
  toolkit.Post([&] { later = true; });
  toolkit.ProcessMessages();
  EXPECT_TRUE(later);

  // Replaces the handler bound from the description, so the same button now throws something not
  // derived from std::exception.
  probe->Go->OnClick.Bind([probe](forms::TObject* s) { probe->Odd(s); });  // not a standard one
  toolkit.Click(*probe->Go);

  // Must stop the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(toolkit.Errors().size(), 2u);
  EXPECT_EQ(toolkit.Errors()[0].caption, "QL502_Example");
  EXPECT_EQ(toolkit.Errors()[0].text, "Деление на ноль");
  EXPECT_EQ(toolkit.Errors()[1].caption, "QL502_Example");
  // Such an exception has no what() to take a message from, so the box appears with the usual
  // caption and an empty text.
  EXPECT_EQ(toolkit.Errors()[1].text, "");
}

}  // namespace
