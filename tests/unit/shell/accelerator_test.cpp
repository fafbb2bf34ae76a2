// Menu accelerators from their text: keys, modifiers and the texts refused.

#include "platform/shell/sets/accelerator.hpp"

#include <gtest/gtest.h>

namespace {

using panelwright::shell::sets::parse_accelerator;

// Short names for the GDK modifier masks that the cases expect.
constexpr auto kNone = static_cast<GdkModifierType>(0);
constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kShift = GDK_SHIFT_MASK;
constexpr auto kAlt = GDK_MOD1_MASK;
constexpr auto kSuper = GDK_SUPER_MASK;

// The enum's own | yields an int, so this casts the result back to GdkModifierType for the case
// table.
GdkModifierType operator|(GdkModifierType a, GdkModifierType b) {
  return static_cast<GdkModifierType>(static_cast<int>(a) | static_cast<int>(b));
}

TEST(Accelerator, ReadsModifiersAndKey) {
  struct Case {
    const char* text;
    guint key;
    GdkModifierType modifiers;
  } cases[] = {
      {"CmdOrCtrl+Shift+K", GDK_KEY_k, kCtrl | kShift},
      {"commandorcontrol+o", GDK_KEY_o, kCtrl},
      {"Control+Alt+Delete", GDK_KEY_Delete, kCtrl | kAlt},
      {"Cmd+Q", GDK_KEY_q, kSuper},
      {"Command+Meta+Super+Tab", GDK_KEY_Tab, kSuper},
      {"Option+Enter", GDK_KEY_Return, kAlt},
      {"SHIFT+return", GDK_KEY_Return, kShift},
      {"Alt+F4", GDK_KEY_F4, kAlt},
      {"f1", GDK_KEY_F1, kNone},
      {"F24", GDK_KEY_F24, kNone},
      {"Ctrl+Plus", GDK_KEY_plus, kCtrl},
      {"Ctrl+Minus", GDK_KEY_minus, kCtrl},
      {"Ctrl+-", GDK_KEY_minus, kCtrl},
      {"Shift+1", GDK_KEY_1, kShift},
      {"Space", GDK_KEY_space, kNone},
      {"Esc", GDK_KEY_Escape, kNone},
      {"Escape", GDK_KEY_Escape, kNone},
      {"Backspace", GDK_KEY_BackSpace, kNone},
      {"Insert", GDK_KEY_Insert, kNone},
      {"Home", GDK_KEY_Home, kNone},
      {"End", GDK_KEY_End, kNone},
      {"PageUp", GDK_KEY_Page_Up, kNone},
      {"PageDown", GDK_KEY_Page_Down, kNone},
      {"Up", GDK_KEY_Up, kNone},
      {"Down", GDK_KEY_Down, kNone},
      {"Left", GDK_KEY_Left, kNone},
      {"Right", GDK_KEY_Right, kNone},
      {"k", GDK_KEY_k, kNone},
      {"Ctrl+F", GDK_KEY_f, kCtrl},  // one letter, not a function key
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    // The accepted text is kept exactly as written.
    EXPECT_EQ(a->text, c.text);
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
  }
}

TEST(Accelerator, RefusesWithTheText) {
  // Refused: empty parts, unknown names, function keys outside F1 to F24, modifiers with no key,
  // non-ASCII keys, and spaces. The error quotes the text.
  for (const char* text : {"", "Ctrl+", "+K", "Ctrl++", "Ctrl+Nope", "Hyper+K", "F0", "F25", "F99999999999",
                           "Ctrl+Shift", "Ctrl+\xc3\xa9", "Ctrl+ K"}) {
    auto a = parse_accelerator(text);
    ASSERT_FALSE(a) << '"' << text << "\" parsed";
    EXPECT_EQ(a.error(), "invalid accelerator \"" + std::string(text) + "\"") << text;
  }
  // A quote inside the text is escaped with a backslash in the error.
  EXPECT_EQ(parse_accelerator("Ctrl+\"+X").error(), R"(invalid accelerator "Ctrl+\"+X")");
}

}  // namespace
