#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The user (and group) "nobody", for tests that root runs as another user.
inline constexpr uid_t kNobody = 65534;

// The primary group of the user `uid`; the group of the same number when the
// user has no entry.
inline gid_t GroupOf(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry ? entry->pw_gid : static_cast<gid_t>(uid);
}

// Runs `work` in a child process that has become the user `uid` (and its
// group) and returns the text `work` returned; nullopt
// when the child could not become the user or did not end normally.  The child
// only runs `work`: no test assertions there.
inline std::optional<std::string> RunAsUser(uid_t uid, const std::function<std::string()>& work) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  const gid_t group = GroupOf(uid);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    if (setresgid(group, group, group) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    const std::string text = work();
    const bool written = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 3);
  }
  close(channel[1]);
  std::string text;
  char piece[512];
  for (ssize_t count; (count = read(channel[0], piece, sizeof piece)) > 0;) text.append(piece, static_cast<size_t>(count));
  close(channel[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

}  // namespace testing_support
