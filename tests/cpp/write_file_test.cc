// Writing output files: complete or not at all, never a lost old file.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "glimra/file_io.h"
#include "glimra/frame_buffer.h"
#include "glimra/out_of_memory.h"

namespace glimra {
namespace {

// Gives each test a fresh directory. Tests compare its whole listing through Names(), so a
// temporary file left behind by WriteFileBytes fails them even when the target's content is right.
class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/glimra-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer, and pattern
    // then holds the real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override {
    // The single quotes keep a TMPDIR containing spaces as one argument to the shell.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + name; }

  static void Put(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // readdir also reports "." and "..", which is why the expected sets list them.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(WriteFileTest, ANewFileGetsTheModeThatTheUmaskAllows) {
  // A new file asked for with 0666 ends up as 0666 & ~027 = 0640. The umask belongs to the whole
  // process, so it is put back before anything is checked.
  const mode_t old_mask = ::umask(027);
  WriteFileBytes(Path("new.png"), "abc", 3);
  ::umask(old_mask);
  EXPECT_EQ(Get(Path("new.png")), "abc");
  EXPECT_EQ(Mode(Path("new.png")), 0640u);
  EXPECT_EQ(Names(), (std::set<std::string>{".", "..", "new.png"}));
}

TEST_F(WriteFileTest, AReplacedFileKeepsItsMode) {
  // The old text is longer than the new one, so overwriting without truncating would leave a
  // visible tail.
  Put(Path("old.png"), "a much longer old content");
  // 0604 is an unlikely default (a umask of 022 gives 0644), so finding it afterwards shows that
  // the mode was carried over.
  ASSERT_EQ(::chmod(Path("old.png").c_str(), 0604), 0);
  WriteFileBytes(Path("old.png"), "new", 3);
  EXPECT_EQ(Get(Path("old.png")), "new");
  EXPECT_EQ(Mode(Path("old.png")), 0604u);
  EXPECT_EQ(Names(), (std::set<std::string>{".", "..", "old.png"}));
}

TEST_F(WriteFileTest, ASymbolicLinkIsFollowedAndKept) {
  Put(Path("real.png"), "old");
  // The relative target is resolved against the link's own directory, not the working directory.
  ASSERT_EQ(::symlink("real.png", Path("link.png").c_str()), 0);
  WriteFileBytes(Path("link.png"), "new", 3);
  struct stat st {};
  // lstat examines the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(::lstat(Path("link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Get(Path("real.png")), "new");
  EXPECT_EQ(Names(), (std::set<std::string>{".", "..", "link.png", "real.png"}));
}

TEST_F(WriteFileTest, FailuresNameTheFileAndLeaveNothingBehind) {
  Put(Path("file"), "old");
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  // The NUL is added as a one-character string because a C literal would end at it. The expected
  // message shows only the part before it, followed by "...".
  const std::string nul_name = Path("a") + std::string(1, '\0') + "b.png";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {Path("missing/x.png"),
       "Failed to open " + Path("missing/x.png") + ": No such file or directory"},
      {Path("file/x.png"),
       "Failed to open " + Path("file/x.png") + ": Not a directory"},
      {Path("folder"), "Failed to open " + Path("folder") + ": Is a directory"},
      {"", "Cannot write a file whose name is empty"},
      {nul_name, "Cannot write " + Path("a") +
                     "...: the file name contains a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      WriteFileBytes(c.path, "new", 3);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // "file" served as a parent directory in one of the cases and must come through untouched.
  EXPECT_EQ(Get(Path("file")), "old");
  EXPECT_EQ(Names(), (std::set<std::string>{".", "..", "file", "folder"}));
}

TEST_F(WriteFileTest, ADeviceIsWrittenInPlaceAndItsErrorsReported) {
  WriteFileBytes("/dev/null", "abc", 3);  // not replaced by a file
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  try {
    // /dev/full can be opened but refuses every write with ENOSPC, so the error comes from
    // writing, not opening.
    WriteFileBytes("/dev/full", "abc", 3);
    ADD_FAILURE() << "writing to /dev/full succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to write /dev/full: No space left on device");
  }
}

// A file size limit makes the write fail after its first bytes reached the
// disk, as a full disk would. The limit binds a whole process, so a child
// process does the writing.
TEST_F(WriteFileTest, AWriteThatFailsHalfWayKeepsTheOldFile) {
  Put(Path("picture.png"), "the old picture");
  const std::string big(100000, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never runs the fixture's TearDown, which would delete
  // the directory the parent still checks. SIGXFSZ is ignored because its default action kills the
  // process; ignored, the write fails with EFBIG, "File too large".
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the 100000 to be written, so the failure comes part-way.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      WriteFileBytes(Path("picture.png"), big.data(), big.size());
    } catch (const std::runtime_error& e) {
      const std::string expected =
          "Failed to write " + Path("picture.png") + ": File too large";
      ::_exit(e.what() == expected ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status only has meaning if the child exited by itself rather than by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another message";
  EXPECT_EQ(Get(Path("picture.png")), "the old picture");
  EXPECT_EQ(Names(), (std::set<std::string>{".", "..", "picture.png"}));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro, while Clang answers through __has_feature. That test is nested because a
// compiler without __has_feature could not parse the call in the same condition.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Reads the process's current address space from Linux's /proc. The figure is in kB: "VmSize: 2048
// kB" gives 2048 * 1024 = 2097152, as stol skips leading blanks and stops at the unit. Returns -1
// if no such line is found.
long VirtualMemoryBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

// Noise does not compress, so the encoder's output buffer keeps growing;
// with little address space left, one of its reallocations fails half-way
// through the compression. That must be a memory error, not a write
// through a null buffer, and no file may appear.
TEST_F(WriteFileTest, TheEncoderRunningOutOfMemoryIsAnErrorNotACrash) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's operator new aborts the process when "
                    "memory runs out instead of throwing std::bad_alloc";
  }
  FrameBuffer picture(2000, 2000);
  // The fixed seed produces the same noise in every run.
  std::mt19937 random(7);
  for (Eigen::Index i = 0; i < picture.image.size(); ++i) {
    picture.image.data()[i] = static_cast<unsigned char>(random());
  }
  // The picture is filled before the fork, so its memory is already part of the size the child
  // measures and does not use up the extra room.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the filtered copy of the picture and the hash tables, not
    // for the compressed stream as well.
    const rlim_t room = VirtualMemoryBytes() + 12000000 + (8 << 20);
    // RLIMIT_AS caps the total address space, so the allowance is added to what is already mapped:
    // 12000000 + 8388608 = 20388608 bytes more.
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    // Status 3 marks a std::bad_alloc that got out without being turned into an OutOfMemory naming
    // the picture and file.
    try {
      picture.WritePng(Path("noise.png"));
    } catch (const OutOfMemory& e) {
      ::_exit(std::string(e.what()) ==
                      "Not enough memory to encode the 2000x2000 picture as "
                      "PNG for " + Path("noise.png")
                  ? 0
                  : 2);
    } catch (const std::bad_alloc&) {
      ::_exit(3);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A crash ends the child by a signal, which makes WIFEXITED false.
  ASSERT_TRUE(WIFEXITED(status)) << "the encoder crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: encoded after all, 2: another message, 3: a bare bad_alloc";
  EXPECT_EQ(Names(), (std::set<std::string>{".", ".."}));
}

// Only dimensions are passed, so no huge picture is allocated. The size counts three bytes per
// pixel plus one filter byte per row: 16000 * (3 * 16000 + 1) = 768016000 fits under 805306368,
// while 20000 * (3 * 20000 + 1) = 1200020000 does not.
TEST(PngSize, TheEncodersLimitIsCheckedBeforeEncoding) {
  EXPECT_NO_THROW(CheckPngSize(16000, 16000));
  try {
    CheckPngSize(20000, 20000);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot save a 20000x20000 picture as PNG: its 1200020000 "
                 "bytes of image data are more than the encoder's limit of "
                 "805306368");
  }
}

}  // namespace
}  // namespace glimra
