// clipboard_write_image on bytes the page could send: the input is the
// image file, sent Base64-encoded as the page does, and also decoded as
// Base64 text itself. Whatever the bytes, the answer is either a success
// that put an RGBA image of consistent size (within the decode limit) on the
// clipboard, or an error text with the clipboard untouched; Base64 text
// that decodes encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvelle/clipboard.hpp"
#include "orvelle/host_api.hpp"

namespace {

using namespace orvelle;

class ClipHost : public HostApi {
 public:
  std::filesystem::path config_dir() const override { return {}; }
  std::filesystem::path app_data_dir() const override { return {}; }
  std::filesystem::path documents_dir() const override { return {}; }
  std::filesystem::path home_dir() const override { return {}; }
  std::optional<std::string> open_folder(const std::filesystem::path&) override { std::abort(); }
  std::optional<std::string> open_url(const std::string&) override { std::abort(); }
  std::optional<std::string> set_clipboard_image(const RgbaImage& im) override {
    image = im;
    return std::nullopt;
  }
  std::optional<RgbaImage> image;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    ClipHost host;
    CommandResult r = clipboard_write_image_body(host, ClipboardWriteImageArgs{base64_encode(bytes)});
    if (r.ok) {
      if (!host.image || host.image->width == 0 || host.image->height == 0) std::abort();
      const std::uint64_t need = std::uint64_t(host.image->width) * host.image->height * 4;
      if (need != host.image->pixels.size() || need > kClipboardDecodeLimit) std::abort();
    } else if (r.error.empty() || host.image) {
      std::abort();
    }
  }
  auto decoded = base64_decode_strict(bytes);
  if (decoded && base64_encode(decoded.value()) != bytes) std::abort();
  return 0;
}
