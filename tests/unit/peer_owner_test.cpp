#include "service/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/run_as_user.h"

namespace {

using testing_support::kNobody;

// A listener on 127.0.0.1 at a port the kernel picks (no shared port).
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(fd_);
      fd_ = -1;
    }
    address_ = address;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  const sockaddr_in& address() const { return address_; }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

// A child process that connects to the listener as `uid` and holds its
// socket until the parent is done, or closes it at once when told to.
class Peer {
 public:
  Peer(const Listener& listener, uid_t uid, bool closeAtOnce) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&listener.address()), sizeof(sockaddr_in)) != 0) _exit(3);
      if (closeAtOnce) close(fd);
      char byte = 'c';
      if (write(toParent[1], &byte, 1) != 1) _exit(4);
      read(toChild[0], &byte, 1);  // until the parent ends
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    release_ = toChild[1];
    char byte;
    connected_ = pid_ > 0 && read(toParent[0], &byte, 1) == 1;
    close(toParent[0]);
  }
  ~Peer() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool connected_ = false;
};

const char* StatusName(PeerOwner::Status status) {
  switch (status) {
    case PeerOwner::Status::kFound: return "found";
    case PeerOwner::Status::kNotFound: return "not found";
    case PeerOwner::Status::kError: return "error";
  }
  return "?";
}

TEST(PeerOwner, OwnerOfThePeerSocket) {
  ASSERT_EQ(geteuid(), 0u) << "the peers take other users' identities";
  const struct {
    const char* name;
    uid_t uid;
    bool closeAtOnce;
    PeerOwner::Status status;
    bool ownUser;
  } cases[] = {
      {"root's peer", 0, false, PeerOwner::Status::kFound, true},
      {"nobody's peer", kNobody, false, PeerOwner::Status::kFound, false},
      // The kernel reports a closed socket as root's: it must not count.
      {"nobody's peer that closed its socket", kNobody, true, PeerOwner::Status::kNotFound, false},
  };
  for (const auto& test : cases) {
    Listener listener;
    ASSERT_GE(listener.fd(), 0);
    Peer peer(listener, test.uid, test.closeAtOnce);
    ASSERT_TRUE(peer.connected()) << test.name;
    const int accepted = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0) << test.name;
    if (test.closeAtOnce) usleep(100000);  // the peer's end of the close completes
    const PeerOwner owner = LookUpPeerOwner(accepted);
    EXPECT_STREQ(StatusName(owner.status), StatusName(test.status)) << test.name;
    if (test.status == PeerOwner::Status::kFound) {
      EXPECT_EQ(owner.uid, test.uid) << test.name;
    }
    EXPECT_EQ(PeerIsOwnUser(accepted), test.ownUser) << test.name;
    close(accepted);
  }
}

TEST(PeerOwner, AddressesAndPortsMustMatchExactly) {
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&listener.address()), sizeof(sockaddr_in)), 0);
  sockaddr_in clientAddress{};
  socklen_t size = sizeof clientAddress;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &size), 0);
  const sockaddr_in& local = listener.address();

  EXPECT_EQ(LookUpPeerOwner(local, clientAddress).status, PeerOwner::Status::kFound);
  const struct {
    const char* name;
    sockaddr_in remote;
  } cases[] = {
      {"another remote port",
       [&] {
         sockaddr_in other = clientAddress;
         other.sin_port = htons(static_cast<uint16_t>(ntohs(clientAddress.sin_port) ^ 1));
         return other;
       }()},
      {"another remote address",
       [&] {
         sockaddr_in other = clientAddress;
         other.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
         return other;
       }()},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(LookUpPeerOwner(local, test.remote).status, PeerOwner::Status::kNotFound) << test.name;
  }
  close(client);
}

TEST(PeerOwner, SocketThatIsNotAConnectionIsAnError) {
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  EXPECT_EQ(LookUpPeerOwner(listener.fd()).status, PeerOwner::Status::kError);
  EXPECT_FALSE(PeerIsOwnUser(listener.fd()));
  EXPECT_EQ(LookUpPeerOwner(-1).status, PeerOwner::Status::kError);
}

}  // namespace
