// The clipboard and desktop notifications of ShellHost.
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QStringList>
#include <QVariantMap>
#include <cstring>

#include "orvelle/clipboard.hpp"
#include "shell_host.hpp"

namespace orvelle::shell {

namespace {

QClipboard* clipboard() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr; }

constexpr const char* kUnavailable = "剪贴板不可用";

// The notification service of the session bus.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The whole call (capabilities, then the notification) waits at most this.
constexpr int kNotifyBudgetMs = 1000;

std::string dbus_error_text(const QDBusMessage& reply) {
  QString text = reply.errorMessage();
  if (text.isEmpty()) text = reply.errorName();
  if (text.isEmpty()) text = QStringLiteral("D-Bus 调用失败");
  return text.toStdString();
}

}  // namespace

std::string ShellHost::clipboard_text() {
  QClipboard* cb = clipboard();
  if (!cb) return {};
  return cb->text(QClipboard::Clipboard).toStdString();
}

std::optional<std::string> ShellHost::set_clipboard_text(const std::string& text) {
  QClipboard* cb = clipboard();
  if (!cb) return std::string(kUnavailable);
  cb->setText(QString::fromStdString(text), QClipboard::Clipboard);
  return std::nullopt;
}

std::optional<orvelle::RgbaImage> ShellHost::clipboard_image() {
  QClipboard* cb = clipboard();
  if (!cb) return std::nullopt;
  const QMimeData* data = cb->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasImage()) return std::nullopt;
  QImage image = qvariant_cast<QImage>(data->imageData());
  if (image.isNull()) return std::nullopt;
  image = image.convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull()) return std::nullopt;
  orvelle::RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width());
  out.height = static_cast<std::uint32_t>(image.height());
  const std::size_t row = static_cast<std::size_t>(out.width) * 4;
  out.pixels.resize(row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + row * y, image.constScanLine(static_cast<int>(y)), row);
  }
  return out;
}

std::optional<std::string> ShellHost::set_clipboard_image(const orvelle::RgbaImage& image) {
  QClipboard* cb = clipboard();
  if (!cb) return std::string(kUnavailable);
  const QImage view(reinterpret_cast<const uchar*>(image.pixels.data()), static_cast<int>(image.width),
                    static_cast<int>(image.height), static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  QImage own = view.copy();
  if (own.isNull()) return std::string("剪贴板图片过大，无法复制");
  cb->setImage(own, QClipboard::Clipboard);
  return std::nullopt;
}

std::optional<std::string> ShellHost::show_notification(const std::string& title, const std::string& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    QString text = bus.lastError().message();
    if (text.isEmpty()) text = QStringLiteral("无法连接 D-Bus 会话总线");
    return text.toStdString();
  }
  QElapsedTimer clock;
  clock.start();
  const QDBusMessage caps = bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
                                     QDBus::Block, kNotifyBudgetMs);
  if (caps.type() != QDBusMessage::ReplyMessage) return dbus_error_text(caps);
  const QStringList capabilities = caps.arguments().value(0).toStringList();
  // A server that reads markup would take "<b>" in the user's text as bold.
  const std::string shown = capabilities.contains(QStringLiteral("body-markup")) ? orvelle::escape_notification_markup(body) : body;

  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  notify << QString::fromUtf8("星野绘台") << uint(0) << QString() << QString::fromStdString(title)
         << QString::fromStdString(shown) << QStringList() << QVariantMap() << int(-1);
  const int left = std::max<int>(1, kNotifyBudgetMs - static_cast<int>(clock.elapsed()));
  const QDBusMessage reply = bus.call(notify, QDBus::Block, left);
  if (reply.type() != QDBusMessage::ReplyMessage) return dbus_error_text(reply);
  return std::nullopt;
}

}  // namespace orvelle::shell
