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

// Null when there is no application object or only a QCoreApplication without a GUI, since
// QGuiApplication::clipboard() needs a GUI application. Every clipboard method below tests for
// this first.
QClipboard* clipboard() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr; }

constexpr const char* kUnavailable = "剪贴板不可用";

// The notification service of the session bus.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A notification (with the capabilities when they must be asked) waits at
// most this in all.
constexpr int kNotifyBudgetMs = 1000;

// Falls back from the message to the error name and then to a fixed text, so the caller never gets
// an empty error.
std::string dbus_error_text(const QDBusMessage& reply) {
  QString text = reply.errorMessage();
  if (text.isEmpty()) text = reply.errorName();
  if (text.isEmpty()) text = QStringLiteral("D-Bus 调用失败");
  return text.toStdString();
}

// Turns any reply that is not a normal return into a failed NotifyReply. `gone` singles out the
// case where the addressed connection has left the bus, as opposed to a server that refused the
// call.
orvelle::NotifyReply failed(const QDBusMessage& reply) {
  orvelle::NotifyReply r;
  r.error = dbus_error_text(reply);
  // The bus answers these for a name nobody owns any more.
  const QString name = reply.errorName();
  r.gone = name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
  return r;
}

// The notification server's two calls on the session bus.
class SessionNotifyBus : public orvelle::NotifyBus {
 public:
  explicit SessionNotifyBus(QDBusConnection& bus) : bus_(bus) {}

  // The capabilities of the server that owns the name now, asked of its
  // unique name (a reply does not tell which connection sent it), so the
  // answer and the name it is kept with always belong together.
  orvelle::NotifyReply capabilities(int budget_ms) override {
    QElapsedTimer clock;
    clock.start();
    // All calls below draw on one budget: with 1000 ms given and 300 ms used, the next may wait
    // 700 ms. The floor of 1 matters because Qt reads a negative timeout as its own default, which
    // would wait far longer.
    auto left = [&] { return std::max<int>(1, budget_ms - static_cast<int>(clock.elapsed())); };
    QString owner;
    QDBusMessage reply = owner_of(left());
    if (reply.type() == QDBusMessage::ReplyMessage) {
      owner = reply.arguments().value(0).toString();
    } else {
      // Nobody owns it yet: a call to the name itself lets the bus start a
      // server it knows (or answers the error a missing server gives).
      reply = bus_.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
                        QDBus::Block, left());
      if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
      // The call above may have started the server, so the owner is looked up again to get the
      // unique name it has now.
      reply = owner_of(left());
      if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
      owner = reply.arguments().value(0).toString();
    }
    reply = bus_.call(QDBusMessage::createMethodCall(owner, kPath, kInterface, QStringLiteral("GetCapabilities")),
                      QDBus::Block, left());
    if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
    orvelle::NotifyReply r;
    r.ok = true;
    // Hands back the unique name that was asked; passed to notify() as `server`, it addresses that
    // same connection.
    r.sender = owner.toStdString();
    for (const QString& c : reply.arguments().value(0).toStringList()) r.capabilities.push_back(c.toStdString());
    return r;
  }

  // An empty `server` addresses the well-known name, whoever owns it; otherwise the call goes to
  // that one connection and fails if it has left the bus.
  orvelle::NotifyReply notify(const std::string& server, const std::string& title, const std::string& body,
                              int budget_ms) override {
    QDBusMessage call = QDBusMessage::createMethodCall(server.empty() ? kService : QString::fromStdString(server), kPath,
                                                       kInterface, QStringLiteral("Notify"));
    // Order and types must match the Notify signature: application name, id to replace (0 for a
    // new notification), icon, title, body, actions, hints, timeout. The explicit uint and int
    // keep the D-Bus types right, and -1 leaves the display time to the server.
    call << QString::fromUtf8("星野绘台") << uint(0) << QString() << QString::fromStdString(title)
         << QString::fromStdString(body) << QStringList() << QVariantMap() << int(-1);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, budget_ms);
    if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
    orvelle::NotifyReply r;
    r.ok = true;
    return r;
  }

 private:
  // Asks the bus itself, which answers with an error when nobody owns the name and does not start
  // a server for it.
  QDBusMessage owner_of(int budget_ms) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    call << kService;
    return bus_.call(call, QDBus::Block, budget_ms);
  }

  // Borrowed, so the connection object must outlive this one.
  QDBusConnection& bus_;
};

}  // namespace

// An unavailable clipboard and one without text both give an empty string.
std::string ShellHost::clipboard_text() {
  QClipboard* cb = clipboard();
  if (!cb) return {};
  return cb->text(QClipboard::Clipboard).toStdString();
}

// Here and in set_clipboard_image the return value is the error text, and nullopt means success.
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
  // Gives four bytes per pixel in the order R, G, B, A, whatever format the source had; the copy
  // below relies on it. The result is null if the conversion could not be made.
  image = image.convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull()) return std::nullopt;
  orvelle::RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width());
  out.height = static_cast<std::uint32_t>(image.height());
  const std::size_t row = static_cast<std::size_t>(out.width) * 4;
  out.pixels.resize(row * out.height);
  // Copied row by row through constScanLine, so the result is tightly packed whatever line stride
  // QImage uses. At a width of 1920 each row is 7680 bytes.
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + row * y, image.constScanLine(static_cast<int>(y)), row);
  }
  return out;
}

std::optional<std::string> ShellHost::set_clipboard_image(const orvelle::RgbaImage& image) {
  QClipboard* cb = clipboard();
  if (!cb) return std::string(kUnavailable);
  // This only wraps the caller's pixels without copying them, so they must hold width * height * 4
  // bytes in tightly packed rows.
  const QImage view(reinterpret_cast<const uchar*>(image.pixels.data()), static_cast<int>(image.width),
                    static_cast<int>(image.height), static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  // The clipboard keeps the image after this call returns, while the caller's buffer may be gone
  // by then, hence a deep copy that owns its pixels.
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
  // Both the connection and this wrapper live on the stack and serve this one call. Only notifier_
  // stays with the host from one notification to the next.
  SessionNotifyBus calls(bus);
  return notifier_.show(calls, title, body, kNotifyBudgetMs);
}

}  // namespace orvelle::shell
