// The output writer on its own: which files count as the same, and what a
// file left uncommitted, committed or written by name with side files leaves.
#include "output/output.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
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

// The role of the file `path` leads to, as the writer looks at a name just before its rename.
std::optional<std::string> role_of(const output::Claims& claims, const fs::path& path) {
    auto place = output::resolve(path.string());
    if (!std::holds_alternative<output::Place>(place)) return std::nullopt;
    const output::Place& p = std::get<output::Place>(place);
    return claims.role_at(*p.folder, p.name);
}

// Each name against an input "in.txt" and an output "out.txt" not yet written.
TEST(Claims, TheSameFileByInodeOrResolvedPath) {
    TempDir dir;
    write_file(dir / "in.txt", "input");
    fs::create_symlink("in.txt", dir / "link.txt");
    fs::create_hard_link(dir / "in.txt", dir / "hard.txt");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir.path(), dir / "sub" / "up");
    fs::create_symlink("out.txt", dir / "dangling.txt");
    output::Claims claims;
    claims.input((dir / "in.txt").string(), "the input");
    EXPECT_FALSE(claims.output((dir / "out.txt").string(), "-o", "the output"));
    const struct {
        std::string name;
        std::optional<std::string> role;
    } cases[] = {
        {"in.txt", "the input"},           {"link.txt", "the input"},  {"hard.txt", "the input"},
        {"sub/../in.txt", "the input"},    {"sub/up/in.txt", "the input"},
        {"out.txt", "the output"},         {"sub/up/out.txt", "the output"}, {"dangling.txt", "the output"},
        {"other.txt", std::nullopt},       {"sub/in.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(role_of(claims, dir / c.name), c.role) << c.name;
    const outcome::Failure refused = claims.output((dir / "hard.txt").string(), "--png", "the picture");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "--png " + (dir / "hard.txt").string() + ": it is the input");
    EXPECT_EQ(refused->subject, "--png");
    // A device is no file of the run's.
    EXPECT_FALSE(claims.output("/dev/null", "--png", "the picture"));
}

TEST(File, PutInPlaceOnlyWhenCommitted) {
    TempDir dir;
    output::Claims claims;
    write_file(dir / "out.txt", "older");
    fs::permissions(dir / "out.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        auto made = output::File::open(claims, (dir / "out.txt").string(), output::Writer::descriptor);
        ASSERT_TRUE(std::holds_alternative<output::File>(made));
        ASSERT_EQ(::write(std::get<output::File>(made).fd(), "new", 3), 3);
    }
    EXPECT_EQ(read_file(dir / "out.txt"), "older");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});

    auto made = output::File::open(claims, (dir / "out.txt").string(), output::Writer::descriptor);
    ASSERT_TRUE(std::holds_alternative<output::File>(made));
    output::File& f = std::get<output::File>(made);
    ASSERT_EQ(::write(f.fd(), "new", 3), 3);
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(read_file(dir / "out.txt"), "new");
    EXPECT_EQ(fs::status(dir / "out.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

// A writer by name (GDAL) may add files beside its own: all are put in place.
TEST(File, SideFilesOfAWriterByNameComeAlong) {
    TempDir dir;
    output::Claims claims;
    auto made = output::File::open(claims, (dir / "r.bin").string(), output::Writer::name);
    ASSERT_TRUE(std::holds_alternative<output::File>(made));
    output::File& f = std::get<output::File>(made);
    const fs::path staged = f.staged_path();
    EXPECT_EQ(staged.filename(), "r.bin");
    EXPECT_NE(staged.parent_path(), dir.path());
    write_file(staged, "raster");
    write_file(staged.parent_path() / "r.hdr", "header");
    EXPECT_FALSE(f.commit());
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
        output::Claims claims;
        auto made = output::File::open(claims, c.target, c.writer);
        ASSERT_EQ(std::holds_alternative<output::File>(made), c.opens);
        if (c.opens) {
            EXPECT_TRUE(std::get<output::File>(made).direct());
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});
}

// A symlink at an output, dangling or not, leads to what it names: that is what is claimed, written and
// refused. The link itself stays.
TEST(File, SymlinksAreResolvedOnceWhenClaimed) {
    TempDir dir;
    write_file(dir / "in.txt", "input");
    write_file(dir / "harmless.txt", "harmless");
    fs::create_symlink("g.tif", dir / "gl.png");    // dangling, to the other output
    fs::create_symlink("new.txt", dir / "out.txt");  // dangling, to a file to make
    output::Claims claims;
    claims.input((dir / "in.txt").string(), "the input");
    ASSERT_FALSE(claims.output((dir / "g.tif").string(), "OUTPUT", "the raster"));
    const outcome::Failure refused = claims.output((dir / "gl.png").string(), "--png", "the picture");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "--png " + (dir / "gl.png").string() + ": it is the raster");

    auto made = output::File::open(claims, (dir / "out.txt").string(), output::Writer::descriptor);
    ASSERT_TRUE(std::holds_alternative<output::File>(made));
    output::File& f = std::get<output::File>(made);
    // The link now points at the input, as an attacker would flip it: the resolution made at the claim holds.
    fs::remove(dir / "out.txt");
    fs::create_symlink("in.txt", dir / "out.txt");
    ASSERT_EQ(::write(f.fd(), "new", 3), 3);
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(read_file(dir / "in.txt"), "input");
    EXPECT_EQ(read_file(dir / "new.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "out.txt"));
}

// Just before the rename the name is looked at again: an input linked in under it since the claim is not
// replaced, and nothing of the output is renamed.
TEST(File, AnInputSwappedInBeforeTheRenameIsKept) {
    TempDir dir;
    write_file(dir / "in.txt", "input");
    output::Claims claims;
    claims.input((dir / "in.txt").string(), "the input");
    auto made = output::File::open(claims, (dir / "out.txt").string(), output::Writer::descriptor);
    ASSERT_TRUE(std::holds_alternative<output::File>(made));
    output::File& f = std::get<output::File>(made);
    ASSERT_EQ(::write(f.fd(), "new", 3), 3);
    fs::create_hard_link(dir / "in.txt", dir / "out.txt");
    const outcome::Failure refused = f.commit();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "it is now the input");
    EXPECT_EQ(read_file(dir / "in.txt"), "input");
    EXPECT_EQ(read_file(dir / "out.txt"), "input");
}

// Side files a writer by name adds are claimed, each, before anything is renamed: one that is an input or
// another output stops the whole output, and its stage goes, folders included.
TEST(File, ASideFileThatIsAFileOfTheRunStopsTheWholeOutput) {
    const struct {
        std::string side;       // the side file the writer adds beside r.img
        std::string role;       // what it is
    } cases[] = {
        {"r.hdr", "the input"},           // the input under a side file's name
        {"r.img.aux.xml", "the input"},   // and under GDAL's own side file
        {"p.png", "the picture"},         // an output not yet written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        TempDir dir;
        output::Claims claims;
        if (c.role == "the input") {
            write_file(dir / c.side, "input");
            claims.input((dir / c.side).string(), "the input");
        }
        ASSERT_FALSE(claims.output((dir / "r.img").string(), "OUTPUT", "the raster"));
        ASSERT_FALSE(claims.output((dir / "p.png").string(), "--png", "the picture"));
        {
            auto made = output::File::open(claims, (dir / "r.img").string(), output::Writer::name);
            ASSERT_TRUE(std::holds_alternative<output::File>(made));
            output::File& f = std::get<output::File>(made);
            const fs::path stage = fs::path(f.staged_path()).parent_path();
            write_file(stage / "r.img", "raster");
            write_file(stage / c.side, "side");
            fs::create_directory(stage / "r.zarr");
            write_file(stage / "r.zarr" / "chunk", "a folder a driver wrote");
            const outcome::Failure refused = f.commit();
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->text, c.side + ", written beside it, is " + c.role);
        }
        EXPECT_EQ(names_in(dir.path()),
                  c.role == "the input" ? std::vector<std::string>{c.side} : std::vector<std::string>{});
        if (c.role == "the input") {
            EXPECT_EQ(read_file(dir / c.side), "input");
        }
    }
}

// A side file put in place is claimed with its output: a later output of the run cannot replace it.
TEST(File, SideFilesPutInPlaceAreClaimed) {
    TempDir dir;
    output::Claims claims;
    {
        auto made = output::File::open(claims, (dir / "r.img").string(), output::Writer::name);
        ASSERT_TRUE(std::holds_alternative<output::File>(made));
        output::File& f = std::get<output::File>(made);
        write_file(f.staged_path(), "raster");
        write_file(fs::path(f.staged_path()).parent_path() / "r.hdr", "header");
        ASSERT_FALSE(f.commit());
    }
    auto made = output::File::open(claims, (dir / "r.hdr").string(), output::Writer::descriptor);
    ASSERT_TRUE(std::holds_alternative<outcome::Problem>(made));
    EXPECT_EQ(std::get<outcome::Problem>(made).text, (dir / "r.hdr").string() + ": it is the output " +
                                                         (dir / "r.img").string());
    EXPECT_EQ(read_file(dir / "r.hdr"), "header");
}

// A FIFO without a writer is waited for, and a byte on the wake descriptor ends the wait.
TEST(OpenInput, AFifoWaitsForItsWriterOrTheStop) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    const auto stopped = output::open_input((dir / "fifo").string(), wake[0]);
    ASSERT_TRUE(std::holds_alternative<outcome::Problem>(stopped));
    EXPECT_EQ(std::get<outcome::Problem>(stopped).text, "stopped");
    char byte;
    ASSERT_EQ(::read(wake[0], &byte, 1), 1);

    // A writer that has come and gone: the reader sees its bytes, then the end.
    const int writer_fd = ::open((dir / "fifo").c_str(), O_RDWR);  // holds the FIFO open while the writer writes
    ASSERT_GE(writer_fd, 0);
    ASSERT_EQ(::write(writer_fd, "ab", 2), 2);
    const auto opened = output::open_input((dir / "fifo").string(), wake[0]);
    ::close(writer_fd);
    ASSERT_TRUE(std::holds_alternative<int>(opened));
    const int fd = std::get<int>(opened);
    char buf[4];
    EXPECT_EQ(::read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
}

}  // namespace
