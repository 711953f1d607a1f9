/*
 * Runs a child process for a test, collects what it writes and how it ends, and removes its
 * folders afterwards. launch() prepares streams, environment and folders, spawns the child and
 * hands everything to a ChildProcess, whose destructor kills a child that is still running. Line
 * reading, readToEnd() and wait() loop over pump(), one round of polling that moves ready output
 * into buffers and notices the exit. Only reap() records the exit status, and it does so once. A
 * descriptor of -1 means closed throughout.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/spawn.h"

namespace halvora::test {

namespace {

// Setting -1 makes a second call harmless, so an early closeStdin() and the destructor can both
// close the same member.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

const char* const kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                           "TSAN_OPTIONS"};

// The inherited environment with the options' changes, and each sanitizer
// told to write its reports under reportDirectory.
std::vector<std::string> childEnvironment(const ChildProcess::Options& options,
                                          const std::string& reportDirectory) {
  EnvironmentSettings settings = options.environment;
  // Marks the child with the process id of the test that started it.
  settings.emplace_back(ChildProcess::kOwnerVariable, std::to_string(::getpid()));
  for (const char* variable : kSanitizerVariables) {
    auto given = std::find_if(settings.begin(), settings.end(), [variable](const auto& setting) {
      return setting.first == variable;
    });
    // The test's own setting comes first, then the inherited one, then nothing. With
    // "detect_leaks=1" the child gets "detect_leaks=1:log_path=<folder>/report".
    std::string value = given != settings.end() ? given->second
                        : std::getenv(variable) ? std::getenv(variable)
                                                : "";
    // The last setting of an option wins.
    value += ":log_path=" + reportDirectory + "/report";
    // Changing the entry in place keeps a single setting for each variable.
    if (given != settings.end()) {
      given->second = value;
    } else {
      settings.emplace_back(variable, value);
    }
  }
  return environmentWith(settings, options.unsetEnvironment);
}

// The regular files directly in directory, with their paths.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> files;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") files.push_back(directory + "/" + name);
    }
    ::closedir(listing);
  }
  // readdir() promises no order; sorting keeps the joined reports the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The child's standard output: out[0] for the test, out[1] for the child.
bool makeOutput(ChildProcess::Options::Output kind, int out[2]) {
  using Output = ChildProcess::Options::Output;
  if (kind == Output::fullNonBlockingSocket) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return false;
    const int small = 4096;  // the kernel raises it to its minimum
    ::setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(out[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  } else {
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    // An ordinary pipe stays empty and blocking; the kinds below are made small and filled first.
    if (kind == Output::pipe) return true;
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  }
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  // Small writes either fit whole or not at all, so the filler stays whole.
  std::string filler(ChildProcess::kFillerLine);
  filler += '\n';
  // Fills the output until a write fails. Only a failure for lack of room counts as success below;
  // any other error is left in errno for launch() to report.
  while (::write(out[1], filler.data(), filler.size()) > 0) {
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

// Bytes the child has written that are still in the kernel; what pump() already took into
// stdoutBuffer_ is not counted. -1 means closed or failed.
int ChildProcess::unreadOutputBytes() const {
  int bytes = -1;
  if (stdoutFd_ < 0 || ::ioctl(stdoutFd_, FIONREAD, &bytes) != 0) return -1;
  return bytes;
}

// The size query works on pipes only, so a socket output gives -1, as a closed one does.
int ChildProcess::outputCapacity() const {
  return stdoutFd_ < 0 ? -1 : ::fcntl(stdoutFd_, F_GETPIPE_SZ);
}

// The environment variable replaces the built path only when it is set and not empty.
std::string executableUnderTest(const std::string& built) {
  const char* path = std::getenv("HALVORA_SPEECH_EXECUTABLE");
  return path != nullptr && *path != '\0' ? path : built;
}

// Looks for the runtimes' start-up symbol names in the raw bytes of the file. A file that cannot
// be opened reads as empty and gives false.
bool builtWithSanitizer(const std::string& executable) {
  std::ifstream file(executable, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return bytes.find("__asan_init") != std::string::npos ||
         bytes.find("__tsan_init") != std::string::npos;
}

std::string describe(const ExitStatus& status) {
  if (status.exited) return "exited with status " + std::to_string(status.code);
  return "killed by signal " + std::to_string(status.signal) + " (" + ::strsignal(status.signal) +
         ")";
}

double ExitStatus::cpuSeconds() const { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

std::unique_ptr<ChildProcess> ChildProcess::launch(const std::string& path, Options options,
                                                   std::string& error) {
  std::string reportTemplate =
      (std::filesystem::temp_directory_path() / "halvora-child-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in place, so the string holds the real path
  // afterwards.
  if (::mkdtemp(reportTemplate.data()) == nullptr) {
    error = "mkdtemp " + reportTemplate + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string reportDirectory = reportTemplate;
  // What the recogniser remembers of a microphone stays with this child,
  // unless the test shares a state folder between children on purpose.
  std::unique_ptr<TemporaryFolder> stateFolder;
  const bool stateGiven =
      std::any_of(options.environment.begin(), options.environment.end(),
                  [](const auto& setting) { return setting.first == "XDG_STATE_HOME"; });
  if (!stateGiven) {
    stateFolder = std::make_unique<TemporaryFolder>("halvora-state");
    if (stateFolder->path().empty()) {
      ::rmdir(reportDirectory.c_str());
      error = stateFolder->error();
      return nullptr;
    }
    // Must come before childEnvironment() reads the options, or the child would use the shared
    // state folder.
    options.environment.emplace_back("XDG_STATE_HOME", stateFolder->path());
  }
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || !makeOutput(options.output, out) ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + std::strerror(errno);
    ::rmdir(reportDirectory.c_str());
    return nullptr;
  }

  SpawnOptions spawnOptions;
  spawnOptions.argv.push_back(path);
  spawnOptions.argv.insert(spawnOptions.argv.end(), options.arguments.begin(),
                           options.arguments.end());
  spawnOptions.environment = childEnvironment(options, reportDirectory);
  // The child gets the reading end of its input and the writing ends of its outputs. The test
  // closes its copies of these after the spawn; if it kept out[1], reading would never reach the
  // end of the output.
  spawnOptions.input = in[0];
  spawnOptions.output = out[1];
  spawnOptions.error = err[1];
  spawnOptions.niceness = options.niceness;
  spawnOptions.blockedSignals = options.blockedSignals;
  // Taken before the spawn, so times measured from it include starting the process.
  const Clock::time_point startedAt = Clock::now();
  const pid_t pid = spawn(spawnOptions);
  // The close() calls that follow may overwrite errno.
  const int spawnError = errno;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    ::rmdir(reportDirectory.c_str());
    error = "cannot start " + path + ": " + std::strerror(spawnError);
    return nullptr;
  }

  // From here the destructor does the cleaning up that the error returns above do by hand.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->reportDirectory_ = reportDirectory;
  child->stateFolder_ = std::move(stateFolder);
  child->pid_ = pid;
  child->startedAt_ = startedAt;
  child->stdinFd_ = in[1];
  child->stdoutFd_ = out[0];
  child->stderrFd_ = err[0];
  ::fcntl(child->stdinFd_, F_SETFL, O_NONBLOCK);
  // A process descriptor becomes readable when the child exits, so pump() can wait for output and
  // exit in one poll. If the call fails it is negative and pump() falls back to short waits.
  child->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

ChildProcess::~ChildProcess() {
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  // An empty status_ means the child has not been reaped, so its process id still belongs to it
  // and can be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    // Waiting here leaves no zombie and ensures the child writes no more reports while its folder
    // is emptied.
    reap(/*block=*/true);
  }
  closeFd(pidFd_);
  for (const std::string& file : filesIn(reportDirectory_)) ::unlink(file.c_str());
  ::rmdir(reportDirectory_.c_str());
}

bool ChildProcess::waitUntilBlocked(int signal, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  while (Clock::now() < deadline) {
    // Without this an exited child would stay a zombie and the loop would run to its deadline.
    reap(/*block=*/false);
    if (status_) return false;
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a mask of
      // 4000 has it blocked.
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked >> (signal - 1)) & 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string ChildProcess::sanitizerReports() const {
  std::string reports;
  for (const std::string& file : filesIn(reportDirectory_)) {
    std::ifstream stream(file);
    std::ostringstream text;
    text << stream.rdbuf();
    reports += "== " + file + "\n" + text.str();
  }
  return reports;
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  return writeAll(stdinFd_, bytes, Clock::now() + timeout);
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }

void ChildProcess::closeStdout() {
  closeFd(stdoutFd_);
  // Lines already buffered can still be read; after them readers get nothing at once instead of
  // waiting for the timeout.
  stdoutEnded_ = true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  std::optional<TimedLine> line = readTimedLine(timeout);
  if (!line) return std::nullopt;
  return std::move(line->text);
}

std::optional<ChildProcess::TimedLine> ChildProcess::readTimedLine(
    std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the end is checked, so complete lines are handed out even
    // after the output has closed.
    const size_t lineFeed = stdoutBuffer_.find('\n');
    if (lineFeed != std::string::npos) {
      // lineTimes_ holds one time for each line feed in stdoutBuffer_, in order. Both must shrink
      // together, or later lines would get wrong times.
      TimedLine line{stdoutBuffer_.substr(0, lineFeed), lineTimes_.front()};
      lineTimes_.pop_front();
      stdoutBuffer_.erase(0, lineFeed + 1);
      return line;
    }
    // A last piece without a line feed is not returned as a line; it stays in the buffer for
    // readToEnd().
    if (stdoutEnded_ || !pump(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::readToEnd(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!stdoutEnded_) {
    // On a timeout the text read so far stays buffered for a later call.
    if (!pump(deadline)) return std::nullopt;
  }
  lineTimes_.clear();
  return std::exchange(stdoutBuffer_, std::string());
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  reap(/*block=*/false);
  while (!status_) {
    // Pumping also empties the output pipes, so a child blocked on a full pipe can go on and exit.
    if (!pump(deadline)) return std::nullopt;
    reap(/*block=*/false);
  }
  // Standard error ends with the child unless it passed it on to a process of
  // its own.
  while (!stderrEnded_ && pump(deadline)) {
  }
  return status_;
}

// Does one round of waiting and reading. True means the caller should check its condition again,
// not that anything arrived; false means the deadline passed, polling failed or nothing is left to
// wait for.
bool ChildProcess::pump(Clock::time_point deadline) {
  pollfd fds[3];
  nfds_t count = 0;
  // Runs parallel to fds; the entry left null marks the process descriptor.
  int* readers[3] = {};
  if (stdoutFd_ >= 0 && !stdoutEnded_) {
    readers[count] = &stdoutFd_;
    fds[count++] = {stdoutFd_, POLLIN, 0};
  }
  if (stderrFd_ >= 0 && !stderrEnded_) {
    readers[count] = &stderrFd_;
    fds[count++] = {stderrFd_, POLLIN, 0};
  }
  const bool watchExit = !status_ && pidFd_ >= 0;
  if (watchExit) fds[count++] = {pidFd_, POLLIN, 0};

  if (count == 0 && status_) return false;  // nothing left that could change
  int timeout = remainingMilliseconds(deadline);
  if (timeout == 0) return false;
  // Without a process descriptor the exit is noticed by asking now and then.
  if (!status_ && pidFd_ < 0) timeout = std::min(timeout, 10);
  const int ready = ::poll(fds, count, timeout);
  if (ready < 0 && errno != EINTR) return false;
  if (ready <= 0) return true;  // the caller looks again, the deadline decides

  char buffer[64 * 1024];
  for (nfds_t i = 0; i < count; ++i) {
    // A hang-up is reported without being asked for; the read below then gives the remaining bytes
    // or the end.
    if (fds[i].revents == 0) continue;
    if (readers[i] == nullptr) {  // the process descriptor
      reap(/*block=*/false);
      continue;
    }
    int& fd = *readers[i];
    const ssize_t size = ::read(fd, buffer, sizeof(buffer));
    if (size < 0 && errno == EINTR) continue;
    const bool isStdout = &fd == &stdoutFd_;
    if (size <= 0) {
      closeFd(fd);
      (isStdout ? stdoutEnded_ : stderrEnded_) = true;
    } else if (isStdout) {
      stdoutBuffer_.append(buffer, static_cast<size_t>(size));
      // A chunk "a\nb\nc" adds two equal times; "c" gets its time when its own line feed arrives.
      lineTimes_.insert(lineTimes_.end(), std::count(buffer, buffer + size, '\n'), Clock::now());
    } else {
      stderrText_.append(buffer, static_cast<size_t>(size));
    }
  }
  return true;
}

void ChildProcess::reap(bool block) {
  // Once reaped, the process id may be given to another process, so it is not waited for again.
  if (status_ || pid_ < 0) return;
  int raw = 0;
  rusage usage{};
  pid_t result;
  do {
    result = ::wait4(pid_, &raw, block ? 0 : WNOHANG, &usage);
  } while (result < 0 && errno == EINTR);
  // Zero means the child is still running; status_ stays empty then, as it does on an error.
  if (result != pid_) return;
  ExitStatus status;
  status.usage = usage;
  status.at = Clock::now();
  status.exited = WIFEXITED(raw);
  status.code = status.exited ? WEXITSTATUS(raw) : 0;
  status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  status_ = status;
  closeFd(pidFd_);
}

std::optional<double> ChildProcess::cpuSecondsSoFar() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ")", so fields are
  // counted from the last one.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command name: field 3 (state) onwards; utime and stime are
  // fields 14 and 15, in clock ticks, for all threads.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  // Fewer than 15 fields leave the stream failed, so no partial sum is returned.
  if (!fields) return std::nullopt;
  // At 100 ticks a second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<ChildProcess::ThreadTimes> ChildProcess::threadTimes() const {
  std::vector<ThreadTimes> threads;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  // With the error code passed, a process that is gone gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(entry.path() / "schedstat");
    double running = 0, waiting = 0;
    // A thread may end between the listing and this read; it is then left out.
    if (file >> running >> waiting) {
      // Each folder is named after its thread id. The times are in nanoseconds: 1500000000 becomes
      // 1.5 s.
      threads.push_back({static_cast<pid_t>(std::stol(entry.path().filename().string())),
                         running / 1e9, waiting / 1e9});
    }
  }
  return threads;
}

}  // namespace halvora::test
