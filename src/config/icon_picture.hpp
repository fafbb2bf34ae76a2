#pragma once
// The program's picture, drawn at any size: a ring split along the diagonal,
// amber (255, 193, 49) in the upper right half and cyan (36, 200, 219) in the
// lower left, with alpha falling off over one pixel at both edges of the
// stroke and a transparent border of size / 16 pixels. At 16 × 16 it is the
// default window icon; the packaging icons are drawn from it at build time.

#include <cstddef>
#include <cstdint>
#include <span>

namespace panelwright::config {

// Writes size × size RGBA pixels (rows top to bottom) into `px`, which holds
// size * size * 4 bytes.
constexpr void draw_icon(int size, std::span<std::uint8_t> px) {
  const double scale = size / 16.0;
  const double cx = (size - 1) / 2.0, cy = cx, outer = 6.5 * scale, inner = 3.5 * scale;
  const int border = size / 16 > 0 ? size / 16 : 1;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double dx = x - cx, dy = y - cy;
      double d2 = dx * dx + dy * dy;
      // Linear coverage in the distance, from the squared distance:
      // (r² − d²) / 2r ≈ r − d near the edge.
      double a_out = (outer * outer - d2) / (2 * outer) + 0.5;
      double a_in = (d2 - inner * inner) / (2 * inner) + 0.5;
      double a = a_out < a_in ? a_out : a_in;
      if (a < 0) a = 0;
      if (a > 1) a = 1;
      if (x < border || y < border || x >= size - border || y >= size - border) a = 0;
      bool amber = x > y;
      auto i = static_cast<std::size_t>((y * size + x) * 4);
      px[i] = amber ? 255 : 36;
      px[i + 1] = amber ? 193 : 200;
      px[i + 2] = amber ? 49 : 219;
      px[i + 3] = static_cast<std::uint8_t>(a * 255 + 0.5);
    }
  }
}

}  // namespace panelwright::config
