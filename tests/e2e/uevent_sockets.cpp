// Preloaded in front of libumockdev-preload in the harness and in every
// process under it: the emulated uevent sockets made safe for many processes
// at once.
//
// The preload stands a Unix datagram socket in for each netlink uevent
// socket and binds it at UMOCKDEV_DIR/event<fd>, unlinking whatever was
// there first. Every zimflash started at the same time opens its monitor at
// the same descriptor number, so two processes race at that one name: one
// unlinks and binds between the other's unlink and bind, which then fails
// with EADDRINUSE (libusb: "failed to enable the udev monitor", the tool:
// "flash ctx err"), or takes the name over, and the first never hears of a
// device again. Here each process binds a name of its own,
// event<fd>-<pid>, which the sender's event[0-9]* still finds.
//
// The sender (umockdev_testbed_uevent, in the harness) connects to each such
// name and sends, and aborts the harness when the send fails: when the
// listener ended between the connect and the send (ECONNREFUSED), or does
// not read (a stopped process: its queue is full, EAGAIN). The kernel's
// netlink drops an event for such a listener and carries on; so does this.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A path under UMOCKDEV_DIR named event...: a uevent listener's socket.
bool listener_path(const void *addr)
{
    const char *root = getenv("UMOCKDEV_DIR");
    const auto *un = static_cast<const struct sockaddr_un *>(addr);
    if (un == nullptr || root == nullptr || un->sun_family != AF_UNIX)
        return false;
    std::string prefix = std::string(root) + "/event";
    return prefix.size() < sizeof un->sun_path && strncmp(un->sun_path, prefix.c_str(), prefix.size()) == 0;
}

// The preload's stand-in: a Unix socket handed a netlink address.
bool stand_in(int fd, const struct sockaddr *addr)
{
    int domain = 0;
    socklen_t n = sizeof domain;
    return addr != nullptr && addr->sa_family == AF_NETLINK && getenv("UMOCKDEV_DIR") != nullptr &&
           getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) == 0 && domain == AF_UNIX;
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (!stand_in(fd, addr))
        return next<int (*)(int, const struct sockaddr *, socklen_t)>("bind")(fd, addr, len);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    std::string path = std::string(getenv("UMOCKDEV_DIR")) + "/event" + std::to_string(fd) + "-" +
                       std::to_string(getpid());
    if (path.size() >= sizeof un.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(un.sun_path, path.c_str(), path.size() + 1);
    // Only a process that had this pid before, and ended, can have left it.
    unlink(un.sun_path);
    // Straight to the kernel: the preload's bind would use the shared name.
    return static_cast<int>(syscall(SYS_bind, fd, &un, sizeof un));
}

int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    int rc = next<int (*)(int, const struct sockaddr *, socklen_t)>("connect")(fd, addr, len);
    // A listener gone between the sender's look and its connect: the same,
    // to the sender, as one whose process has ended.
    if (rc != 0 && errno == ENOENT && listener_path(addr))
        errno = ECONNREFUSED;
    return rc;
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    ssize_t rc = next<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg")(fd, msg, flags);
    if (rc >= 0 || (errno != ECONNREFUSED && errno != EAGAIN) || msg == nullptr ||
        !listener_path(msg->msg_name))
        return rc;
    ssize_t all = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        all += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
    return all;
}

}  // extern "C"
