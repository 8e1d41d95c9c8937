// The clipboard commands: text and images between the page and the system
// clipboard. The pixel work (decoding what the page sends, encoding what
// the clipboard holds) lives here; the clipboard itself is HostApi's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvelle/base64.hpp"
#include "orvelle/command.hpp"
#include "orvelle/command_args.hpp"
#include "orvelle/expected.hpp"
#include "orvelle/host_api.hpp"

namespace orvelle {

// The most a page-given image may take once decoded (and as RGBA pixels).
inline constexpr std::uint64_t kClipboardDecodeLimit = 512ull * 1024 * 1024;

// Decodes image bytes of the formats the thumbnail maker reads (PNG, JPEG,
// WebP, GIF, BMP, TIFF; the format told by the bytes) into upright 8-bit
// RGBA. An image whose decoded size passes kClipboardDecodeLimit is refused
// from its header, before its pixels are decoded.
Expected<RgbaImage> decode_to_rgba(std::string_view bytes);

// PNG (8-bit RGBA) of tightly packed pixels.
Expected<std::string> encode_png_rgba(const RgbaImage& image);

CommandResult clipboard_read_text_body(HostApi& host, const NoArgs& args);
CommandResult clipboard_read_image_body(HostApi& host, const NoArgs& args);
CommandResult clipboard_write_text_body(HostApi& host, const ClipboardWriteTextArgs& args);
CommandResult clipboard_write_image_body(HostApi& host, const ClipboardWriteImageArgs& args);

// notify_desktop: the host shows the notification; null or its error text.
CommandResult notify_desktop_body(HostApi& host, const NotifyDesktopArgs& args);

// A notification body for a server that reads markup in bodies: "&", "<"
// and ">" as entities, so that the user's text shows as it was written.
std::string escape_notification_markup(std::string_view body);

}  // namespace orvelle
