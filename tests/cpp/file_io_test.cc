// Reading whole files: errors, the size cap, and stopping a read that
// would never end.
#include "glimra/file_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "test_files.h"

namespace glimra {
namespace {

// The multiplier 7 is odd, so the pattern runs through all 256 byte values before it repeats, for
// example 259 wraps to 3 at i = 37. A byte that is dropped, doubled or treated as text therefore
// shows in the comparison.
TEST(ReadWholeFile, ReadsEveryByte) {
  ScratchDir dir;
  std::string text(3 << 20, '\0');  // several pieces, NULs included
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  const std::string path = dir.Write("big.obj", text);
  EXPECT_EQ(ReadWholeFile(path, InputKind::kMesh), text);
  EXPECT_EQ(ReadWholeFile(dir.Write("empty", ""), InputKind::kScene), "");
}

TEST(ReadWholeFile, ErrorsNameTheFileAndTheReason) {
  ScratchDir dir;
  const std::string missing = dir.Path("missing");
  // An empty name gives the scratch folder itself. A folder can be opened for reading and fails
  // only at the read, which is why its messages below say "read" where those for the missing file
  // say "open".
  const std::string folder = dir.Path("");
  // The length is passed because a string built from the bare literal would end at the NUL and
  // hold just "a".
  const std::string nul = std::string("a\0b", 3);
  struct Case {
    std::string path;
    InputKind kind;
    std::string message;
  };
  const Case cases[] = {
      {missing, InputKind::kScene,
       "Cannot open scene file " + missing + ": No such file or directory"},
      {missing, InputKind::kMesh, "Failed to open the .obj file: " + missing +
                                      ": No such file or directory"},
      {folder, InputKind::kScene,
       "Cannot read scene file " + folder + ": Is a directory"},
      {folder, InputKind::kMesh,
       "Failed to read the .obj file: " + folder + ": Is a directory"},
      {"", InputKind::kMesh,
       "Failed to open the .obj file: the obj entry's fname is empty"},
      {nul, InputKind::kMesh,
       "Failed to open the .obj file: a...: the file name contains a NUL byte"},
      {nul, InputKind::kScene,
       "Cannot open scene file a...: the file name contains a NUL byte"},
  };
  for (const Case& c : cases) {
    try {
      ReadWholeFile(c.path, c.kind);
      // Reached only if the read returns instead of throwing. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ReadWholeFile, SizeCap) {
  ScratchDir dir;
  const std::string path = dir.Write("scene", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass under a cap of 100, and the same file is refused below
  // under 99.
  EXPECT_EQ(ReadWholeFile(path, InputKind::kScene, {}, 100).size(), 100u);
  struct Case {
    std::string path;
    InputKind kind;
    std::string message;
  };
  // A file larger than the cap, and a device that never ends.
  const Case cases[] = {
      {path, InputKind::kScene,
       "Cannot read scene file " + path +
           ": it holds more than 99 bytes, the most a scene file may hold"},
      {"/dev/zero", InputKind::kMesh,
       "Cannot read the .obj file /dev/zero: it holds more than 99 bytes, "
       "the most a mesh file may hold"},
  };
  for (const Case& c : cases) {
    try {
      // /dev/zero has no end, so this call can come back only if bytes are counted while they
      // arrive and the read stops once the cap is passed.
      ReadWholeFile(c.path, c.kind, {}, 99);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(kMaxInputBytes, size_t{1} << 30);
}

TEST(ReadWholeFile, AFifoIsReadOnceItsWriterComesAndGoes) {
  ScratchDir dir;
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The delay lets the read begin while the fifo has no writer yet, which must count as waiting
    // and not as an empty file. The pause between the two writes checks the same for a writer that
    // is merely slow; only its close ends the text.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "width: ", 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::write(fd, "3\n", 2), 2);
    ::close(fd);
  });
  int asked = 0;
  const std::string text = ReadWholeFile(fifo, InputKind::kScene, [&] {
    ++asked;
    return false;
  });
  // The thread uses this test's locals by reference and must be joined before they go; destroying
  // a joinable std::thread would end the program.
  writer.join();
  EXPECT_EQ(text, "width: 3\n");
  EXPECT_GT(asked, 0);  // waiting for the writer asked the check
}

TEST(ReadWholeFile, CancelStopsAReadThatWaitsForever) {
  ScratchDir dir;
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer at all, and a writer that stays silent.
  for (bool silent_writer : {false, true}) {
    int keep = -1;
    // Opening for both reading and writing makes this process a writer that sends nothing, so the
    // read sees neither data nor an end. Without it, keep stays -1 and there is nothing to close.
    if (silent_writer) keep = ::open(fifo.c_str(), O_RDWR);
    int asked = 0;
    EXPECT_THROW(ReadWholeFile(fifo, InputKind::kMesh,
                               [&] { return ++asked == 4; }),
                 RenderCancelled);
    // Three answers of false let the read go on, the fourth stops it, and the check is not asked
    // again after that.
    EXPECT_EQ(asked, 4);
    if (keep >= 0) ::close(keep);
  }
}

TEST(WriteFileBytes, CancelStopsAWriteToAPipeWithoutReader) {
  ScratchDir dir;
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int asked = 0;
  // A plain blocking open for writing would wait here until a reader came, so the check has to be
  // asked while the fifo is still without one.
  EXPECT_THROW(WriteFileBytes(fifo, "abc", 3, [&] { return ++asked == 3; }),
               RenderCancelled);
  EXPECT_EQ(asked, 3);
}

TEST(WriteFileBytes, CancelLeavesNoFileBehind) {
  ScratchDir dir;
  const std::string path = dir.Write("old.png", "old");
  const std::string big(8 << 20, 'n');  // several pieces
  EXPECT_THROW(WriteFileBytes(path, big.data(), big.size(), [] { return true; }),
               RenderCancelled);
  // The old content must survive: a cancelled write may neither truncate nor replace the file
  // already at the path.
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path(""))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temporary file left
}

}  // namespace
}  // namespace glimra
