// The built program from its first line to the end of the dialogue: the run
// log, the prompts and refusals, and the ways an unreadable answer ends a run;
// and the run stamp the sheet is dated with.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.hpp"
#include "run_program.hpp"

using namespace testing_support;

namespace {

// Used for both outputs: the console shows it between two line ends, while the log holds exactly
// these two lines. A change here therefore moves the expected console text and the expected log
// together.
const std::string banner =
    "  v e l m o r a m e t i n g    i n   r d - g e b i e d     versie 19-09-00\r\n" + std::string(58, ' ') +
    "door orvan dekst\r\n";
// No line end follows these prompts. The answers come from standard input and are not echoed, so
// prompts 1 to 4 run on in one console line.
const std::string prompts_1_to_3 =
    "  geef rd-x, rd-y (m) :   geef nap-h (m) :   geef standaardafwijking hoogte (m) : ";
const std::string prompt_4 = "  geef aantal te gebruiken punten : ";
const std::string prompts_5_6 =
    "  berekening is voor (max 37 kar)      | =37 \r\n  >"
    "  berekening gedaan door (max 37 kar)  | =37 \r\n  >";
// With no station file in the folder the run ends right after the dialogue.
const std::string no_station_file = "\r\n  fout bij openen file velmora3.in \r\n";

// `refusals` goes in right after the first showing of prompt 4, so each refusal passed in must be
// its message followed by prompt 4 again. Empty means the first count was accepted.
std::string dialogue(const std::string& refusals = "") {
    return "\r\n" + banner + "\r\n" + prompts_1_to_3 + prompt_4 + refusals + prompts_5_6;
}

// The answer supplied here brings up no prompt: the existing log ends the run before the banner,
// with status 0.
TEST(Dialogue, ExistingRunLogStopsAtOnceAndIsKept) {
    TempDir dir;
    write_file(dir / "velmora.log", "older log\n");
    const RunResult r = run_velmora(dir.path(), "155000 463000\n");
    EXPECT_EQ(r.out, "\r\n  file velmora.log bestaat al/nog \r\n");
    EXPECT_EQ(r.err, "STOP  \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "velmora.log"), "older log\n");
}

TEST(Dialogue, TranscriptWithRefusalsOfD4) {
    TempDir dir;
    // 51 lies just above the maximum and 0 just below the minimum; -3 and a lone comma get the
    // minimum message too. After these four refusals, 25 is accepted and the dialogue goes on.
    const RunResult r = run_velmora(dir.path(), "155000 463000\n1.5\n0.05\n51\n0\n-3\n,\n25\nklant\nmaker\n");
    const std::string refusals = "  maximaal   50 punten \r\n" + prompt_4 + "  minimaal    1 punt \r\n" + prompt_4 +
                                 "  minimaal    1 punt \r\n" + prompt_4 + "  minimaal    1 punt \r\n" + prompt_4;
    EXPECT_EQ(r.out, dialogue(refusals) + no_station_file);
    EXPECT_EQ(r.err, "STOP  \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "velmora.log"), banner) << "the log holds the banner only: no prompts, no answers";
}

TEST(Dialogue, AnswersSpreadOverLinesOrPackedWithCommas) {
    // Three spellings of the same answers: an empty line between the two coordinates is skipped,
    // surplus items such as 99 are dropped with their line, and the last answer needs no line end.
    // Matching output shows that the answers were accepted, not which values were read.
    for (const char* input : {"155000\n\n463000\n1.5\n0.05\n25\nklant\nmaker\n",
                              "155000,463000,99\n1.5 7\n0.05\n25 1\nklant\r\nmaker\r\n",
                              "  155000 ,  463000\n1.5\n0.05\n+25\nklant\nmaker"}) {
        TempDir dir;
        const RunResult r = run_velmora(dir.path(), input);
        EXPECT_EQ(r.out, dialogue() + no_station_file) << input;
        EXPECT_EQ(r.status, 0) << input;
    }
}

TEST(Dialogue, UnreadableAnswersEndTheRunWithStatus2) {
    // The item number in a reason counts within one question, so "155000 x" fails on item 2.
    // 9999999999 exceeds the 32-bit limit of 2147483647. The count 60 is refused first, so the end
    // of input is met when question 4 is asked again.
    const struct {
        const char* input;
        const char* question;  // the prompts shown before the failing read
        const char* reason;
    } cases[] = {
        {"abc\n", "1 (rd-x, rd-y)", "Bad real number in item 1 of list input"},
        {"155000 x\n", "1 (rd-x, rd-y)", "Bad real number in item 2 of list input"},
        {"155000 463000\n1e400x\n", "2 (nap-h)", "Bad real number in item 1 of list input"},
        {"155000 463000\n1\n0.1\n25.0\n", "4 (aantal te gebruiken punten)", "Bad integer for item 1 in list input"},
        {"155000 463000\n1\n0.1\n9999999999\n", "4 (aantal te gebruiken punten)",
         "Integer overflow while reading item 1"},
        {"", "1 (rd-x, rd-y)", "End of file"},
        {"155000\n", "1 (rd-x, rd-y)", "End of file"},
        {"155000 463000\n", "2 (nap-h)", "End of file"},
        {"155000 463000\n1\n", "3 (standaardafwijking hoogte)", "End of file"},
        {"155000 463000\n1\n0.1\n", "4 (aantal te gebruiken punten)", "End of file"},
        {"155000 463000\n1\n0.1\n60\n", "4 (aantal te gebruiken punten)", "End of file"},
        {"155000 463000\n1\n0.1\n20\n", "5 (berekening is voor)", "End of file"},
        {"155000 463000\n1\n0.1\n20\nklant\n", "6 (berekening gedaan door)", "End of file"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const RunResult r = run_velmora(dir.path(), c.input);
        EXPECT_EQ(r.status, 2) << c.input;
        EXPECT_EQ(r.err, std::string("Run-time error at question ") + c.question + " (standard input)\nError: " +
                             c.reason + "\n")
            << c.input;
        // The console already has the banner by then; the log has it only in runs that get through
        // the dialogue.
        EXPECT_EQ(read_file(dir / "velmora.log"), "") << "created, kept, and empty before the banner";
        // The 2 covers the leading line end. Only this start is compared, because the number of
        // prompts shown differs from row to row.
        EXPECT_EQ(r.out.substr(0, 2 + banner.size()), "\r\n" + banner) << c.input;
    }
}

TEST(Dialogue, LongTextAnswersAndEndlessLines) {
    TempDir dir;
    // A gigabyte-long answer would be read in bounded memory; a few megabytes show it.
    const std::string long_line(4 << 20, 'k');
    const RunResult r = run_velmora(dir.path(), "155000 463000\n1\n0.1\n20\n" + long_line + "\nmaker\n");
    EXPECT_EQ(r.out, dialogue() + no_station_file);
    EXPECT_EQ(r.status, 0);
}

// Day and hour below 10 get a leading blank, month and minute a leading zero;
// the text is blank after its 18 characters.
TEST(RunStamp, FieldsAndPadding) {
    // The stamp takes 18 characters, 10 for the date, 3 blanks and 5 for the time, so the whole
    // text is 61 long.
    const std::string blanks(43, ' ');
    const auto stamp = [](int iday, int imon, int iyr, int ihr, int imun) {
        const engine::Text t = engine::make_stamp(iday, imon, iyr, ihr, imun);
        return std::string(t.begin(), t.end());
    };
    EXPECT_EQ(stamp(7, 3, 2025, 9, 5), " 7-03-2025    9:05" + blanks);
    EXPECT_EQ(stamp(17, 11, 2024, 14, 30), "17-11-2024   14:30" + blanks);
    EXPECT_EQ(stamp(1, 1, 2026, 0, 0).substr(0, 18), " 1-01-2026    0:00");
}

}  // namespace
