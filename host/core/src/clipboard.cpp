// The clipboard commands and their pixel work.
//
// Images from the page arrive as Base64 under `pngBase64` but may hold any
// format the thumbnail maker reads; the format is told by the bytes and
// only that one loader sees them. The header is read first and an image
// whose pixels would pass 512 MiB is refused before they are decoded, so a
// small file declaring a huge size cannot take the host's memory.
#include "orvelle/clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "vips_util.hpp"

namespace orvelle {

namespace {

using detail::Img;
using detail::vips_text;

enum class Format { Unknown, Png, Jpeg, Webp, Gif, Bmp, Tiff };

// Judges by the leading bytes alone. Each test checks the length first, so short or empty input
// falls through to Unknown.
Format sniff(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.size() >= magic.size() && b.substr(0, magic.size()) == magic; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::Png;
  if (starts(std::string_view("\xff\xd8\xff", 3))) return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  // RIFF is a container that WAV and AVI use too, so the type at offset 8, after the four-byte
  // size, has to match as well.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  // The lengths are given because these signatures contain a NUL, which would otherwise end the
  // string_view early.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
  // Two letters are the weakest evidence, so this test comes after the longer signatures.
  if (starts("BM")) return Format::Bmp;
  return Format::Unknown;
}

// Opens the bytes with their one loader (header only until pixels are
// asked for). The bytes must outlive the image.
Expected<Img> open_bytes(std::string_view bytes, Format f, bool sequential) {
  Img img;
  const void* buf = bytes.data();
  const size_t len = bytes.size();
  // Sequential access lets libvips stream the rows once from top to bottom. Random access allows
  // them to be read in any order, which rotation needs.
  const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  int rc = -1;
  switch (f) {
    case Format::Png: rc = vips_pngload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, "fail_on", detail::kFailOn, nullptr); break;
    case Format::Jpeg: rc = vips_jpegload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, "fail_on", detail::kFailOn, nullptr); break;
    case Format::Webp: rc = vips_webpload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, "fail_on", detail::kFailOn, nullptr); break;
    case Format::Gif: rc = vips_gifload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, "fail_on", detail::kFailOn, nullptr); break;
    case Format::Tiff: rc = vips_tiffload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, "fail_on", detail::kFailOn, nullptr); break;
    case Format::Bmp:
      // BMP goes through the ImageMagick loader, which a libvips build may lack. Looking the
      // operation up first gives a clear message in that case.
      if (!vips_type_find("VipsOperation", "magickload_buffer")) return Expected<Img>::failure("no BMP decoder available");
      rc = vips_magickload_buffer(const_cast<void*>(buf), len, img.out(), "access", access, "fail_on", detail::kFailOn, nullptr);
      break;
    case Format::Unknown:
      return Expected<Img>::failure("unsupported image format (not PNG, JPEG, WebP, GIF, BMP or TIFF)");
  }
  if (rc != 0) return Expected<Img>::failure(vips_text());
  return Expected<Img>::success(std::move(img));
}

}  // namespace

// Answers tightly packed 8-bit RGBA, upright and in sRGB. libvips works lazily: the steps up to
// vips_image_write_to_memory mostly build a pipeline, and the pixels are computed when that call
// pulls them through. This is why the size limit can be applied beforehand and why decode errors
// have to be checked again afterwards.
Expected<RgbaImage> decode_to_rgba(std::string_view bytes) {
  using R = Expected<RgbaImage>;
  const Format f = sniff(bytes);
  if (f == Format::Unknown) return R::failure("unsupported image format (not PNG, JPEG, WebP, GIF, BMP or TIFF)");
  if (!detail::vips_ready()) return R::failure("image library unavailable");
  // Declared before any image: it must outlive them all.
  detail::DecodeWatch decode;
  auto header = open_bytes(bytes, f, false);
  if (!header) return R::failure(header.error());
  VipsImage* h = header.value().get();
  // Computed in double because the product can pass the range of int: 65536 × 65536 is already
  // 2^32.
  const double pixels = static_cast<double>(vips_image_get_width(h)) * vips_image_get_height(h);
  // The second test counts the four-byte RGBA result, which can be larger than the source layout.
  // A grey image of 20000 × 10000 has 200 million one-byte pixels but needs 800 million bytes as
  // RGBA, above the limit.
  if (detail::decoded_bytes(h) > static_cast<double>(kClipboardDecodeLimit) ||
      pixels * 4 > static_cast<double>(kClipboardDecodeLimit)) {
    return R::failure("image too large to decode (over 512 MiB): " + std::to_string(vips_image_get_width(h)) + "×" +
                      std::to_string(vips_image_get_height(h)));
  }
  const int orientation = vips_image_get_orientation(h);
  Img img;
  // libvips answers 1 when no orientation is stored. Higher values mean a flip or turn, which can
  // need rows out of order, so this branch goes on with the image opened for random access.
  if (orientation > 1) {
    auto watched = detail::watch(h, decode);
    if (!watched) return R::failure(watched.error());
    if (vips_autorot(watched.value().get(), img.out(), nullptr)) return R::failure(vips_text());
  } else {
    // One sequential pass: no temporary copy of the decoded image.
    header.value().reset();
    // Opens the same bytes again, so the size check made on the first header still holds.
    auto again = open_bytes(bytes, f, true);
    if (!again) return R::failure(again.error());
    auto watched = detail::watch(again.value().get(), decode);
    if (!watched) return R::failure(watched.error());
    img = std::move(watched.value());
  }
  auto srgb = detail::to_srgb8(img.get());
  if (!srgb) return R::failure(srgb.error());
  img = std::move(srgb.value());
  // Three bands mean there is no alpha, so an opaque one (255) is added. Band counts other than
  // three or four are caught by the length check below.
  if (vips_image_get_bands(img.get()) == 3) {
    Img with_alpha;
    if (vips_bandjoin_const1(img.get(), with_alpha.out(), 255.0, nullptr)) return R::failure(vips_text());
    img = std::move(with_alpha);
  }
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(vips_image_get_width(img.get()));
  out.height = static_cast<std::uint32_t>(vips_image_get_height(img.get()));
  size_t len = 0;
  void* mem = vips_image_write_to_memory(img.get(), &len);
  if (!mem) return R::failure(vips_text());
  // A buffer can come back although the watch recorded a decode error; the pixels are then dropped
  // and the recorded text is returned. Each exit from here on must free mem.
  if (decode.failed) {
    g_free(mem);
    return R::failure(decode.text());
  }
  // The callers rely on four bytes per pixel with no row padding: 10 × 5 must give exactly 200
  // bytes. The cast on width makes the whole product size_t.
  if (len != static_cast<size_t>(out.width) * out.height * 4) {
    g_free(mem);
    return R::failure("image decoder answered an unexpected pixel layout");
  }
  out.pixels.assign(static_cast<const char*>(mem), len);
  g_free(mem);
  return R::success(std::move(out));
}

// Expects width * height * 4 bytes in image.pixels. vips_image_new_from_memory does not copy them,
// so they must stay alive and unchanged until the PNG has been written.
Expected<std::string> encode_png_rgba(const RgbaImage& image) {
  using R = Expected<std::string>;
  if (!detail::vips_ready()) return R::failure("image library unavailable");
  // Has to come before the casts to int below, since a large 32-bit size would turn negative
  // there.
  if (image.width == 0 || image.height == 0 || image.width > static_cast<std::uint32_t>(VIPS_MAX_COORD) ||
      image.height > static_cast<std::uint32_t>(VIPS_MAX_COORD)) {
    return R::failure("png: image size out of range");
  }
  Img im(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), static_cast<int>(image.width),
                                    static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR));
  if (!im) return R::failure("png: " + vips_text());
  Img tagged;
  // Raw memory says nothing about colour. vips_copy changes only the header here, so the saver
  // takes the four bands as sRGB with alpha.
  if (vips_copy(im.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) {
    return R::failure("png: " + vips_text());
  }
  // libvips allocates this buffer and leaves it to the caller, so it is copied into the string and
  // released with g_free.
  void* buf = nullptr;
  size_t len = 0;
  // One fixed row filter: trying all five on every row made encoding a
  // 3840×2160 screenshot take about 2.5 times as long for a file only about
  // 3 % smaller, and the whole read waits for it.
  if (vips_pngsave_buffer(tagged.get(), &buf, &len, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_SUB,
                          "strip", TRUE, nullptr)) {
    return R::failure("png: " + vips_text());
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return R::success(std::move(out));
}

CommandResult clipboard_read_text_body(HostApi& host, const NoArgs&) { return CommandResult::success(host.clipboard_text()); }

// A clipboard without an image, or with one of zero size, is a success without a value, so the
// page can tell it from a failed read.
CommandResult clipboard_read_image_body(HostApi& host, const NoArgs&) {
  std::optional<RgbaImage> image = host.clipboard_image();
  if (!image || image->width == 0 || image->height == 0) return CommandResult::success();
  const std::uint64_t w = image->width, h = image->height;
  // The division comes first so that w * h * 4 cannot wrap around; h is not zero after the return
  // above. A 2 × 3 image needs at least 24 bytes.
  if (w > std::numeric_limits<std::uint64_t>::max() / 4 / h || w * h * 4 > image->pixels.size()) {
    return CommandResult::failure("剪贴板图片像素数据不完整");
  }
  // Cuts off surplus bytes so that the buffer matches the declared size exactly.
  image->pixels.resize(static_cast<std::size_t>(w * h * 4));
  auto png = encode_png_rgba(*image);
  if (!png) return CommandResult::failure(png.error());
  return CommandResult::success(json{{"width", image->width}, {"height", image->height}, {"pngBase64", base64_encode(png.value())}});
}

CommandResult clipboard_write_text_body(HostApi& host, const ClipboardWriteTextArgs& args) {
  // The host's setters answer an error text, or nothing when they succeed, so a value here means
  // failure.
  if (auto err = host.set_clipboard_text(args.text)) return CommandResult::failure(*err);
  return CommandResult::success();
}

// The clipboard is set only after both the Base64 and the image have decoded, so bad input leaves
// it as it was.
CommandResult clipboard_write_image_body(HostApi& host, const ClipboardWriteImageArgs& args) {
  auto bytes = base64_decode_strict(args.pngBase64);
  if (!bytes) return CommandResult::failure(bytes.error());
  auto image = decode_to_rgba(bytes.value());
  if (!image) return CommandResult::failure(image.error());
  if (auto err = host.set_clipboard_image(image.value())) return CommandResult::failure(*err);
  return CommandResult::success();
}

// Works character by character, so the ampersands it writes are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c".
std::string escape_notification_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Sends to the server remembered from an earlier call, or asks for one first. The answer is
// nullopt on success and otherwise the last error. m_ guards server_ and markup_ and is released
// before each bus call, so a slow server does not block other threads on the lock.
std::optional<std::string> DesktopNotifier::show(NotifyBus& bus, const std::string& title, const std::string& body,
                                                 int budget_ms) {
  const auto start = std::chrono::steady_clock::now();
  // One budget covers all the bus calls: of 3000 ms, a capabilities call taking 1200 leaves 1800
  // for notify. The result can fall to zero or below, so the calls get at least 1 ms.
  auto left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return budget_ms - static_cast<int>(spent.count());
  };
  std::string error;
  // The second round is for a remembered server that has gone. The first round clears it, so the
  // second normally asks for the capabilities of its successor and sends there.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string server;
    bool markup = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      server = server_;
      markup = markup_;
    }
    const bool fresh = server.empty();
    if (fresh) {
      NotifyReply caps = bus.capabilities(std::max(1, left()));
      if (!caps.ok) return caps.error;
      // A server that reads markup would take "<b>" in the user's text as bold.
      markup = std::find(caps.capabilities.begin(), caps.capabilities.end(), "body-markup") != caps.capabilities.end();
      server = caps.sender;
      // A reply without a sender is not remembered, because an empty server_ means that none is
      // known.
      if (!server.empty()) {
        std::lock_guard<std::mutex> lock(m_);
        server_ = server;
        markup_ = markup;
      }
    }
    NotifyReply sent = bus.notify(server, title, markup ? escape_notification_markup(body) : body, std::max(1, left()));
    if (sent.ok) return std::nullopt;
    {
      // Whatever went wrong, the next notification asks again.
      std::lock_guard<std::mutex> lock(m_);
      // Another thread may have stored a newer server in the meantime; the comparison keeps that
      // one. markup_ can stay as it is, since it is written again together with server_.
      if (server_ == server) server_.clear();
    }
    error = sent.error;
    // Only a server known from before may have gone since; one just asked
    // is not asked twice.
    if (fresh || !sent.gone || left() <= 0) break;
  }
  return error;
}

CommandResult notify_desktop_body(HostApi& host, const NotifyDesktopArgs& args) {
  if (auto err = host.show_notification(args.title, args.body)) return CommandResult::failure(*err);
  return CommandResult::success();
}

}  // namespace orvelle
