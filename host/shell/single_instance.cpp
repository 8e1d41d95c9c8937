#include "single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QLocalSocket>
#include <cstring>

namespace orvelle::shell {

SingleInstance::SingleInstance(const QString& socket_path, QObject* parent) : QObject(parent), path_(socket_path) {}

bool notify_running_instance(const std::string& socket_path, int timeout_ms) {
  // Plain POSIX so that a second start needs no application object and ends
  // quickly.
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  // What a second start sends is never read; the connection itself is the
  // request. Wait for the first instance's short answer so that it has acted.
  [[maybe_unused]] ssize_t n = ::write(fd, "show\n", 5);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) > 0) {
    char buf[8];
    n = ::read(fd, buf, sizeof(buf));
  }
  ::close(fd);
  return true;
}

bool SingleInstance::listen(std::function<void()> on_second) {
  on_second_ = std::move(on_second);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path_)) {
    // Another start may have come up since the first check: then it wins.
    if (notify_running_instance(path_.toStdString())) return false;
    // Nobody answers on it, so the socket is stale.
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) return false;
  }
  QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      if (on_second_) on_second_();
      s->write("ok\n");
      s->flush();
      s->disconnectFromServer();
    }
  });
  return true;
}

}  // namespace orvelle::shell
