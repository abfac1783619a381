#include "glimra/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace glimra {

namespace {

constexpr int kWaitMs = 10;
constexpr int64_t kPollNs = int64_t{kWaitMs} * 1000000;
// Pieces read or written between two looks at the cancel check.
constexpr size_t kPiece = size_t{1} << 20;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closes the descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The wording of each kind's errors, kept as the commands have always said
// them.
[[noreturn]] void OpenError(const std::string& path, InputKind kind, int err) {
  if (kind == InputKind::kTexture) {
    throw std::runtime_error("Cannot open the texture " + path + ": " +
                             std::strerror(err));
  }
  if (kind == InputKind::kScene) {
    throw std::runtime_error("Cannot open scene file " + path + ": " +
                             std::strerror(err));
  }
  throw std::runtime_error("Failed to open the .obj file: " + path + ": " +
                           std::strerror(err));
}

[[noreturn]] void ReadError(const std::string& path, InputKind kind, int err) {
  if (kind == InputKind::kTexture) {
    throw std::runtime_error("Cannot read the texture " + path + ": " +
                             std::strerror(err));
  }
  if (kind == InputKind::kScene) {
    throw std::runtime_error("Cannot read scene file " + path + ": " +
                             std::strerror(err));
  }
  throw std::runtime_error("Failed to read the .obj file: " + path + ": " +
                           std::strerror(err));
}

[[noreturn]] void TooLarge(const std::string& path, InputKind kind,
                           size_t max_bytes) {
  if (kind == InputKind::kTexture) {
    throw std::runtime_error("Cannot read the texture " + path +
                             ": it holds more than " +
                             std::to_string(max_bytes) + " bytes");
  }
  const char* what = kind == InputKind::kScene ? "scene file " : "the .obj file ";
  throw std::runtime_error(std::string("Cannot read ") + what + path +
                           ": it holds more than " + std::to_string(max_bytes) +
                           " bytes, the most a " +
                           (kind == InputKind::kScene ? "scene" : "mesh") +
                           " file may hold");
}

}  // namespace

void CancelPoller::Poll() {
  if (!cancel_) return;
  const int64_t now = NowNs();
  if (now < next_ns_) return;
  next_ns_ = now + kPollNs;
  if (cancel_()) throw RenderCancelled();
}

void CancelPoller::PollNow() {
  next_ns_ = 0;
  Poll();
}

std::string ReadWholeFile(const std::string& path, InputKind kind,
                          const CancelCheck& cancel, size_t max_bytes) {
  if (kind == InputKind::kTexture && path.empty()) {
    throw std::runtime_error("Cannot open the texture: its path is empty");
  }
  if (kind == InputKind::kMesh && path.empty()) {
    throw std::runtime_error(
        "Failed to open the .obj file: the obj entry's fname is empty");
  }
  // The system would open the name cut at the NUL: another file.
  if (path.find('\0') != std::string::npos) {
    const std::string shown = path.substr(0, path.find('\0')) + "...";
    if (kind == InputKind::kScene) {
      throw std::runtime_error("Cannot open scene file " + shown +
                               ": the file name contains a NUL byte");
    }
    if (kind == InputKind::kTexture) {
      throw std::runtime_error("Cannot open the texture " + shown +
                               ": the file name contains a NUL byte");
    }
    throw std::runtime_error("Failed to open the .obj file: " + shown +
                             ": the file name contains a NUL byte");
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer with no way to
  // stop; reads then wait in poll, where the cancel check is asked.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) OpenError(path, kind, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > max_bytes) {
    TooLarge(path, kind, max_bytes);
  }

  CancelPoller poller(cancel);
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<size_t>(st.st_size));
  }
  // A FIFO read before its first writer came reads as empty, so pipes and
  // devices are waited on in poll first: it reports a FIFO only once a
  // writer has written or come and gone.
  const bool regular = S_ISREG(st.st_mode);
  // A regular file's size is known (unless it shows 0, as files of /proc
  // do): no larger buffer to clear than it needs, one byte more showing
  // whether it grew.
  size_t piece_size = std::min(kPiece, max_bytes + 1);
  if (regular && st.st_size > 0) {
    piece_size = std::min(piece_size, static_cast<size_t>(st.st_size) + 1);
  }
  std::string piece(piece_size, '\0');
  for (;;) {
    poller.Poll();
    if (!regular) {
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kWaitMs);
      if (ready < 0 && errno != EINTR) ReadError(path, kind, errno);
      if (ready <= 0) {
        poller.PollNow();
        continue;
      }
    }
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n > 0) {
      if (text.size() + static_cast<size_t>(n) > max_bytes) {
        TooLarge(path, kind, max_bytes);
      }
      text.append(piece.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ReadError(path, kind, errno);
  }
  return text;
}

namespace {

[[noreturn]] void WriteError(const char* what, const std::string& path,
                             int err) {
  throw std::runtime_error(std::string("Failed to ") + what + " " + path +
                           ": " + std::strerror(err));
}

// Writes all of data to fd in pieces, asking the poller between them and
// waiting in poll when a pipe is full; returns 0 or the errno of the
// failure.
int WriteAll(int fd, const void* data, size_t size, CancelPoller& poller) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    poller.Poll();
    const ssize_t n = ::write(fd, p, std::min(size, kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd q{fd, POLLOUT, 0};
        if (::poll(&q, 1, kWaitMs) < 0 && errno != EINTR) return errno;
        poller.PollNow();
        continue;
      }
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// For what cannot be replaced by a new file: devices, pipes, and files in
// folders that take no new files. Opens as fopen(path, "wb") would, except
// that a pipe without a reader is waited for here, asking the poller.
void WriteInPlace(const std::string& path, const void* data, size_t size,
                  CancelPoller& poller) {
  int raw;
  for (;;) {
    raw = ::open(path.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (raw >= 0 || errno != ENXIO) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
    poller.PollNow();
  }
  if (raw < 0) WriteError("open", path, errno);
  Fd fd(raw);
  if (const int err = WriteAll(fd.get(), data, size, poller)) {
    WriteError("write", path, err);
  }
  if (::close(fd.release()) != 0) WriteError("write", path, errno);
}

// A name for the new file in the target's folder that no one else uses:
// hidden, and short enough for any file name limit.
std::string TempPath(const std::string& folder, const std::string& base,
                     std::random_device& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = folder + "." + base.substr(0, 64) + ".";
  uint32_t bits = random();
  for (int i = 0; i < 8; ++i, bits >>= 4) name += kHex[bits & 15];
  return name + ".tmp";
}

}  // namespace

void WriteFileBytes(const std::string& path, const void* data, size_t size,
                    const CancelCheck& cancel) {
  if (path.empty()) {
    throw std::runtime_error("Cannot write a file whose name is empty");
  }
  if (path.find('\0') != std::string::npos) {
    throw std::runtime_error("Cannot write " + path.substr(0, path.find('\0')) +
                             "...: the file name contains a NUL byte");
  }
  CancelPoller poller(cancel);

  // Opening a symbolic link writes where it points, so replace that file.
  std::string target = path;
  struct stat old {};
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists && S_ISLNK(old.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
      exists = ::stat(target.c_str(), &old) == 0;
    } else {
      exists = false;  // a dangling link: the new file replaces it
    }
  }
  if (exists && S_ISDIR(old.st_mode)) WriteError("open", path, EISDIR);
  if (exists && !S_ISREG(old.st_mode)) {
    WriteInPlace(target, data, size, poller);
    return;
  }

  const size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device random;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = TempPath(folder, base, random);
    // 0666 under the umask, as fopen creates files.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // A folder that takes no new files may still hold a file that its
    // user may write: that file is overwritten as before, in place.
    if (exists && err == EACCES && ::access(target.c_str(), W_OK) == 0) {
      WriteInPlace(target, data, size, poller);
      return;
    }
    WriteError("open", path, err);
  }

  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(temp.c_str());
  };
  auto fail = [&](const char* what, int err) {
    discard();
    WriteError(what, path, err);
  };
  try {
    if (exists) {
      // Overwriting keeps a file's owner and mode, so the replacement takes
      // them over. Only a privileged process may give a file away; for
      // anyone else the new file stays theirs.
      if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
          ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        fail("write", errno);
      }
      if (::fchmod(fd, old.st_mode & 07777) != 0) fail("write", errno);
    }
    if (const int err = WriteAll(fd, data, size, poller)) fail("write", err);
  } catch (...) {
    if (fd >= 0) discard();  // stopped by the cancel check
    throw;
  }
  if (::fsync(fd) != 0 && errno != EINVAL) fail("write", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("write", errno);
}

}  // namespace glimra
