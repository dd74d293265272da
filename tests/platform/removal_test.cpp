/*
 * Checks DeleteConfig, which overwrites each non-empty file under the state's folder in three
 * passes through a wipe writer and then removes the folder. The Removal fixture creates that
 * folder inside a temporary directory, runs DeleteConfig with debug logging sent to a temporary
 * file and returns the log, from which processed_files takes the visited paths in order. The
 * recording writer's pieces and passes are inspected afterwards, and its fault and write_nothing
 * settings make writes fail, so tests can check what remains after a FatalError.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "pad/removal.h"
#include "platform/log.h"
#include "temp_dir.h"
#include "wipe_recorder.h"

using namespace mervo;
using namespace mervo::testing;

namespace {

constexpr std::size_t MiB = 1024 * 1024;
constexpr const char* kOwnAddress = "7Hq3bVwGqSx5ZqJ4mhnR5F2kKcvZ8Xo2n1yJpL9dEfQa";

// Runs DeleteConfig with debug logging captured; gives the log text.
class Removal : public ::testing::Test {
 protected:
  // exPath is a subfolder, so the tests can check that it is gone while the temporary directory
  // remains.
  void SetUp() override {
    state.exPath = dir.file("mervo-pad");
    std::filesystem::create_directory(state.exPath);
  }

  // Any FatalError is held until logging is back on stdout at info level, so a failing run does
  // not leave later tests logging into a closed file; the file is flushed and rewound before
  // reading because the same handle was just written to.
  std::string remove_logged() {
    std::FILE* out = std::tmpfile();
    log().set_output(out);
    log().set_level(LogLevel::debug);
    log().set_console_form(true);
    std::optional<FatalError> failure;
    try {
      DeleteConfig(state, writer);
    } catch (const FatalError& e) {
      failure = e;
    }
    log().set_output(stdout);
    log().set_level(LogLevel::info);
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    std::fclose(out);
    if (failure) throw *failure;
    return text;
  }

  std::string in_folder(const std::string& name) const { return state.exPath + "/" + name; }

  // A marker line's path is everything after the colon, with no space in between.
  std::vector<std::string> processed_files(const std::string& log_text) const {
    std::vector<std::string> paths;
    std::istringstream lines(log_text);
    const std::string marker = "Currently processing file:";
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(marker);
      if (at != std::string::npos) paths.push_back(line.substr(at + marker.size()));
    }
    return paths;
  }

  TempDir dir;
  PadState state;
  RecordingWipeWriter writer;
};

}  // namespace

TEST_F(Removal, ConfigurationContactAndAddressBookFilesAreWipedThenAllIsGone) {
  const std::string own_contact = std::string(kOwnAddress) + ".node";
  write_text(in_folder("mervo-pad.conf"), "[mynode]\r\nUsername = alice\r\n");
  write_text(in_folder(own_contact), "[node]\r\nUsername = alice\r\n");
  std::filesystem::create_directory(in_folder("nodes.ab"));
  write_text(in_folder("nodes.ab/Bob.node"), "[node]\r\nUsername = bob\r\n");
  write_text(in_folder("nodes.ab/Carol.node"), "[node]\r\nUsername = carol\r\n");

  std::string log_text = remove_logged();

  // Files are visited in byte order of their names, depth first: the contact file's name begins
  // with a digit, which sorts before 'm', and the address book folder's files come after the
  // configuration file.
  const std::vector<std::string> expected_order = {
      in_folder(own_contact), in_folder("mervo-pad.conf"), in_folder("nodes.ab/Bob.node"),
      in_folder("nodes.ab/Carol.node")};
  EXPECT_EQ(processed_files(log_text), expected_order) << log_text;
  EXPECT_NE(log_text.find("Removing config dir by request"), std::string::npos);
  EXPECT_NE(log_text.find("Currently processing file:" + in_folder("mervo-pad.conf") + "\n"), std::string::npos);

  for (const std::string& path : expected_order) {
    // Each small file gets one piece per pass: all 0x00, then all 0xFF, then a third pass of one
    // repeated byte, each piece starting at offset 0 and at most 2 MiB long.
    auto pieces = writer.pieces_of(path);
    ASSERT_EQ(pieces.size(), 3u) << path;
    EXPECT_EQ(pieces[0].byte, 0x00);
    EXPECT_EQ(pieces[1].byte, 0xFF);
    for (const auto& piece : pieces) {
      EXPECT_EQ(piece.offset, 0);
      EXPECT_TRUE(piece.uniform);
      EXPECT_LE(piece.size, 2 * MiB);
    }
    auto passes = writer.passes_of(path);
    ASSERT_EQ(passes.size(), 3u);
    for (const auto& pass : passes) EXPECT_TRUE(pass.all_one_byte);
  }
  // The folder is gone, but its parent directory stays.
  EXPECT_FALSE(std::filesystem::exists(state.exPath));
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST_F(Removal, FiveMiBFileKeepsItsLengthThroughThePasses) {
  write_text(in_folder("big"), std::string(5 * MiB, 'b'));
  remove_logged();
  auto pieces = writer.pieces_of(in_folder("big"));
  ASSERT_EQ(pieces.size(), 9u);
  // Each pass writes 2, 2 and 1 MiB, giving 9 pieces over three passes, so the pieces at index 2,
  // 5 and 8 are the 1 MiB tails and every pass covers the full 5 MiB.
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].size, (i % 3 == 2 ? 1 : 2) * MiB) << i;
  for (const auto& pass : writer.passes_of(in_folder("big"))) EXPECT_EQ(pass.length, 5 * MiB);
  EXPECT_FALSE(std::filesystem::exists(state.exPath));
}

// An empty file is still visited and logged, but it gets no writes.
TEST_F(Removal, EmptyFileIsRemovedWithoutWrites) {
  write_text(in_folder("empty.node"), "");
  std::string log_text = remove_logged();
  EXPECT_TRUE(writer.pieces.empty());
  EXPECT_EQ(processed_files(log_text), std::vector<std::string>{in_folder("empty.node")});
  EXPECT_FALSE(std::filesystem::exists(state.exPath));
}

// Files are visited a, b, c. The fault hits b's first write: a is already gone, b stays, c is
// neither written nor changed, and the writer's error comes out unchanged inside FatalError, with
// its text as what().
TEST_F(Removal, FailingWriteStopsWithFatalErrorAfterEarlierFilesAreGone) {
  write_text(in_folder("a.conf"), "first");
  write_text(in_folder("b.conf"), "second");
  write_text(in_folder("c.conf"), "third");
  Error disk_error("write: Input/output error");
  writer.fault = [&](const WrittenPiece& piece) -> std::optional<Error> {
    if (piece.path.ends_with("/b.conf")) return disk_error;
    return std::nullopt;
  };
  try {
    remove_logged();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_TRUE(e.error().same(disk_error));
    EXPECT_EQ(std::string(e.what()), "write: Input/output error");
  }
  EXPECT_FALSE(std::filesystem::exists(in_folder("a.conf")));
  EXPECT_TRUE(std::filesystem::exists(in_folder("b.conf")));
  EXPECT_EQ(read_text(in_folder("c.conf")), "third");
  EXPECT_TRUE(writer.pieces_of(in_folder("c.conf")).empty());
}

TEST_F(Removal, WriteOfNothingIsFatal) {
  write_text(in_folder("x"), "data");
  // The writer reports writing no bytes, which DeleteConfig treats as fatal, leaving the file in
  // place.
  writer.write_nothing = true;
  try {
    remove_logged();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.error().text(), "wiper: written null bytes to a file");
  }
  EXPECT_TRUE(std::filesystem::exists(in_folder("x")));
}

// Links are visited and removed as entries of the folder; neither target is written to or changed.
TEST_F(Removal, SymbolicLinksAreRemovedNeverFollowed) {
  const std::string outside_file = dir.file("outside.txt");
  const std::string outside_folder = dir.file("outside-folder");
  write_text(outside_file, "keep me");
  std::filesystem::create_directory(outside_folder);
  write_text(outside_folder + "/inner.txt", "keep me too");
  std::filesystem::create_symlink(outside_file, in_folder("link-to-file"));
  std::filesystem::create_directory_symlink(outside_folder, in_folder("link-to-folder"));
  write_text(in_folder("mervo-pad.conf"), "conf");

  std::string log_text = remove_logged();

  EXPECT_EQ(read_text(outside_file), "keep me");
  EXPECT_EQ(read_text(outside_folder + "/inner.txt"), "keep me too");
  EXPECT_TRUE(writer.pieces_of(outside_file).empty());
  EXPECT_EQ(processed_files(log_text), (std::vector<std::string>{in_folder("link-to-file"), in_folder("link-to-folder"),
                                                                 in_folder("mervo-pad.conf")}));
  EXPECT_FALSE(std::filesystem::exists(state.exPath));
}

// 'B' (0x42) sorts before 'a' (0x61), and b's contents come before c because the walk enters a
// folder at the point where its name falls in the order.
TEST_F(Removal, NamesAreVisitedInByteOrderDepthFirst) {
  std::filesystem::create_directory(in_folder("b"));
  write_text(in_folder("b/z"), "1");
  write_text(in_folder("B"), "2");
  write_text(in_folder("a"), "3");
  write_text(in_folder("c"), "4");
  write_text(in_folder("\xC3\xA9"), "5");  // a name whose first byte is above ASCII comes last
  std::string log_text = remove_logged();
  EXPECT_EQ(processed_files(log_text), (std::vector<std::string>{in_folder("B"), in_folder("a"), in_folder("b/z"),
                                                                 in_folder("c"), in_folder("\xC3\xA9")}));
}

// A missing folder throws before any write happens.
TEST_F(Removal, MissingFolderIsFatal) {
  state.exPath = dir.file("never-created");
  EXPECT_THROW(remove_logged(), FatalError);
  EXPECT_TRUE(writer.pieces.empty());
}
