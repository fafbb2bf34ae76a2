#pragma once
// Menu accelerators: the text a page gives for an item's shortcut, read as the
// GTK key and modifiers the item is bound to. Pure code: no display is needed.

#include <gdk/gdk.h>

#include <expected>
#include <string>
#include <string_view>

namespace panelwright::shell::sets {

struct Accelerator {
  std::string text;  // as the page gave it
  guint key = 0;     // a GDK key value; a letter is its lower-case key
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// "CmdOrCtrl+Shift+S", "Alt+F4", "Ctrl+Plus": modifiers, then one key, joined
// by "+", names in any case. Ctrl, Control, CmdOrCtrl and CommandOrControl are
// Control; Cmd, Command, Super and Meta are Super; Alt and Option are Alt;
// Shift. The key is one printable character, F1 to F24, or a named key (Enter,
// Return, Space, Tab, Escape, Esc, Backspace, Delete, Insert, Home, End, PageUp,
// PageDown, Up, Down, Left, Right, Plus, Minus). Anything else fails with
// "invalid accelerator \"TEXT\"".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace panelwright::shell::sets
