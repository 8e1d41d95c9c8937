// The clipboard commands: text and images between the page and the system
// clipboard. The pixel work (decoding what the page sends, encoding what
// the clipboard holds) lives here; the clipboard itself is HostApi's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One answer of the desktop notification server, as the shell's bus gives
// it. `gone`: the name the call went to has no owner any more (the server
// quit or was replaced). `sender` and `capabilities` answer
// GetCapabilities: the unique bus name of the server they belong to.
struct NotifyReply {
  bool ok = false;
  std::string error;
  bool gone = false;
  std::string sender;
  std::vector<std::string> capabilities;
};

// The two calls a notification needs; each waits at most `budget_ms`.
class NotifyBus {
 public:
  virtual ~NotifyBus() = default;
  // GetCapabilities of whoever owns the well-known name now.
  virtual NotifyReply capabilities(int budget_ms) = 0;
  // Notify, sent to `server` (a unique name; empty: the well-known name).
  virtual NotifyReply notify(const std::string& server, const std::string& title, const std::string& body,
                             int budget_ms) = 0;
};

// Shows desktop notifications with one bus round trip each. The server's
// capabilities are asked once and kept with the unique name of the server
// that answered; every Notify goes to exactly that server, so a body is
// always escaped for the server that shows it. When that server has gone,
// the capabilities are asked again of the new one and the notification is
// sent there. All of it takes at most `budget_ms`. Thread-safe.
class DesktopNotifier {
 public:
  // Null, or the bus's error text.
  std::optional<std::string> show(NotifyBus& bus, const std::string& title, const std::string& body,
                                  int budget_ms = 1000);

 private:
  std::mutex m_;
  std::string server_;  // empty: not known yet
  bool markup_ = false;
};

}  // namespace orvelle
