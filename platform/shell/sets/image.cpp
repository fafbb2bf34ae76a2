// The image and resources sets.

#include "platform/shell/sets/image.hpp"

#include "platform/shell/sets/sets.hpp"
#include "platform/shell/shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <fstream>
#include <iterator>
#include <limits>

namespace panelwright::shell::sets {

namespace {

// Example: 16384 × 16384 is exactly 2^28 pixels and passes, giving 2^30 bytes of RGBA; 16385 ×
// 16384 is refused.
constexpr std::uint64_t kMaxPixels = 1ull << 28;  // guards width × height × 4 against overflow

// Picks the loader type from the leading bytes alone and never from a file name; data shorter than
// a signature gives null.
const char* image_type(const std::vector<std::uint8_t>& b) {
  static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= sizeof png && std::equal(std::begin(png), std::end(png), b.begin())) return "png";
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return "jpeg";
  return nullptr;
}

// gdk_pixbuf_add_alpha returns a new pixbuf with four channels, so each row copies width × 4 bytes
// and skips the rest of the rowstride as padding. Example: width 3 copies 12 bytes per row even
// when the stride is 16.
std::shared_ptr<ImageResource> from_pixbuf(GdkPixbuf* pixbuf) {
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  auto image = std::make_shared<ImageResource>();
  image->width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
  image->height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
  int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  image->rgba.reserve(std::size_t{image->width} * image->height * 4);
  for (std::uint32_t row = 0; row < image->height; ++row) {
    const guchar* start = pixels + std::size_t(row) * static_cast<std::size_t>(stride);
    image->rgba.insert(image->rgba.end(), start, start + std::size_t{image->width} * 4);
  }
  // Only the alpha copy is released here; the pixbuf passed in belongs to the caller.
  g_object_unref(with_alpha);
  return image;
}

// Every element must be an unsigned integer no greater than 255, and the first element that fails,
// for example 256 or -1, is the one named in the error.
std::expected<std::vector<std::uint8_t>, std::string> byte_array(const Args& a, std::string_view key,
                                                                 const json::Value& v) {
  if (!v.is_array()) return std::unexpected(a.type_error(key, v, "a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto n = json::as_unsigned(item);
    if (!n || *n > 255) return std::unexpected(a.type_error(key, item, "u8"));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// A missing argument fails through Args::required before the array is inspected.
std::expected<std::vector<std::uint8_t>, std::string> byte_arg(const Args& a, std::string_view key) {
  auto v = a.required(key);
  if (!v) return std::unexpected(v.error());
  return byte_array(a, key, **v);
}

// A live id that holds some other kind of resource fails the downcast and gets the same error as
// an unknown id.
std::expected<std::shared_ptr<ImageResource>, std::string> image_by_rid(const Shared& shared, const Args& a) {
  auto rid = a.u32("rid");
  if (!rid) return std::unexpected(rid.error());
  auto image = shared.resources.get_as<ImageResource>(*rid);
  if (!image) return std::unexpected(invalid_resource(*rid) + " or not an image");
  return image;
}

}  // namespace

// Expects rgba to hold width × height × 4 bytes, as both the "new" command and decoding ensure.
// The copy goes row by row because the new pixbuf's stride can exceed width × 4. A failed
// allocation returns null.
GdkPixbuf* ImageResource::pixbuf() const {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), static_cast<int>(height));
  if (!p) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(p);
  guchar* pixels = gdk_pixbuf_get_pixels(p);
  for (std::uint32_t row = 0; row < height; ++row)
    std::copy_n(rgba.data() + std::size_t{row} * width * 4, std::size_t{width} * 4,
                pixels + std::size_t(row) * static_cast<std::size_t>(stride));
  return p;
}

std::expected<std::shared_ptr<ImageResource>, std::string> decode_image(const std::vector<std::uint8_t>& bytes) {
  // The signature check runs first, so anything other than PNG or JPEG is refused without creating
  // a loader.
  const char* type = image_type(bytes);
  if (!type) return std::unexpected("the image is neither PNG nor JPEG");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string message = error ? error->message : "no loader";
    if (error) g_error_free(error);
    return std::unexpected("the " + std::string(type) + " image cannot be decoded here: " + message);
  }
  // Close runs only after a successful write, because && stops at the first failure; both calls
  // report through the same GError.
  bool ok =
      gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string message = error ? error->message : "damaged data";
    if (error) g_error_free(error);
    // On failure the loader is still closed, with no error wanted, before its last reference is
    // dropped.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected("the image could not be decoded: " + message);
  }
  // The pixbuf belongs to the loader, so from_pixbuf copies it before the loader is released.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return std::unexpected("the image could not be decoded: no picture in the data");
  }
  auto image = from_pixbuf(pixbuf);
  g_object_unref(loader);
  return image;
}

std::expected<std::shared_ptr<ImageResource>, std::string> read_image_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("failed to open the image " + json::quoted(path));
  // Reads the whole file; bad() reports a read error, while reaching the end of the file is
  // expected and is not a failure.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("failed to read the image " + json::quoted(path));
  return decode_image(bytes);
}

std::expected<std::shared_ptr<ImageResource>, std::string> image_argument(const Shared& shared, const Args& args,
                                                                          std::string_view key,
                                                                          const json::Value& value) {
  // The JSON type picks the form: a string is always a path and an array is always bytes, so only
  // a number is taken as an id.
  if (value.is_string()) return read_image_file(value.get<std::string>());
  if (value.is_array()) {
    auto bytes = byte_array(args, key, value);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_image(*bytes);
  }
  auto rid = json::as_unsigned(value);
  // Ids above the u32 range cannot be in the table, so they are refused as a type error instead of
  // being looked up.
  if (!rid || *rid > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(args.type_error(key, value, "an image id, a path or the bytes of a PNG or JPEG file"));
  auto image = shared.resources.get_as<ImageResource>(static_cast<std::uint32_t>(*rid));
  if (!image) return std::unexpected(invalid_resource(static_cast<std::uint32_t>(*rid)) + " or not an image");
  return image;
}

std::shared_ptr<ipc::Plugin> make_image_set(std::shared_ptr<Shared> shared) {
  // Registers the image and answers with its new id as JSON number text.
  auto add = [shared](std::shared_ptr<ImageResource> image) -> Result {
    return std::to_string(shared->resources.add(std::move(image)));
  };
  std::vector<std::pair<std::string, TableSet::Command>> commands = {
      {"new",
       [add](const Args& a) -> Result {
         auto rgba = byte_arg(a, "rgba");
         if (!rgba) return std::unexpected(rgba.error());
         auto width = a.u32("width");
         if (!width) return std::unexpected(width.error());
         auto height = a.u32("height");
         if (!height) return std::unexpected(height.error());
         // The checks run in order: sizes above zero, then the pixel limit, then the byte count.
         // Example: 2 × 3 needs 24 bytes, and 23 or 25 is refused with both counts in the message.
         if (*width == 0 || *height == 0) return std::unexpected("an image needs a width and a height above 0");
         // Widening to 64 bits before multiplying keeps u32 × u32 from wrapping.
         std::uint64_t pixels = std::uint64_t{*width} * *height;
         if (pixels > kMaxPixels) return std::unexpected("the image is too large");
         if (rgba->size() != pixels * 4)
           return std::unexpected("the image has " + std::to_string(rgba->size()) + " bytes of pixel data; " +
                                  std::to_string(*width) + " × " + std::to_string(*height) + " RGBA needs " +
                                  std::to_string(pixels * 4));
         auto image = std::make_shared<ImageResource>();
         image->width = *width;
         image->height = *height;
         image->rgba = std::move(*rgba);
         return add(std::move(image));
       }},
      {"from_bytes",
       [add](const Args& a) -> Result {
         auto bytes = byte_arg(a, "bytes");
         if (!bytes) return std::unexpected(bytes.error());
         auto image = decode_image(*bytes);
         if (!image) return std::unexpected(image.error());
         return add(std::move(*image));
       }},
      {"from_path",
       [add](const Args& a) -> Result {
         auto path = a.string("path");
         if (!path) return std::unexpected(path.error());
         auto image = read_image_file(*path);
         if (!image) return std::unexpected(image.error());
         return add(std::move(*image));
       }},
      {"rgba",
       [shared](const Args& a) -> Result {
         auto image = image_by_rid(*shared, a);
         if (!image) return std::unexpected(image.error());
         // Answers the pixel bytes as a JSON array of numbers.
         return json_text(json::Value((*image)->rgba));
       }},
      {"size",
       [shared](const Args& a) -> Result {
         auto image = image_by_rid(*shared, a);
         if (!image) return std::unexpected(image.error());
         return json_text(size_json((*image)->width, (*image)->height));
       }},
  };
  return std::make_shared<TableSet>("image", std::move(commands));
}

std::shared_ptr<ipc::Plugin> make_resources_set(std::shared_ptr<Shared> shared) {
  std::vector<std::pair<std::string, TableSet::Command>> commands = {
      {"close",
       [shared](const Args& a) -> Result {
         auto rid = a.u32("rid");
         if (!rid) return std::unexpected(rid.error());
         // Closing an unknown id, or one that is already closed, fails with the resource table's
         // error.
         if (auto closed = shared->resources.close(*rid); !closed) return std::unexpected(closed.error());
         return std::string("null");
       }},
  };
  return std::make_shared<TableSet>("resources", std::move(commands));
}

}  // namespace panelwright::shell::sets
