// The output writer on its own: which files count as the same, and what a
// file left uncommitted, committed or written by name with side files leaves.
#include "output/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each name against an input "in.txt" and an output "out.txt" not yet written.
TEST(Claims, TheSameFileByInodeOrResolvedPath) {
    TempDir dir;
    write_file(dir / "in.txt", "input");
    fs::create_symlink("in.txt", dir / "link.txt");
    fs::create_hard_link(dir / "in.txt", dir / "hard.txt");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir.path(), dir / "sub" / "up");
    output::Claims claims;
    claims.input((dir / "in.txt").string(), "the input");
    EXPECT_FALSE(claims.output((dir / "out.txt").string(), "-o", "the output"));
    const struct {
        std::string name;
        std::optional<std::string> role;
    } cases[] = {
        {"in.txt", "the input"},           {"link.txt", "the input"},  {"hard.txt", "the input"},
        {"sub/../in.txt", "the input"},    {"sub/up/in.txt", "the input"},
        {"out.txt", "the output"},         {"sub/up/out.txt", "the output"},
        {"other.txt", std::nullopt},       {"sub/in.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(claims.role_of((dir / c.name).string()), c.role) << c.name;
    const outcome::Failure refused = claims.output((dir / "hard.txt").string(), "--png", "the picture");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "--png " + (dir / "hard.txt").string() + ": it is the input");
    EXPECT_EQ(refused->subject, "--png");
    // A device is no file of the run's.
    EXPECT_FALSE(claims.output("/dev/null", "--png", "the picture"));
}

TEST(File, PutInPlaceOnlyWhenCommitted) {
    TempDir dir;
    write_file(dir / "out.txt", "older");
    fs::permissions(dir / "out.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        auto made = output::File::open((dir / "out.txt").string(), output::Writer::descriptor);
        ASSERT_TRUE(std::holds_alternative<output::File>(made));
        ASSERT_EQ(::write(std::get<output::File>(made).fd(), "new", 3), 3);
    }
    EXPECT_EQ(read_file(dir / "out.txt"), "older");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});

    auto made = output::File::open((dir / "out.txt").string(), output::Writer::descriptor);
    ASSERT_TRUE(std::holds_alternative<output::File>(made));
    output::File& f = std::get<output::File>(made);
    ASSERT_EQ(::write(f.fd(), "new", 3), 3);
    EXPECT_EQ(f.commit(), 0);
    EXPECT_EQ(read_file(dir / "out.txt"), "new");
    EXPECT_EQ(fs::status(dir / "out.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

// A writer by name (GDAL) may add files beside its own: all are put in place.
TEST(File, SideFilesOfAWriterByNameComeAlong) {
    TempDir dir;
    auto made = output::File::open((dir / "r.bin").string(), output::Writer::name);
    ASSERT_TRUE(std::holds_alternative<output::File>(made));
    output::File& f = std::get<output::File>(made);
    const fs::path staged = f.staged_path();
    EXPECT_EQ(staged.filename(), "r.bin");
    EXPECT_NE(staged.parent_path(), dir.path());
    write_file(staged, "raster");
    write_file(staged.parent_path() / "r.hdr", "header");
    EXPECT_EQ(f.commit(), 0);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"r.bin", "r.hdr"}));
    EXPECT_EQ(read_file(dir / "r.hdr"), "header");
}

TEST(File, DevicesAndOpenDescriptorsAreWrittenDirectly) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::string target;
        output::Writer writer;
        bool opens;  // and then written directly
    } cases[] = {
        {"/dev/null", output::Writer::descriptor, true},
        {"/dev/stdout", output::Writer::descriptor, true},
        {"/proc/self/fd/2", output::Writer::descriptor, true},
        {"/dev/null", output::Writer::name, false},
        {"/dev/stdout", output::Writer::name, false},
        {(dir / "fifo").string(), output::Writer::name, false},
        {dir.path().string(), output::Writer::descriptor, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto made = output::File::open(c.target, c.writer);
        ASSERT_EQ(std::holds_alternative<output::File>(made), c.opens);
        if (c.opens) {
            EXPECT_TRUE(std::get<output::File>(made).direct());
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});
}

}  // namespace
