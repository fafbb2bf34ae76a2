#pragma once
// Images as resources: RGBA pixels, decoded from PNG or JPEG through GdkPixbuf.

#include "platform/shell/sets/factories.hpp"

#include <cstdint>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace panelwright::shell::sets {

class ImageResource final : public Resource {
 public:
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
  // A new pixbuf with a copy of the pixels (the caller owns it).
  GdkPixbuf* pixbuf() const;
};

// Decodes PNG or JPEG bytes; anything else, or damaged data, fails.
std::expected<std::shared_ptr<ImageResource>, std::string> decode_image(const std::vector<std::uint8_t>& bytes);
std::expected<std::shared_ptr<ImageResource>, std::string> read_image_file(const std::string& path);

// An image argument as the page gives it: the id of an image resource, a
// path to a PNG or JPEG file, or the file's bytes as an array of numbers.
std::expected<std::shared_ptr<ImageResource>, std::string> image_argument(const Shared& shared, const Args& args,
                                                                          std::string_view key,
                                                                          const json::Value& value);

}  // namespace panelwright::shell::sets
