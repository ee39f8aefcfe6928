// Faults found by fuzzing and stress runs, each kept as a regression test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "run_program.hpp"
#include "text/text.hpp"

using namespace testing_support;
using namespace text;
namespace fs = std::filesystem;

namespace {

// The reason of a failed read, or empty.
std::string reason_of(const outcome::Failure& f) { return f ? f->text : std::string(); }

std::string one(std::initializer_list<Piece> pieces, std::initializer_list<Value> values) {
    return render(std::span<const Piece>(pieces.begin(), pieces.size()),
                  std::span<const Value>(values.begin(), values.size()));
}

// Values left over while the last group holds no field: the restart could
// never use one, and the write went on for ever. It now ends there.
TEST(Hardening, RestartAtAGroupWithoutFieldEndsTheWrite) {
    EXPECT_EXIT(
        {
            ::alarm(10);  // the old fault loops without end
            const bool ok = one({I(3), group(2), lit("a"), group_end}, {1, 2}) == "  1aa\r\n" &&
                            one({I(2), group(1), X(2), group_end}, {1, 2, 3}) == " 1\r\n" &&
                            one({I(2), rec_end, group(1), lit("x"), group_end, I(1)}, {1, 2, 3}) == " 1\r\nx2\r\nx3\r\n";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A stray character makes a token bad even after the digits have passed the
// limit; before, the overflow was reported first, and an exponent of many
// digits followed by garbage was read as infinity.
TEST(Hardening, StrayCharacterAfterManyDigitsIsBadNotOverflow) {
    const struct {
        const char* input;
        bool integer;
        const char* reason;
    } cases[] = {
        {"11111111111Q1y\n", true, "Bad integer for item 1 in list input"},
        {"-99999999999x\n", true, "Bad integer for item 1 in list input"},
        {"1e99999999999x\n", false, "Bad real number in item 1 of list input"},
        {"1d-99999999999999999999+\n", false, "Bad real number in item 1 of list input"},
        {"99999999999x*5\n", false, "Bad repeat count in item 1 of list input"},
        {"99999999999*5\n", false, "Repeat count overflow in item 1 of list input"},
        {"99999999999\n", true, "Integer overflow while reading item 1"},
    };
    for (const auto& c : cases) {
        double d = 7;
        std::int32_t i = 7;
        Input in(c.input);
        const Target t = c.integer ? Target(&i) : Target(&d);
        EXPECT_EQ(reason_of(read_list(in, std::span<const Target>(&t, 1))), c.reason) << c.input;
        EXPECT_EQ(d, 7) << c.input;
        EXPECT_EQ(i, 7) << c.input;
    }
}

// Opening a pipe waited for a writer (or a reader) for ever, and /dev/zero as
// the station file was one endless line. A file to read must be a plain file;
// a file to write may be a device but no pipe.
TEST(Hardening, PipesAndEndlessDevicesAreNotOpened) {
    TempDir dir;
    const std::string pipe = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // Both ends held open here, so that an open that should fail cannot block.
    const int hold = ::open(pipe.c_str(), O_RDWR);
    ASSERT_GE(hold, 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink("/dev/null", dir / "null");
    write_file(dir / "plain", "21234512343050000001234\n");

    Unit u;
    for (const Mode mode : {Mode::must_exist, Mode::create_or_replace}) {
        const outcome::Failure f = open(u, pipe, mode);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->text, "'" + pipe + "' is not a regular file");
        EXPECT_EQ(f->subject, pipe);
    }
    EXPECT_TRUE(open(u, (dir / "zero").string(), Mode::must_exist));
    EXPECT_EQ(open(u, (dir / "null").string(), Mode::create_or_replace), std::nullopt);
    close(u);
    EXPECT_EQ(open(u, (dir / "plain").string(), Mode::must_exist), std::nullopt);
    close(u);
    ::close(hold);
}

TEST(Hardening, PipeAsStationFileOrSheetEndsTheRun) {
    const std::string answers = "121000 487000\n1.25\n0.05\n25\nklant\nmaker\n";
    {
        TempDir dir;
        ASSERT_EQ(::mkfifo((dir / "velmora3.in").c_str(), 0644), 0);
        const RunResult r = run_velmora(dir.path(), answers, 20);
        EXPECT_EQ(r.signal, 0) << "the run hung on the pipe";
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.ends_with(">\r\n  fout bij openen file velmora3.in \r\n")) << r.out;
        EXPECT_EQ(r.err, "STOP  \n");
    }
    {
        TempDir dir;
        write_file(dir / "velmora3.in", read_file(source_path("tests/data/example-sheet/velmora3.in")));
        ASSERT_EQ(::mkfifo((dir / "velmora.out").c_str(), 0644), 0);
        const RunResult r = run_velmora(dir.path(), answers, 20);
        EXPECT_EQ(r.signal, 0) << "the run hung on the pipe";
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.ends_with("(file 'velmora.out')\nError: 'velmora.out' is not a regular file\n")) << r.err;
    }
}

// A velmora.out that is velmora3.in, through a symlink or a hard link, stops
// the run before it asks or writes anything: the station file stays byte for
// byte, and no velmora.log is made.
TEST(Hardening, SheetThatIsTheStationFileIsRefused) {
    const std::string answers = "121000 487000\n1.25\n0.05\n25\nklant\nmaker\n";
    const std::string stations = read_file(source_path("tests/data/example-sheet/velmora3.in"));
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symlink");
        TempDir dir;
        write_file(dir / "velmora3.in", stations);
        if (hard) fs::create_hard_link(dir / "velmora3.in", dir / "velmora.out");
        else fs::create_symlink("velmora3.in", dir / "velmora.out");
        const RunResult r = run_velmora(dir.path(), answers, 20);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\r\n  file velmora.out is dezelfde file als velmora3.in \r\n");
        EXPECT_EQ(r.err, "STOP  \n");
        EXPECT_EQ(read_file(dir / "velmora3.in"), stations);
        EXPECT_FALSE(fs::exists(dir / "velmora.log"));
    }
}

// The run stamp (18 characters after the Datum label, on the sheet and its
// copy in the run log) masked, so that runs of different minutes compare.
std::string without_stamp(std::string text) {
    const std::string label = "|| Datum           : ";
    for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
        text.replace(at + label.size(), 18, 18, '#');
    return text;
}

// An answer longer than 1024 characters was refused as a bad number. Answers
// of 10,000 characters, their digits spread over several reads of the
// console, now give the same run as their short forms, byte for byte.
TEST(Hardening, AnswersOfTenThousandCharactersAreNumbers) {
    const std::string short_answers = read_file(source_path("tests/data/runs/rd/answers.txt"));
    const std::string numbers = "150000 460000\n3.75\n0.02\n12\n";
    ASSERT_EQ(short_answers.substr(0, numbers.size()), numbers);
    const std::string rd = std::string(4994, '0') + "150000 460000." + std::string(4992, '0');
    const std::string height = "375" + std::string(9991, '0') + "e-9993";  // 3.75
    const std::string points = std::string(9998, '0') + "12";
    ASSERT_EQ(rd.size(), 10000u);
    ASSERT_EQ(height.size(), 10000u);
    const std::string answers = rd + "\n" + height + "\n0.02\n" + points + "\n" + short_answers.substr(numbers.size());

    TempDir dir;
    write_file(dir / "velmora3.in", read_file(source_path("tests/data/runs/rd-stations.in")));
    const RunResult r = run_velmora(dir.path(), answers);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "STOP  \n");
    EXPECT_EQ(r.out, read_file(source_path("tests/data/runs/rd/expected-stdout")));
    EXPECT_EQ(without_stamp(read_file(dir / "velmora.log")),
              without_stamp(read_file(source_path("tests/data/runs/rd/expected-velmora.log"))));
    EXPECT_EQ(without_stamp(read_file(dir / "velmora.out")),
              without_stamp(read_file(source_path("tests/data/runs/rd/expected-velmora.out"))));
}

// Started with a standard stream closed, the program gave that descriptor to
// the run log: console records or the stop line landed in it. Now the run
// goes on as with a console that shows nothing, and a closed standard input
// is the end of input at the first question.
TEST(Hardening, ClosedStandardStreamsLeaveTheFilesOfANormalRun) {
    const std::string stations = read_file(source_path("tests/data/runs/rd-stations.in"));
    const std::string answers = read_file(source_path("tests/data/runs/rd/answers.txt"));
    struct Run {
        RunResult r;
        std::string log, sheet;
    };
    auto start = [&](const std::string& input, int closed_fd) {
        TempDir dir;
        write_file(dir / "velmora3.in", stations);
        Run run;
        run.r = run_velmora(dir.path(), input, 20, closed_fd);
        run.log = without_stamp(read_file(dir / "velmora.log"));
        run.sheet = without_stamp(read_file(dir / "velmora.out"));
        return run;
    };
    const Run normal = start(answers, -1);
    ASSERT_EQ(normal.r.status, 0);
    ASSERT_NE(normal.sheet.find("|| Datum           : ##################"), std::string::npos);
    ASSERT_NE(normal.log.find("|| Datum           : ##################"), std::string::npos);

    const Run no_output = start(answers, 1);
    EXPECT_EQ(no_output.r.status, 0);
    EXPECT_EQ(no_output.r.out, "");
    EXPECT_EQ(no_output.r.err, normal.r.err);
    EXPECT_EQ(no_output.log, normal.log);
    EXPECT_EQ(no_output.sheet, normal.sheet);

    const Run no_error = start(answers, 2);
    EXPECT_EQ(no_error.r.status, 0);
    EXPECT_EQ(no_error.r.out, normal.r.out);
    EXPECT_EQ(no_error.r.err, "");
    EXPECT_EQ(no_error.log, normal.log);
    EXPECT_EQ(no_error.sheet, normal.sheet);

    const Run empty_input = start("", -1);
    const Run no_input = start(answers, 0);
    EXPECT_EQ(no_input.r.status, 2);
    EXPECT_EQ(no_input.r.out, empty_input.r.out);
    EXPECT_EQ(no_input.r.err, empty_input.r.err);
    EXPECT_EQ(no_input.r.err, "Run-time error at question 1 (rd-x, rd-y) (standard input)\nError: End of file\n");
    EXPECT_EQ(no_input.log, empty_input.log);
    EXPECT_EQ(no_input.sheet, "");
}

// ------------------------------------------------ long station-window loads

// Both loads end as the window passes say: a far point grows the window
// until every station is inside, more than 799 of them, and a heap of 800
// identical stations keeps it full until the half-widths underflow; either
// way a window comes back and the alternation guard ends the run.
TEST(Hardening, LoadsOfThousandsOfPassesEnd) {
    const std::string example = read_file(source_path("examples/velmora3.in"));
    std::string heap = example;
    for (int k = 0; k < 800; ++k) heap += "21234512343050000001234\n";
    const struct {
        const char* name;
        const std::string& stations;
        const char* answers;
    } cases[] = {
        {"point 1e300 degrees away", example, "40 1e300\n1\n0.1\n20\nklant\nmaker\n"},
        {"800 stations on the point", heap, "52.1234 5.1234\n1\n0.1\n20\nklant\nmaker\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "velmora3.in", c.stations);
        const RunResult r = run_velmora(dir.path(), c.answers, 60);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(r.out.ends_with("\r\n  zoekvenster blijft wisselen, geen 65 tot 799 punten \r\n")) << c.name;
        EXPECT_TRUE(r.err.ends_with("STOP  \n")) << c.name;
    }
}

}  // namespace
