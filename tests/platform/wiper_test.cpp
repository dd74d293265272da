/*
 * Checks wipe_file by running it with RecordingWipeWriter on files in a fresh temporary folder,
 * then inspecting the recorded pieces and flushed passes. The tests pin down three passes per
 * file: 0x00, then 0xFF, then a third byte value. Each pass is written in pieces of at most 2 MiB,
 * and the file length stays the same. Other tests cover short writes, zero-byte writes, write
 * errors, missing files and symbolic links, and check that failures leave no descriptor open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/wiper.h"
#include "temp_dir.h"
#include "wipe_recorder.h"

using namespace mervo;
using namespace mervo::testing;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

void make_file(const std::string& path, std::size_t size, char fill = 'k') {
  write_text(path, std::string(size, fill));
}

std::uintmax_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace

TEST(Wiper, FiveMiBFileIsWrittenInPiecesOfTwoTwoOneEachPass) {
  TempDir dir;
  const std::string path = dir.file("big");
  make_file(path, 5 * MiB);
  RecordingWipeWriter writer;
  ASSERT_TRUE(wipe_file(path, writer).ok());

  // 5 MiB splits into pieces of 2, 2 and 1 MiB; three pieces per pass over three passes gives
  // nine, recorded in pass order.
  ASSERT_EQ(writer.pieces.size(), 9u);
  const std::size_t sizes[] = {2 * MiB, 2 * MiB, 1 * MiB};
  const off_t offsets[] = {0, static_cast<off_t>(2 * MiB), static_cast<off_t>(4 * MiB)};
  ASSERT_EQ(writer.passes.size(), 3u);
  for (std::size_t pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < 3; ++i) {
      const WrittenPiece& piece = writer.pieces[pass * 3 + i];
      EXPECT_EQ(piece.path, path);
      EXPECT_EQ(piece.size, sizes[i]);
      EXPECT_EQ(piece.offset, offsets[i]);
      EXPECT_TRUE(piece.uniform);
      // Every piece of a pass carries the same byte as that pass's first piece.
      EXPECT_EQ(piece.byte, writer.pieces[pass * 3].byte);
    }
    EXPECT_EQ(writer.passes[pass].length, 5 * MiB);
    EXPECT_TRUE(writer.passes[pass].all_one_byte);
  }
  EXPECT_EQ(writer.passes[0].byte, 0x00);
  EXPECT_EQ(writer.passes[1].byte, 0xFF);
  // The third pass starts at piece index 6 (after 3 + 3 pieces), and its flushed byte matches that
  // piece's byte.
  EXPECT_EQ(writer.passes[2].byte, writer.pieces[6].byte);
  EXPECT_EQ(size_of(path), 5 * MiB);
}

TEST(Wiper, SmallFileThreePassesThenHoldsTheRandomByte) {
  TempDir dir;
  const std::string path = dir.file("small.node");
  make_file(path, 100);
  RecordingWipeWriter writer;
  ASSERT_TRUE(wipe_file(path, writer).ok());
  // 100 bytes fit in one piece, so each pass writes exactly one.
  ASSERT_EQ(writer.pieces.size(), 3u);
  EXPECT_EQ(writer.pieces[0].byte, 0x00);
  EXPECT_EQ(writer.pieces[1].byte, 0xFF);
  std::string content = read_text(path);
  ASSERT_EQ(content.size(), 100u);
  // After wiping, the file holds 100 copies of the last pass's byte.
  EXPECT_EQ(content, std::string(100, static_cast<char>(writer.pieces[2].byte)));
}

TEST(Wiper, ExactMultipleOfPieceSize) {
  TempDir dir;
  const std::string path = dir.file("four");
  make_file(path, 4 * MiB);
  RecordingWipeWriter writer;
  ASSERT_TRUE(wipe_file(path, writer).ok());
  // 4 MiB divides evenly, giving two full 2 MiB pieces per pass and no short tail.
  ASSERT_EQ(writer.pieces.size(), 6u);
  for (const auto& piece : writer.pieces) EXPECT_EQ(piece.size, 2 * MiB);
}

TEST(Wiper, ShortWritesContinueWhereTheyStopped) {
  TempDir dir;
  const std::string path = dir.file("f");
  make_file(path, 1000);
  RecordingWipeWriter writer;
  // Capping each write at 300 bytes makes wipe_file resume at the offset where each short write
  // stopped.
  writer.max_write = 300;
  ASSERT_TRUE(wipe_file(path, writer).ok());
  ASSERT_EQ(writer.passes.size(), 3u);
  for (const auto& pass : writer.passes) EXPECT_TRUE(pass.all_one_byte);
  EXPECT_EQ(writer.pieces.size(), 12u);  // 300 + 300 + 300 + 100, three times
  EXPECT_EQ(size_of(path), 1000u);
}

TEST(Wiper, EmptyFileNeedsNoWrites) {
  TempDir dir;
  const std::string path = dir.file("empty");
  make_file(path, 0);
  RecordingWipeWriter writer;
  ASSERT_TRUE(wipe_file(path, writer).ok());
  EXPECT_TRUE(writer.pieces.empty());
}

TEST(Wiper, WriteOfNothingFailsAndClosesTheFile) {
  TempDir dir;
  const std::string path = dir.file("f");
  make_file(path, 10);
  RecordingWipeWriter writer;
  // Every write reports zero bytes written, and wipe_file has to treat that as an error instead of
  // retrying forever.
  writer.write_nothing = true;
  // Counting open descriptors before and after shows that the file was closed on the error path.
  int before = open_descriptor_count();
  Status status = wipe_file(path, writer);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "wiper: written null bytes to a file");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Wiper, FailingWriteGivesItsErrorAndClosesTheFile) {
  TempDir dir;
  const std::string path = dir.file("f");
  make_file(path, 3 * MiB);
  RecordingWipeWriter writer;
  Error disk_error("write: Input/output error");
  writer.fault = [&](const WrittenPiece& piece) -> std::optional<Error> {
    // On a 3 MiB file the pieces start at 0 and 2 MiB. Pass 1 writes both, and pass 2 (0xFF)
    // succeeds at 0 but fails at 2 MiB.
    if (piece.byte == 0xFF && piece.offset > 0) return disk_error;
    return std::nullopt;
  };
  int before = open_descriptor_count();
  Status status = wipe_file(path, writer);
  ASSERT_FALSE(status.ok());
  // The writer's own error is passed back unchanged.
  EXPECT_TRUE(status.error().same(disk_error));
  EXPECT_EQ(writer.pieces.size(), 4u);  // two of pass 1, two tried of pass 2
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Wiper, MissingFileIsNotCreated) {
  TempDir dir;
  RecordingWipeWriter writer;
  EXPECT_FALSE(wipe_file(dir.file("absent"), writer).ok());
  // wipe_file opens without creating, so the path is still absent after the failure.
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

TEST(Wiper, SymbolicLinkIsNotFollowed) {
  TempDir dir;
  make_file(dir.file("target"), 50, 't');
  std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
  RecordingWipeWriter writer;
  // Opening through a symbolic link fails, so the target keeps its 't' bytes and nothing is
  // written.
  EXPECT_FALSE(wipe_file(dir.file("link"), writer).ok());
  EXPECT_EQ(read_text(dir.file("target")), std::string(50, 't'));
  EXPECT_TRUE(writer.pieces.empty());
}

TEST(Wiper, SystemWriterOverwritesForReal) {
  TempDir dir;
  const std::string path = dir.file("real");
  // A size that is not a multiple of 2 MiB, so the last piece of each pass is short.
  make_file(path, 3 * MiB + 7, 's');
  // Without a writer argument, wipe_file writes through the real system writer.
  ASSERT_TRUE(wipe_file(path).ok());
  std::string content = read_text(path);
  ASSERT_EQ(content.size(), 3 * MiB + 7);
  // One byte value throughout: the last pass covered the whole file.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}
