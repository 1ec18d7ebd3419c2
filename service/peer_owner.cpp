#include "service/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel answers an exact lookup at once; this only bounds a broken one.
constexpr timeval kAnswerLimit{1, 0};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Reads the one reply to an exact lookup.
PeerOwner ReadReply(int diag, const inet_diag_sockid& asked) {
  alignas(nlmsghdr) char reply[8192];
  const ssize_t size = recv(diag, reply, sizeof reply, 0);
  if (size <= 0) return {};
  int left = static_cast<int>(size);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (error->error == -ENOENT) return {PeerOwner::Status::kNotFound, 0};
      return {};
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (found->idiag_family != AF_INET || found->id.idiag_sport != asked.idiag_sport ||
        found->id.idiag_dport != asked.idiag_dport || found->id.idiag_src[0] != asked.idiag_src[0] ||
        found->id.idiag_dst[0] != asked.idiag_dst[0]) {
      return {};
    }
    // No inode: no program holds the socket any more (a closed or
    // time-wait socket, which the kernel reports with uid 0).
    if (found->idiag_inode == 0) return {PeerOwner::Status::kNotFound, 0};
    return {PeerOwner::Status::kFound, static_cast<uid_t>(found->idiag_uid)};
  }
  return {};
}

}  // namespace

PeerOwner LookUpPeerOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return {};
  setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &kAnswerLimit, sizeof kAnswerLimit);

  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // an exact lookup, not a dump
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The peer's socket: its source is the connection's remote end.
  request.body.id.idiag_sport = remote.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  PeerOwner owner;
  if (sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    owner = ReadReply(diag, request.body.id);
  }
  close(diag);
  return owner;
}

PeerOwner LookUpPeerOwner(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET) {
    return {};
  }
  return LookUpPeerOwner(local, remote);
}

bool PeerIsOwnUser(int fd) {
  const PeerOwner owner = LookUpPeerOwner(fd);
  return owner.status == PeerOwner::Status::kFound && owner.uid == geteuid();
}
