// The child-process runner over posix_spawn, poll and a pidfd.
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/to_thread.hpp"

extern char** environ;

namespace support {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After the child ended (and its group was killed), output still buffered in
// the pipes is read until end of file; a descendant that left the group and
// keeps a pipe open is given this long before reading stops.
constexpr int kDrainGraceMs = 200;
// A time-out of this many seconds (about 31 years) or more sets no deadline.
constexpr double kNoDeadlineSeconds = 1e9;
// Without a pidfd the child's end is polled at this period.
constexpr int kPollTickMs = 20;

std::string errno_text(int err) { return std::strerror(err); }

// One output stream's text, kept up to a size; the rest only counted.
struct Capture {
  std::string& text;
  size_t& dropped;
  std::optional<size_t> limit;

  void add(const char* data, size_t size) {
    size_t keep = size;
    if (limit) keep = std::min(size, *limit - std::min(*limit, text.size()));
    text.append(data, keep);
    dropped += size - keep;
  }

  // Ends a cut text at a whole UTF-8 character and says how much was cut.
  void finish() {
    if (dropped == 0) return;
    const size_t split = split_character_bytes(text);
    text.resize(text.size() - split);
    dropped += split;
    text += "\n... [output truncated: " + std::to_string(dropped) + " bytes more]";
  }

  // The bytes at the end of `s` that begin a UTF-8 character whose other
  // bytes are missing.
  static size_t split_character_bytes(const std::string& s) {
    for (size_t back = 1; back <= std::min<size_t>(4, s.size()); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte
      const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      return length > back ? back : 0;
    }
    return 0;
  }
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One started child. communicate() runs on one thread; kill() may come from
// another; the mutex keeps a kill from reaching a reaped (reusable) pid.
class Process {
 public:
  explicit Process(const SubprocessOptions& options)
      : timeout_(options.timeout_seconds), max_output_(options.max_output_bytes) {
    if (options.argv.empty()) throw std::invalid_argument("argv must not be empty");
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw SubprocessError("cannot start " + options.argv[0] + ": " + errno_text(errno));
    out_r_ = Fd(out_pipe[0]);
    Fd out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw SubprocessError("cannot start " + options.argv[0] + ": " + errno_text(errno));
    err_r_ = Fd(err_pipe[0]);
    Fd err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // Only the three standard streams reach the command: descriptors that the
    // caller opened without close-on-exec (a database, a log) stay out of it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
      for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), options.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw SubprocessError("cannot start " + options.argv[0] + ": " + errno_text(rc));
    started_ = SteadyClock::now();
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }

  ~Process() {
    if (!reaped_) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Kills every process of the child's group unless the child was reaped.
  void kill_group() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // Reads both pipes until the child ended, then reaps it. Blocking.
  SubprocessResult communicate() {
    SubprocessResult result;
    Capture out{result.stdout_text, result.stdout_truncated, max_output_};
    Capture err{result.stderr_text, result.stderr_truncated, max_output_};
    bool child_ended = false;
    std::optional<SteadyClock::time_point> drain_until;
    std::optional<SteadyClock::time_point> deadline;
    // NaN, infinity and spans beyond any real deadline set none (converting
    // them to clock ticks would overflow).
    if (timeout_ && !std::isnan(*timeout_) && *timeout_ < kNoDeadlineSeconds) {
      const auto span = std::chrono::duration<double>(std::max(*timeout_, 0.0));
      deadline = started_ + std::chrono::duration_cast<SteadyClock::duration>(span);
    }
    char buffer[65536];
    // A child that closed both of its outputs may still be running: the loop
    // goes on until it ended (or its time ran out) and the pipes are drained.
    while (!child_ended || out_r_.get() >= 0 || err_r_.get() >= 0) {
      if (!child_ended && has_exited()) {
        child_ended = true;
        kill_group();  // leftovers of the group end with the child
        drain_until = SteadyClock::now() + std::chrono::milliseconds(kDrainGraceMs);
      }
      if (!child_ended && !result.timed_out && deadline && SteadyClock::now() >= *deadline) {
        kill_group();
        result.timed_out = true;
      }
      if (child_ended && out_r_.get() < 0 && err_r_.get() < 0) break;
      if (drain_until && SteadyClock::now() >= *drain_until) break;

      int wait_ms = -1;
      auto limit_to = [&](SteadyClock::time_point t) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
        const int bounded = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        wait_ms = wait_ms < 0 ? bounded : std::min(wait_ms, bounded);
      };
      if (drain_until) limit_to(*drain_until);
      if (!child_ended && deadline && !result.timed_out) limit_to(*deadline);
      if (!child_ended && pidfd_.get() < 0) wait_ms = wait_ms < 0 ? kPollTickMs : std::min(wait_ms, kPollTickMs);

      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1;
      if (out_r_.get() >= 0) { out_i = n; fds[n++] = {out_r_.get(), POLLIN, 0}; }
      if (err_r_.get() >= 0) { err_i = n; fds[n++] = {err_r_.get(), POLLIN, 0}; }
      if (!child_ended && pidfd_.get() >= 0) fds[n++] = {pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      auto pump = [&](int index, Fd& fd, Capture& sink) {
        if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
          sink.add(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      pump(out_i, out_r_, out);
      pump(err_i, err_r_, err);
    }
    out.finish();
    err.finish();
    out_r_.reset();
    err_r_.reset();
    if (!child_ended) kill_group();
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (WIFEXITED(status)) {
      result.returncode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.returncode = -WTERMSIG(status);
    }
    {
      std::lock_guard<std::mutex> lock(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return result;
  }

  // Blocks until communicate() has reaped the child.
  void wait_done() {
    std::unique_lock<std::mutex> lock(done_mu_);
    done_cv_.wait(lock, [this] { return done_; });
  }

 private:
  // True once the child ended; it stays a zombie (not reaped) so its pid and
  // group id cannot be reused yet.
  bool has_exited() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == pid_;
  }

  std::optional<double> timeout_;
  std::optional<size_t> max_output_;
  pid_t pid_ = -1;
  SteadyClock::time_point started_;
  Fd out_r_;
  Fd err_r_;
  Fd pidfd_;
  std::mutex mu_;
  bool reaped_ = false;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace

SubprocessResult run_subprocess(const SubprocessOptions& options) {
  Process process(options);
  return process.communicate();
}

runtime::Task<SubprocessResult> run_subprocess_async(SubprocessOptions options) {
  auto process = std::make_shared<Process>(options);
  auto job = [process] { return process->communicate(); };
  try {
    co_return co_await runtime::to_thread(std::move(job));
  } catch (const runtime::CancelledError&) {
    process->kill_group();
  }
  // Cancelled: wait until the worker has reaped the killed child.
  auto reaped = [process] { process->wait_done(); };
  co_await runtime::to_thread(std::move(reaped));
  throw runtime::CancelledError{};
}

}  // namespace support
