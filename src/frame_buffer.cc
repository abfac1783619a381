#include "glimra/frame_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "glimra/out_of_memory.h"
#include "glimra/png.h"

namespace glimra {

FrameBuffer::FrameBuffer(int32_t width, int32_t height) {
  channels = 3;
  Resize(width, height);
}

void FrameBuffer::Resize(int32_t x, int32_t y) {
  if (x < 0 || y < 0) throw std::logic_error("Invalid values for Resize(x,y)");
  const int64_t row_bytes = static_cast<int64_t>(x) * channels;
  if (row_bytes > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("A picture " + std::to_string(x) +
                             " pixels wide is too wide: a row of " +
                             std::to_string(row_bytes) +
                             " bytes does not fit in a 32-bit integer");
  }
  try {
    image.setZero(y, static_cast<Eigen::Index>(row_bytes));
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("Not enough memory for a " + std::to_string(x) + "x" +
                      std::to_string(y) + " picture (" +
                      std::to_string(row_bytes * y) + " bytes)");
  }
  width = x;
  height = y;
}

namespace {

// The encoder filters (3w + 1) x h bytes and compresses them into a buffer
// that it doubles as it grows, all counted in int; compressed data can be
// 9/8 of its input. Under this limit no count comes near 2^31.
constexpr int64_t kMaxPngDataBytes = int64_t{768} << 20;

int64_t PngDataBytes(int32_t width, int32_t height) {
  return (int64_t{width} * 3 + 1) * height;
}

[[noreturn]] void WriteError(const char* what, const std::string& path,
                             int err) {
  throw std::runtime_error(std::string("Failed to ") + what + " " + path +
                           ": " + std::strerror(err));
}

// Writes all of data to fd; returns 0 or the errno of the failure.
int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// For what cannot be replaced by a new file: devices, pipes, and files in
// folders that take no new files.
void WriteInPlace(const std::string& path, const void* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) WriteError("open", path, errno);
  if (std::fwrite(data, 1, size, file) != size) {
    const int err = errno;
    std::fclose(file);
    WriteError("write", path, err);
  }
  if (std::fclose(file) != 0) WriteError("write", path, errno);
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

void CheckPngSize(int32_t width, int32_t height) {
  if (PngDataBytes(width, height) > kMaxPngDataBytes) {
    throw std::runtime_error(
        "Cannot save a " + std::to_string(width) + "x" +
        std::to_string(height) + " picture as PNG: its " +
        std::to_string(PngDataBytes(width, height)) +
        " bytes of image data are more than the encoder's limit of " +
        std::to_string(kMaxPngDataBytes));
  }
}

void WriteFileBytes(const std::string& path, const void* data, size_t size) {
  if (path.empty()) {
    throw std::runtime_error("Cannot write a file whose name is empty");
  }
  if (path.find('\0') != std::string::npos) {
    throw std::runtime_error("Cannot write " + path.substr(0, path.find('\0')) +
                             "...: the file name contains a NUL byte");
  }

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
    WriteInPlace(target, data, size);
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
      WriteInPlace(target, data, size);
      return;
    }
    WriteError("open", path, err);
  }

  auto fail = [&](const char* what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    WriteError(what, path, err);
  };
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
  if (const int err = WriteAll(fd, data, size)) fail("write", err);
  if (::fsync(fd) != 0 && errno != EINVAL) fail("write", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("write", errno);
}

void FrameBuffer::WritePng(std::string file_name) const {
  std::string png;
  try {
    png = EncodePng(image.data(), width, height);
  } catch (const OutOfMemory& e) {
    throw OutOfMemory(std::string(e.what()) + " for " + file_name);
  }
  WriteFileBytes(file_name, png.data(), png.size());
}

}  // namespace glimra
