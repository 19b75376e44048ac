/*
 * Tests for the capture-file functions AppendCapture, CreateCaptureFile and ResolveCapturePath,
 * which return 1 on success and 0 on failure and may fill an error Text. The tests check that
 * appended blocks land byte for byte, and that Create empties the file. They also check that a
 * path whose file or parent folder was swapped for a symlink between calls is refused, that new
 * files take their mode from the umask, and that concurrent 4096-byte appends never interleave.
 * FIFOs and character devices must be refused without blocking, with a message naming the path and
 * its kind. Each test works inside its own TempFolder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "ReturnsWithin.h"
#include "TempFolder.h"
#include "support/CaptureFile.h"

using namespace velmaro;
using velmaro::test::ExpectReturnsWithin;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;

// The 12 bytes already there are gone after Create, and later blocks keep NUL, 0xFF and CR LF
// bytes unchanged.
TEST(CaptureFile, AppendsRawBlocksAfterCreateEmptiesTheFile) {
    TempFolder folder;
    const std::string path = folder.Path("capture.dat");
    ASSERT_EQ(AppendCapture(path, "old contents", 12), 1);
    ASSERT_EQ(CreateCaptureFile(path), 1);
    EXPECT_EQ(ReadWholeFile(path), "");
    const uint8_t first[3] = {0x00, 0xFF, 0x0D};
    const uint8_t second[2] = {0x0A, 0x00};
    EXPECT_EQ(AppendCapture(path, first, 3), 1);
    EXPECT_EQ(AppendCapture(path, second, 2), 1);
    // The explicit length 5 is needed because the literal holds NUL bytes, where construction from
    // the bare literal would stop.
    EXPECT_EQ(ReadWholeFile(path), std::string("\x00\xFF\x0D\x0A\x00", 5));
}

// Getting "cd" rather than "abcd" shows that each append writes to whatever is at the path at that
// moment.
TEST(CaptureFile, DeletedFileComesBackWithOnlyTheNextBlocks) {
    TempFolder folder;
    const std::string path = folder.Path("c.txt");
    ASSERT_EQ(AppendCapture(path, "ab", 2), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(AppendCapture(path, "cd", 2), 1);
    EXPECT_EQ(ReadWholeFile(path), "cd");
}

// Both calls fail, and the parent folder is not created on the way. The error holds the path and
// the system's ENOENT text.
TEST(CaptureFile, MissingFolderFailsWithoutCreatingAnything) {
    TempFolder folder;
    const std::string path = folder.Path("no-such-folder/c.dat");
    EXPECT_EQ(AppendCapture(path, "ab", 2), 0);
    Text error;
    EXPECT_EQ(CreateCaptureFile(path, &error), 0);
    EXPECT_NE(error.find(path), std::string::npos);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.Path("no-such-folder")));
}

// The file is replaced by a symlink to another file, so both calls must fail and the target keeps
// its 4 bytes.
TEST(CaptureFile, LinkPlantedBetweenBlocksDoesNotRedirectTheCapture) {
    TempFolder folder;
    const std::string path = folder.Path("c.dat");
    const std::string victim = folder.Path("victim");
    ASSERT_EQ(AppendCapture(victim, "keep", 4), 1);
    ASSERT_EQ(AppendCapture(path, "1", 1), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(AppendCapture(path, "2", 1), 0);
    EXPECT_EQ(CreateCaptureFile(path), 0);
    EXPECT_EQ(ReadWholeFile(victim), "keep");
}

// Here the parent folder is swapped instead: "chosen" is renamed to "moved" and replaced by a
// symlink to "elsewhere". The error must mention ELOOP, nothing may appear in "elsewhere", and the
// first byte stays in moved/c.dat.
TEST(CaptureFile, FolderSwappedForALinkBetweenBlocksDoesNotRedirectTheCapture) {
    TempFolder folder;
    std::filesystem::create_directories(folder.Path("chosen"));
    std::filesystem::create_directories(folder.Path("elsewhere"));
    const std::string path = folder.Path("chosen/c.dat");
    ASSERT_EQ(CreateCaptureFile(path), 1);
    ASSERT_EQ(AppendCapture(path, "1", 1), 1);
    std::filesystem::rename(folder.Path("chosen"), folder.Path("moved"));
    ASSERT_EQ(symlink(folder.Path("elsewhere").c_str(), folder.Path("chosen").c_str()), 0);
    EXPECT_EQ(AppendCapture(path, "2", 1), 0);
    Text error;
    EXPECT_EQ(CreateCaptureFile(path, &error), 0);
    EXPECT_NE(error.find("ELOOP"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder.Path("elsewhere/c.dat")));
    EXPECT_EQ(ReadWholeFile(folder.Path("moved/c.dat")), "1");
}

TEST(CaptureFile, CreatedWithTheUsersUmaskAlsoWhenItComesBack) {
    TempFolder folder;
    // Each pair is a umask and the mode it yields from 0666, for example 0666 & ~022 = 0644.
    const std::pair<mode_t, mode_t> masks[] = {{022, 0644}, {077, 0600}, {002, 0664}};
    for (const auto& [mask, mode] : masks) {
        const std::string created = folder.Path("created-" + std::to_string(mask));
        const std::string appended = folder.Path("appended-" + std::to_string(mask));
        // The umask is process-wide, so both results are stored and the old mask is restored
        // before any ASSERT can return from the test.
        const mode_t previous = umask(mask);
        const int32_t createdResult = CreateCaptureFile(created);
        const int32_t appendedResult = AppendCapture(appended, "x", 1);
        umask(previous);
        ASSERT_EQ(createdResult, 1);
        ASSERT_EQ(appendedResult, 1);
        for (const std::string& path : {created, appended}) {
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            // Masking with 07777 keeps the permission and special bits and drops the file-type
            // bits.
            EXPECT_EQ(info.st_mode & 07777, mode) << path;
        }
    }
}

// Two threads each append 200 blocks of 4096 bytes, so the file must end up 2 * 200 * 4096 =
// 1,638,400 bytes long.
TEST(CaptureFile, BlocksFromTwoThreadsOnOneFileLandWhole) {
    TempFolder folder;
    const std::string path = folder.Path("shared.dat");
    constexpr int kBlocks = 200;
    constexpr size_t kSize = 4096;
    auto writer = [&](char fill) {
        const std::vector<char> block(kSize, fill);
        for (int i = 0; i < kBlocks; ++i) AppendCapture(path, block.data(), kSize);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    const std::string all = ReadWholeFile(path);
    ASSERT_EQ(all.size(), 2 * kBlocks * kSize);
    for (size_t at = 0; at < all.size(); at += kSize) {
        // Every 4096-byte slot must consist of its first byte repeated. A block split by the other
        // thread's write would mix 'a' and 'b'.
        ASSERT_EQ(all.compare(at, kSize, std::string(kSize, all[at])), 0)
            << "blocks mixed at " << at;
    }
}

TEST(CaptureFile, ResolvePathFollowsTheFolderOnceAndRefusesFolders) {
    TempFolder folder;
    std::filesystem::create_directory(folder.Path("real"));
    ASSERT_EQ(symlink(folder.Path("real").c_str(), folder.Path("alias").c_str()), 0);
    Text resolved, error;
    // The symlinked folder is replaced by its canonical target, and the file name is appended even
    // though no such file exists yet.
    ASSERT_TRUE(ResolveCapturePath(folder.Path("alias/c.dat"), resolved, error)) << error;
    EXPECT_EQ(resolved, std::filesystem::canonical(folder.Path("real")).string() + "/c.dat");

    EXPECT_FALSE(ResolveCapturePath(folder.Path("real"), resolved, error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos);
    EXPECT_FALSE(ResolveCapturePath(folder.Path("missing/c.dat"), resolved, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos);
}

namespace {

// What a capture path may turn out to be besides a regular file; each must be
// refused at once, naming the path and what it is, never waited on.
struct SpecialPath {
    // Used as the case label, both by PrintTo and by the generated test name.
    const char* name;
    // The text that both failure messages must contain.
    const char* kind;
    // Builds the special path inside the folder; an empty result means it could not be made.
    std::function<std::string(const TempFolder&)> make;
};

std::string MakeFifo(const TempFolder& folder) {
    const std::string path = folder.Path("capture.fifo");
    // An empty string on failure makes the ASSERT_FALSE in the test stop that case.
    return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}

void PrintTo(const SpecialPath& row, std::ostream* out) { *out << row.name; }

class CaptureFileSpecial : public ::testing::TestWithParam<SpecialPath> {};

}  // namespace

TEST_P(CaptureFileSpecial, RefusedAtOnceWithThePathAndWhatItIs) {
    TempFolder folder;
    const std::string path = GetParam().make(folder);
    ASSERT_FALSE(path.empty());
    // A FIFO that has a reader opens even without waiting: fstat must refuse it.
    int reader = -1;
    // Both FIFO rows share MakeFifo, so the row name is what decides whether a reader is opened.
    if (std::string(GetParam().name) == "FifoWithAReader") {
        // O_NONBLOCK lets the read end open without waiting for a writer.
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    // Starting at -1 tells a call that never ran apart from a refusal, which returns 0.
    int32_t appended = -1;
    int32_t created = -1;
    Text refusal;
    Text error;
    // Opening the capture must not block on it.
    ExpectReturnsWithin("opening the capture", [&] {
        appended = AppendCapture(path, "data", 4, &refusal);
        created = CreateCaptureFile(path, &error);
    });
    if (reader >= 0) {
        // Nothing reached the reader.
        char byte;
        // A nonblocking read gives 0 or -1 when nothing was written, so any result below 1 passes.
        EXPECT_LT(read(reader, &byte, 1), 1);
        close(reader);
    }
    EXPECT_EQ(appended, 0);
    EXPECT_EQ(created, 0);
    for (const Text& said : {refusal, error}) {
        EXPECT_NE(said.find(path), Text::npos) << said;
        EXPECT_NE(said.find(GetParam().kind), Text::npos) << said;
    }
}

// The last argument names each instance after row.name, for example
// Kinds/CaptureFileSpecial.RefusedAtOnceWithThePathAndWhatItIs/FifoWithAReader.
INSTANTIATE_TEST_SUITE_P(Kinds, CaptureFileSpecial,
                         ::testing::Values(SpecialPath{"FifoWithoutAReader", "FIFO", MakeFifo},
                                           SpecialPath{"FifoWithAReader", "FIFO", MakeFifo},
                                           SpecialPath{"CharacterDevice", "device",
                                                       [](const TempFolder&) {
                                                           // An existing character device is used instead of
                                                           // creating one.
                                                           return std::string("/dev/null");
                                                       }}),
                         [](const auto& row) { return std::string(row.param.name); });
