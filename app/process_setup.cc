#include "app/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace halvora {

namespace {

// Points descriptor 2 at /dev/null, or, without /dev/null, at a pipe nobody
// reads, where every write fails with EPIPE.
void silenceStandardError() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) break;
    if (fd <= STDERR_FILENO) {
      // It filled a descriptor the host left closed; open() hands out the
      // lowest free one, so keep going until 2 is covered too.
      ::fcntl(fd, F_SETFD, 0);
      if (fd == STDERR_FILENO) return;
      continue;
    }
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[0]);
    if (ends[1] != STDERR_FILENO) ::close(ends[1]);
  }
}

}  // namespace

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  silenceStandardError();
}

}  // namespace halvora
