// Menu accelerators from their text.

#include "platform/shell/sets/accelerator.hpp"

#include "platform/json/json.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace panelwright::shell::sets {

namespace {

struct KeyName {
  std::string_view name;
  guint key;
};
// Looked up by lower-cased name, and several spellings share one key, such as "esc" and "escape".
constexpr KeyName kKeys[] = {
    {"enter", GDK_KEY_Return},
    {"return", GDK_KEY_Return},
    {"space", GDK_KEY_space},
    {"tab", GDK_KEY_Tab},
    {"escape", GDK_KEY_Escape},
    {"esc", GDK_KEY_Escape},
    {"backspace", GDK_KEY_BackSpace},
    {"delete", GDK_KEY_Delete},
    {"insert", GDK_KEY_Insert},
    {"home", GDK_KEY_Home},
    {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},
    {"pagedown", GDK_KEY_Page_Down},
    {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},
    {"left", GDK_KEY_Left},
    {"right", GDK_KEY_Right},
    {"plus", GDK_KEY_plus},
    {"minus", GDK_KEY_minus},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto fail = [&] { return std::unexpected("invalid accelerator " + json::quoted(text)); };
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Using <= lets a trailing '+' produce a final empty part: "Ctrl+" gives ["Ctrl", ""] and fails
  // below. "" gives one empty part and fails too. This is why "+" must be written as "Plus".
  while (start <= text.size()) {
    auto end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  if (parts.empty() || parts.back().empty()) return fail();
  Accelerator a;
  a.text = std::string(text);
  int mods = 0;
  // Every part except the last must be a modifier. A repeated modifier just ORs the same bit
  // again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol")
      mods |= GDK_CONTROL_MASK;
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta")
      mods |= GDK_SUPER_MASK;
    else if (m == "alt" || m == "option")
      mods |= GDK_MOD1_MASK;
    else if (m == "shift")
      mods |= GDK_SHIFT_MASK;
    else
      return fail();
  }
  const auto& key = parts.back();
  auto name = lower(key);
  guint keyval = GDK_KEY_VoidSymbol;
  // A single character is lowered first, so "Ctrl+S" binds the key 's' with Control and adds no
  // Shift.
  if (key.size() == 1 && std::isprint(static_cast<unsigned char>(key[0]))) {
    keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  } else if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
             std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
    int n = std::stoi(name.substr(1));  // one or two digits: always in range
    if (n >= 1 && n <= 24) keyval = GDK_KEY_F1 + static_cast<guint>(n - 1);
  } else {
    for (const auto& k : kKeys)
      if (k.name == name) keyval = k.key;
  }
  // Both the void key and 0 count as no key, covering characters that have no key value.
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return fail();
  a.key = keyval;
  a.modifiers = static_cast<GdkModifierType>(mods);
  return a;
}

}  // namespace panelwright::shell::sets
