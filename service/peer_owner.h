#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// Who owns the other end of a TCP connection on this machine, asked of the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag).  Loopback has
// no user boundary, so the service answers only its own user's programs.

struct PeerOwner {
  enum class Status {
    kFound,     // `uid` owns the peer's socket
    kNotFound,  // no open socket has the connection's addresses and ports
    kError,     // the kernel could not be asked or gave no usable answer
  };
  Status status = Status::kError;
  uid_t uid = 0;
};

// The owner of the socket whose source is `remote` and whose destination is
// `local` (IPv4 TCP): the peer of a connection accepted on `local`.  A socket
// its program has already closed has no owner any more (the kernel reports
// such sockets as root's) and counts as not found.
PeerOwner LookUpPeerOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The owner of the peer of the connected IPv4 socket `fd`.
PeerOwner LookUpPeerOwner(int fd);

// True only when the peer of `fd` is known to run as this process's
// effective user; a failed lookup counts as another user's.
bool PeerIsOwnUser(int fd);
