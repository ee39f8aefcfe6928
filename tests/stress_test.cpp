// The built program run a few hundred times with random and hostile answers,
// station files and file-system faults, all from a fixed seed. Whatever the
// input, a run ends in seconds with status 0 or 2 and a well-formed message,
// never by a signal; an existing run log is never touched; a run that stops
// before the result sheet leaves an older sheet as it was; and the run log
// holds every record the console showed after the dialogue that belongs in it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "run_program.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ randomness

class Rng {
public:
    // The same seed gives the same sequence of draws. One generator feeds a whole test, so a draw
    // added or dropped in an input function changes every input built after it.
    explicit Rng(std::uint64_t seed) : g_(seed) {}
    std::uint64_t next() { return g_(); }
    // The remainder of a draw, so the result runs from 0 to n - 1. n must not be 0: callers that
    // pick from a container need it non-empty, or pass size() + 1 when the full length is also
    // wanted.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly, and the factor
    // 2^-53 scales them into [0, 1). A draw of 2^63 becomes 2^52, then 0.5, which is the middle
    // between lo and hi.
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1p-53; }
    template <class T, std::size_t N>
    const T& pick(const T (&a)[N]) { return a[below(N)]; }
    // Takes the low byte of each draw. Without line_ends a CR or LF is thrown away and drawn
    // again, so the string still reaches n bytes and stays on one input line, but the number of
    // draws varies.
    std::string bytes(std::size_t n, bool line_ends) {
        std::string s;
        while (s.size() < n) {
            const char c = static_cast<char>(next());
            if (line_ends || (c != '\n' && c != '\r')) s += c;
        }
        return s;
    }

private:
    std::mt19937_64 g_;
};

// ------------------------------------------------------------ transcript

const std::string banner =
    "  v e l m o r a m e t i n g    i n   r d - g e b i e d     versie 19-09-00\r\n" + std::string(58, ' ') +
    "door orvan dekst\r\n";
// check_run searches for this text to split the console output into the dialogue and what follows
// it, so it has to match the program's prompt byte for byte.
const std::string last_prompt = "  berekening gedaan door (max 37 kar)  | =37 \r\n  >";
// The entire console output of a run that finds a log in its folder; nothing may come before or
// after it.
const std::string log_exists = "\r\n  file velmora.log bestaat al/nog \r\n";

// Console-only records: the window adaptations, and the messages written just
// before a stop.
const std::vector<std::string> adaptations = {"  dp en dl * 0.9 ", "  dp en dl / 0.9 "};
const std::vector<std::string> stop_messages = {
    "  fout bij openen file velmora3.in ",
    "  fout bij lezen van file velmora3.in ",
    " * cos(psi) > 1 ",
    // The window's own guards against loads that cannot end.
    "  te weinig punten in file velmora3.in ",
    "  positie van het punt is ongeldig ",
    "  zoekvenster blijft wisselen, geen 65 tot 799 punten ",
};

// Byte-for-byte equality that reports sizes and the first difference only.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    // The four-iterator mismatch stops at the end of the shorter string. For "ab" against "abc"
    // the report is 2 bytes instead of 3, first difference at byte 2.
    if (got == want) return testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                       << ", first difference at byte " << (diff.first - got.begin());
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Records of a stream or file: every one ends in CR LF; `tail` gets what
// follows the last line end.
std::vector<std::string> records(std::string_view s, std::string* tail = nullptr) {
    std::vector<std::string> r;
    std::size_t i = 0;
    // Only the pair CR LF ends a record, so a lone CR or LF stays inside its record and shows up
    // in the comparisons. "a\r\n\r\nb" gives "a" and an empty record, with "b" left for the tail.
    for (std::size_t j; (j = s.find("\r\n", i)) != std::string_view::npos; i = j + 2) r.emplace_back(s.substr(i, j - i));
    if (tail != nullptr) *tail = std::string(s.substr(i));
    return r;
}

std::string shown(const std::vector<std::string>& recs) {
    std::string s;
    for (const auto& r : recs) s += "[" + r + "]\n";
    return s;
}

// The stop: an optional note line naming raised flags, then the stop line.
bool is_stop(std::string_view e) {
    constexpr std::string_view note = "Note: The following floating-point exceptions are signalling:";
    if (e.starts_with(note)) {
        const std::size_t end = e.find('\n');
        // A note without its line end, or one that names no flag at all, is malformed.
        if (end == std::string_view::npos || end == note.size()) return false;
        // Each round takes one " IEEE_..." word off the front. The leading blank is removed first,
        // so that the next blank found is the one before the following flag; for the last flag the
        // end of the text takes its place.
        for (std::string_view flags = e.substr(note.size(), end - note.size()); !flags.empty();) {
            if (!flags.starts_with(" IEEE_")) return false;
            flags.remove_prefix(1);
            const std::size_t next = std::min(flags.find(' '), flags.size());
            if (flags.substr(0, next).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string_view::npos)
                return false;
            flags.remove_prefix(next);
        }
        // Only the stop line may remain after the note, since the comparison below is for the
        // whole text. Any further output on the error stream therefore fails the check.
        e.remove_prefix(end + 1);
    }
    return e == "STOP  \n" || e == "STOP  rp >>> \n";
}

// The run-time error report: "Run-time error at PLACE (STREAM)" and
// "Error: REASON"; gives the reason, or nothing when malformed.
std::optional<std::string> report_reason(std::string_view e) {
    const std::size_t end = e.find('\n');
    if (!e.starts_with("Run-time error at ") || end == std::string_view::npos) return std::nullopt;
    const std::string_view first = e.substr(0, end), second = e.substr(end + 1);
    if (!first.ends_with(")") || first.find(" (") == std::string_view::npos) return std::nullopt;
    // "Error: " is 7 characters and the line end is 1, so 9 is the shortest line with a reason in
    // it. "Error: \n" has 8 and is refused.
    if (!second.starts_with("Error: ") || !second.ends_with("\n") || second.size() < 9) return std::nullopt;
    // Skips the 7 characters of "Error: " and leaves off the final line end, which together make
    // the 8 that are subtracted.
    const std::string_view reason = second.substr(7, second.size() - 8);
    // A line end inside the reason means there was more output than the two lines of a report.
    if (reason.find('\n') != std::string_view::npos) return std::nullopt;
    return std::string(reason);
}

// A reason of the free-form or whole-line read.
bool is_read_reason(const std::string& reason) {
    // The item number varies, so the first run of digits is replaced by %d before the comparison:
    // "Bad integer for item 3 in list input" becomes "Bad integer for item %d in list input".
    const std::size_t digits = reason.find_first_of("0123456789");
    if (digits == std::string::npos) return reason == "End of file";
    // When the digits are the last thing in the reason, as in "Integer overflow while reading item
    // 2", the search for a non-digit finds nothing. The min turns that into the size, for which
    // substr gives an empty rest instead of throwing.
    const std::string shape = reason.substr(0, digits) + "%d" +
                              reason.substr(std::min(reason.find_first_not_of("0123456789", digits), reason.size()));
    for (const char* known : {"Bad real number in item %d of list input", "Bad integer for item %d in list input",
                              "Bad repeat count in item %d of list input", "Zero repeat count in item %d of list input",
                              "Repeat count overflow in item %d of list input", "Integer overflow while reading item %d"})
        if (shape == known) return true;
    return false;
}

// What was in the folder before the run, to compare with after it.
struct Before {
    bool log = false;                  // a velmora.log was planted
    std::string log_bytes;             // ... holding these bytes
    // Left empty, it tells check_run that a run stopped before the sheet must not leave any
    // velmora.out behind.
    std::optional<std::string> sheet;  // a regular velmora.out with these bytes
};

// What check_run found out, filled in only as far as the run got. A field at its default means
// that the stage was not reached or had nothing to show.
struct Outcome {
    bool dialogue_done = false;
    bool complete = false;      // the result sheet was written
    std::string message;        // the console-only message before a stop, if any
    std::string reason;         // the reason of a run-time error report
};

// Checks every property that holds whatever the input; `what` names the case.
Outcome check_run(const fs::path& dir, const RunResult& r, const Before& before, const std::string& what,
                  double seconds) {
    // The checks follow how far the run came: an existing log, an unfinished dialogue, a complete
    // sheet, and last a stop or failure after the dialogue. Each of the first three returns early,
    // because the later checks assume a further stage. The checks are EXPECT ones, since the
    // ASSERT macros cannot be used in a function that returns a value.
    Outcome o;
    SCOPED_TRACE(what);
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_TRUE(r.status == 0 || r.status == 2) << "status " << r.status << "\n" << r.err;
    EXPECT_LT(seconds, 10.0) << "a run takes seconds, not more";
    // The status and the error stream must agree: 0 goes with a stop line, anything else with a
    // run-time error report. The reason stays empty when the report is malformed.
    if (r.status == 0) {
        EXPECT_TRUE(is_stop(r.err)) << r.err;
    } else if (const auto reason = report_reason(r.err)) {
        o.reason = *reason;
    } else {
        ADD_FAILURE() << "malformed run-time error report: " << r.err;
    }

    // With a log already in the folder the program has to stop before its first question, so the
    // outputs are compared as a whole and there is no dialogue to look at.
    if (before.log) {
        EXPECT_EQ(r.out, log_exists);
        EXPECT_EQ(r.err, "STOP  \n");
        EXPECT_TRUE(same_bytes(read_file(dir / "velmora.log"), before.log_bytes)) << "an existing run log was changed";
        if (before.sheet) {
            EXPECT_TRUE(same_bytes(read_file(dir / "velmora.out"), *before.sheet));
        }
        return o;
    }

    EXPECT_TRUE(fs::is_regular_file(dir / "velmora.log"));
    const std::string log = read_file(dir / "velmora.log");
    // Takes the last occurrence, so that only what was written after the final prompt is compared
    // with the log.
    const std::size_t after_dialogue = r.out.rfind(last_prompt);
    // The last prompt on the console does not prove that it was answered. If reading question 6
    // fails, the prompt is there as well, and only the error report at a question tells the two
    // apart.
    o.dialogue_done = after_dialogue != std::string::npos &&
                      !(r.status == 2 && r.err.starts_with("Run-time error at question"));
    if (!o.dialogue_done) {
        EXPECT_EQ(log, "") << "the banner goes to the log only after the dialogue";
        EXPECT_TRUE(r.status == 2) << "only an unreadable answer ends the dialogue";
        EXPECT_TRUE(is_read_reason(o.reason)) << o.reason;
        if (before.sheet) {
            EXPECT_TRUE(same_bytes(read_file(dir / "velmora.out"), *before.sheet)) << "older sheet changed";
        } else {
            // symlink_status looks at the entry itself, so even a link that points nowhere counts
            // as a velmora.out left behind.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "velmora.out")));
        }
        return o;
    }

    // The console after the dialogue, adaptations left out, against the log
    // after its banner.
    EXPECT_TRUE(log.starts_with(banner)) << "the log must begin with the banner";
    std::string tail;
    std::vector<std::string> console = records(std::string_view(r.out).substr(after_dialogue + last_prompt.size()), &tail);
    EXPECT_EQ(tail, "") << "the console ends in the middle of a record";
    // These records are missing from the log and can stand anywhere between the others, so they
    // must go before the two lists are compared position by position.
    std::erase_if(console, [](const std::string& s) { return contains(adaptations, s); });
    std::string log_tail;
    // The banner is cut off only when it is really there. For a log shorter than the banner substr
    // would throw, and this way the records are still compared and shown.
    const std::vector<std::string> logged =
        records(log.starts_with(banner) ? std::string_view(log).substr(banner.size()) : std::string_view(log), &log_tail);
    EXPECT_EQ(log_tail, "") << "the log ends in the middle of a record";

    // The size test has to come first: equal reads as many records from the log as the console
    // has, and would run past the end of a shorter log.
    const bool prefix = logged.size() >= console.size() && std::equal(console.begin(), console.end(), logged.begin());
    // The box of the sheet goes to the log but not to the console, so a finished run has a log
    // that repeats the console and then goes on. The search radius stop ends in "rp >>> " and so
    // does not match "STOP  \n".
    o.complete = r.status == 0 && r.err.ends_with("STOP  \n") && prefix && logged.size() > console.size();
    if (o.complete) {
        // The box copied into the log is exactly the sheet after its 11 empty lines.
        const std::vector<std::string> box(logged.begin() + static_cast<std::ptrdiff_t>(console.size()), logged.end());
        std::string sheet_tail;
        const std::vector<std::string> sheet = records(read_file(dir / "velmora.out"), &sheet_tail);
        EXPECT_EQ(sheet_tail, "");
        // 11 empty lines and a box of 37 make 48. The return is needed because the iterators below
        // step 11 records in, past the end of a shorter sheet.
        if (sheet.size() != 48u) {
            ADD_FAILURE() << "the sheet is not 48 lines:\n" << shown(sheet);
            return o;
        }
        EXPECT_EQ(std::vector<std::string>(sheet.begin(), sheet.begin() + 11), std::vector<std::string>(11));
        EXPECT_EQ(std::vector<std::string>(sheet.begin() + 11, sheet.end()), box) << "log and sheet differ";
        // Box line k is sheet line k + 12, counted from 1. The second box line is empty and the
        // others are 70 characters wide, the same as the 9 blanks and 61 underscores of the
        // border.
        for (std::size_t k = 0; k < box.size(); ++k)
            EXPECT_EQ(box[k].size(), k == 1 ? 0u : 70u) << "sheet line " << k + 12 << ": [" << box[k] << "]";
        EXPECT_EQ(box.front(), std::string(9, ' ') + std::string(61, '_'));
        EXPECT_EQ(box.back(), box.front());
        return o;
    }

    // Stopped before the sheet, or failed at it: the log holds what the
    // console showed, but for one console-only message (after an empty
    // record) just before a stop.
    std::vector<std::string> extra(console.begin() + static_cast<std::ptrdiff_t>(std::min(logged.size(), console.size())),
                                   console.end());
    // Now the log must be the start of the console, the reverse of the test for a complete run.
    // Again the sizes are compared first, so that equal does not read beyond the console records.
    EXPECT_TRUE(logged.size() <= console.size() && std::equal(logged.begin(), logged.end(), console.begin()))
        << "log:\n" << shown(logged) << "console:\n" << shown(console);
    if (!extra.empty()) {
        EXPECT_EQ(r.status, 0) << "only a stop writes a console-only message";
        o.message = extra.back();
        EXPECT_TRUE(contains(stop_messages, o.message)) << "unknown message [" << o.message << "]";
        // The empty record before the message may be in the log or not. If the log has it, only
        // the message is left over; if not, the pair of empty record and message is.
        EXPECT_TRUE(extra.size() == 1 || (extra.size() == 2 && extra[0].empty())) << shown(extra);
    }
    // A run with status 2 that got this far may have failed while opening or writing the sheet, so
    // the state of velmora.out is left to the tests that cause such faults.
    if (r.status == 0) {
        if (before.sheet) {
            EXPECT_TRUE(same_bytes(read_file(dir / "velmora.out"), *before.sheet)) << "older sheet changed";
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "velmora.out")));
        }
    }
    return o;
}

// How a run ended, for a tally that shows the random inputs reach every way.
std::string kind(const Outcome& o, const RunResult& r) {
    // The order matters: a complete run also has an empty message, and would end up under "stop
    // without message" if that were tested first.
    if (o.complete) return "complete";
    // Failed reads are counted together whatever the question or item, while other reports are
    // counted by their reason.
    if (!o.reason.empty()) return r.err.starts_with("Run-time error at question") ? "unreadable answer" : o.reason;
    if (r.err.ends_with("rp >>> \n")) return "search radius";
    // The message is used unchanged, blanks at both ends included, so the tests must look it up in
    // the tally in exactly that form.
    return o.message.empty() ? "stop without message" : o.message;
}

// Shared by the tests in this process and not reset between them, so a later tally can show a time
// that belongs to an earlier test.
double slowest = 0;  // seconds of the slowest run so far

void print_tally(const std::map<std::string, int>& tally) {
    for (const auto& [k, n] : tally) std::printf("  %4d x %s\n", n, k.c_str());
    std::printf("  slowest run so far: %.2f s\n", slowest);
}

struct Timed {
    RunResult r;
    double seconds;
};

Timed timed_run(const fs::path& dir, const std::string& input) {
    // The steady clock is not moved by changes of the system time, so a clock adjustment during a
    // run cannot break the time limit in check_run.
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_velmora(dir, input, 30);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    slowest = std::max(slowest, s);
    return {std::move(r), s};
}

// ------------------------------------------------------------ inputs

const std::string example_answers = "121000 487000\n1.25\n0.05\n25\nwaterschap, peilmerk 24\nafdeling landmeten\n";

std::string example_stations() { return read_file(source_path("tests/data/example-sheet/velmora3.in")); }
std::string large_stations() { return read_file(source_path("examples/velmora3.in")); }

// Values just beyond what a type holds (1e400 for a double, 2147483648 for a 32-bit integer),
// special values, numbers cut short, separators, and repeat counts such as 0*1, whose possible
// reasons are listed in is_read_reason.
const char* const hostile_numbers[] = {
    "1e400", "-1e400", "1e-400", "NaN", "-nan", "Inf", "-Infinity", "0", "-0", "1d308", "4e-324", "1.5+3",
    "99999999999999999999", ".", "-", "e5", "1*", "2*7", "0*1", "x*2", "abc", "1,5", "/", ",", ",,", "+",
    "1e99999999999x", "1.2.3", "0x10", "1e", "2147483648", "-2147483649", "\t12", ";", "3*", "1e-99999999999",
};

// LF is listed twice, so half of the lines end in it and a quarter each in CR LF and a lone CR.
std::string line_end(Rng& g) {
    const char* const ends[] = {"\n", "\n", "\r\n", "\r"};
    return g.pick(ends);
}

std::string number(Rng& g) {
    switch (g.below(6)) {
        case 0:
        case 1: return g.pick(hostile_numbers);
        case 2: return std::to_string(g.uniform(-1e6, 1e6));
        // One digit repeated up to 3000 times, far more than any integer or double can hold digit
        // for digit.
        case 3: return std::string(1 + g.below(3000), static_cast<char>('0' + g.below(10)));
        case 4: return g.bytes(1 + g.below(12), false);
        // The cast to a signed type comes before the subtraction, which would wrap around in
        // unsigned arithmetic. A remainder of 0 gives -1000 and 1999 gives 999.
        default: return std::to_string(static_cast<std::int64_t>(g.next() % 2000) - 1000);
    }
}

std::string first_answer(Rng& g) {
    switch (g.below(6)) {
        case 0: return std::to_string(g.uniform(13000, 278000)) + " " + std::to_string(g.uniform(306000, 620000));
        case 1: return std::to_string(g.uniform(50.5, 53.5)) + "," + std::to_string(g.uniform(3.3, 7.2));
        case 2: return std::to_string(g.uniform(118000, 124000)) + " " + std::to_string(g.uniform(484000, 490000));
        // The two values stand on separate lines with an empty one between them. The next case
        // gives a single item, so question 1 may take what was meant for a later question.
        case 3: return number(g) + "\n\n" + number(g);
        case 4: return number(g);
        default: return number(g) + " " + number(g) + " " + number(g);
    }
}

std::string points_answer(Rng& g) {
    const char* const counts[] = {"1", "5", "25", "50", "51", "1000", "0", "-3", "25.0", "2147483648", "1*", ","};
    return g.one_in(3) ? number(g) : g.pick(counts);
}

std::string text_answer(Rng& g) {
    switch (g.below(5)) {
        case 0: return "";
        // Up to 200000 characters, where the prompt of question 6 allows 37.
        case 1: return std::string(1 + g.below(200000), 'k');
        case 2: return g.bytes(g.below(100), false);
        default: return "klant " + std::to_string(g.below(1000)) + ", peilmerk/;*";
    }
}

// Six answers (more for refused point counts), each line ended at random,
// sometimes cut off at a random byte.
std::string random_answers(Rng& g) {
    std::string s = first_answer(g) + line_end(g) + number(g) + line_end(g) + number(g) + line_end(g);
    for (int k = 0; k < 4; ++k) s += points_answer(g) + line_end(g);
    // Half of the inputs are replaced by ones with plain numbers after the first answer. Otherwise
    // few runs would get through the dialogue and into the calculation.
    if (g.one_in(2)) s = first_answer(g) + "\n1.5\n0.05\n25\n";
    s += text_answer(g) + line_end(g) + text_answer(g) + line_end(g);
    // With size() + 1 as the bound the cut can fall anywhere from an empty input to the untouched
    // one.
    if (g.one_in(4)) s.resize(g.below(s.size() + 1));
    return s;
}

// I5 I5 I5 A7 read by the column rules: false when a field is unreadable.
bool readable(std::string_view line) {
    // Three fields of 5 and one of 7 make 22 columns; what stands beyond them has no effect. The
    // last field is text, so only the three numbers are checked.
    line = line.substr(0, 22);
    std::size_t pos = 0;
    for (int f = 0; f < 3; ++f) {
        // On a short line pos can lie past the end, where substr would throw. Clamped to the end,
        // the field is simply empty.
        const std::size_t begin = std::min(pos, line.size());
        std::string_view field = line.substr(begin, std::min<std::size_t>(5, line.size() - begin));
        std::size_t width = 5;
        // A comma ends a field early and the next one starts right behind it. In "12,345  6789"
        // the fields are "12", "345  " and "6789", not the columns 1 to 5, 6 to 10 and 11 to 15.
        if (const std::size_t comma = field.find(','); comma != std::string_view::npos) {
            field = field.substr(0, comma);
            width = comma;
            pos = begin + comma + 1;
        } else {
            pos = begin + 5;
        }
        std::size_t i = field.find_first_not_of(' ');
        // A blank or missing field is readable, and so an empty line is too.
        if (i == std::string_view::npos) continue;
        if (field[i] == '+' || field[i] == '-') {
            // A sign in the last column of its field has no room for a digit: "    -" and "-," are
            // unreadable. A line that holds just "-" passes, because the columns after the sign
            // count as blanks.
            if (i + 1 == width) return false;
            ++i;
        }
        for (; i < field.size(); ++i)
            if (field[i] != ' ' && (field[i] < '0' || field[i] > '9')) return false;
    }
    return true;
}

// Unlike records(), this accepts LF, CR LF and a lone CR as line ends, since the station files are
// written with each of them. A line end at the very end adds no empty line: "a\r\n\nb" gives "a",
// "" and "b", and "a\n" just "a".
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find_first_of("\r\n", i);
        if (j == std::string::npos) j = s.size();
        lines.push_back(s.substr(i, j - i));
        if (j == s.size()) break;
        i = j + ((s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// The example stations with a few lines damaged, cut, doubled, moved or
// dropped, and line ends changed.
std::string mutated_stations(Rng& g) {
    std::vector<std::string> lines = lines_of(example_stations());
    // An array of characters and not a string literal, so that the zero byte is one of the choices
    // and no terminator is added.
    const char replacements[] = {'0', '5', '9', ' ', ' ', '+', '-', ',', 'A', 'x', '\t', '\0', '\x80', '.', '*'};
    for (std::size_t n = 1 + g.below(4); n > 0; --n) {
        // The reference does not survive an insert, erase or push_back on the list, so a case that
        // changes the list must not use l afterwards.
        std::string& l = lines[g.below(lines.size())];
        switch (g.below(9)) {
            case 0:
            case 1:
            case 2: {
                // Columns 22 and 23 lie beyond what readable() looks at, so some of the changes
                // have no effect on the outcome.
                const std::size_t col = g.below(24);
                if (col < l.size()) l[col] = g.pick(replacements);
                break;
            }
            case 3: l.resize(g.below(l.size() + 1)); break;
            case 4: l += g.bytes(g.below(40), false); break;
            case 5: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(g.below(lines.size())), ""); break;
            case 6: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(g.below(lines.size()))); break;
            case 7: lines.push_back(lines[g.below(lines.size())]); break;
            default: std::swap(l, lines[g.below(lines.size())]); break;
        }
    }
    // At least one line goes, and possibly all of them, because the new size is below the old one.
    if (g.one_in(5)) lines.resize(g.below(lines.size()));  // too few stations
    // A line of 100000 digits is still readable by the column rules, since only its first 22
    // characters count.
    if (g.one_in(8)) lines.push_back(std::string(100000, '1'));
    const std::string end = line_end(g);
    std::string s;
    for (const auto& l : lines) s += l + end;
    // After CR LF this removes just the LF. The CR left over still ends the line in lines_of, so
    // the expected outcome does not change.
    if (g.one_in(3) && !s.empty()) s.pop_back();  // no line end after the last line
    return s;
}

std::string random_stations(Rng& g) {
    if (g.one_in(2)) return g.bytes(g.below(4000), true);
    std::string s;  // lines of digits, blanks and signs: mostly readable
    const char chars[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ' ', '-'};
    for (std::size_t n = g.below(300); n > 0; --n) {
        for (std::size_t k = g.below(30); k > 0; --k) s += g.pick(chars);
        s += "\n";
    }
    return s;
}

// Half of the runs get an older sheet. Its random bytes, CR and LF among them, make a rewritten or
// shortened file show up in same_bytes, which a fixed text might not.
Before plant_sheet(Rng& g, const fs::path& dir) {
    Before b;
    if (g.one_in(2)) {
        b.sheet = "older sheet\r\n" + g.bytes(g.below(5000), true);
        write_file(dir / "velmora.out", *b.sheet);
    }
    return b;
}

// ------------------------------------------------------------ the runs

TEST(Stress, RandomAndHostileAnswers) {
    Rng g(20241117);
    const std::string stations[] = {example_stations(), large_stations()};
    std::map<std::string, int> tally;
    for (int run = 0; run < 120; ++run) {
        TempDir dir;
        const std::string answers = random_answers(g);
        write_file(dir / "velmora3.in", stations[g.one_in(4) ? 1 : 0]);
        const Before before = plant_sheet(g, dir.path());
        const Timed t = timed_run(dir.path(), answers);
        // Only the first 200 bytes name the case, as a text answer alone can be 200000 long.
        const Outcome o = check_run(dir.path(), t.r, before,
                                    "answers run " + std::to_string(run) + ": " + answers.substr(0, 200), t.seconds);
        ++tally[kind(o, t.r)];
    }
    print_tally(tally);
    // Guards against a test that passes without testing much: a change to the inputs or the seed
    // that no longer reaches one of these endings fails here. A missing key is created with 0, so
    // it fails as well.
    for (const char* k : {"complete", "unreadable answer", "search radius"}) EXPECT_GT(tally[k], 0) << k;
}

TEST(Stress, EndOfInputAtEveryQuestion) {
    // Cut the example answers after every line, and in the middle of each.
    const char* const places[] = {"question 1 (rd-x, rd-y)",
                                  "question 2 (nap-h)",
                                  "question 3 (standaardafwijking hoogte)",
                                  "question 4 (aantal te gebruiken punten)",
                                  "question 5 (berekening is voor)",
                                  "question 6 (berekening gedaan door)"};
    // Seven entries for six answers: the start of the input and the place after each line end. The
    // last one lets the loop use line_starts[q + 1] for question 6 too.
    std::vector<std::size_t> line_starts = {0};
    for (std::size_t i = 0; i < example_answers.size(); ++i)
        if (example_answers[i] == '\n') line_starts.push_back(i + 1);
    for (std::size_t q = 0; q < 6; ++q) {
        // Half of the first answer leaves question 1 waiting for its second value.
        for (const std::size_t cut : {line_starts[q], (line_starts[q] + line_starts[q + 1]) / 2}) {
            // That leaves seven runs, two for question 1 and one for each other question. The
            // first line is 14 bytes long, so its half is 7 bytes, "121000 ", which holds only one
            // of the two values.
            if (q > 0 && cut != line_starts[q]) continue;  // half of a later answer is still an answer
            TempDir dir;
            write_file(dir / "velmora3.in", example_stations());
            Rng g(cut);
            const Before before = plant_sheet(g, dir.path());
            const std::string input = example_answers.substr(0, cut);
            const Timed t = timed_run(dir.path(), input);
            check_run(dir.path(), t.r, before, "cut at byte " + std::to_string(cut), t.seconds);
            EXPECT_EQ(t.r.status, 2) << cut;
            EXPECT_EQ(t.r.err, std::string("Run-time error at ") + places[q] + " (standard input)\nError: End of file\n")
                << cut;
        }
    }
}

TEST(Stress, DamagedStationFiles) {
    Rng g(52123451);
    std::map<std::string, int> tally;
    for (int run = 0; run < 100; ++run) {
        TempDir dir;
        // The first 80 files are damaged copies of the example, the last 20 are random from start
        // to end.
        const std::string file = run < 80 ? mutated_stations(g) : random_stations(g);
        write_file(dir / "velmora3.in", file);
        const Before before = plant_sheet(g, dir.path());
        const Timed t = timed_run(dir.path(), example_answers);
        const std::string what = "stations run " + std::to_string(run);
        const Outcome o = check_run(dir.path(), t.r, before, what, t.seconds);
        ++tally[kind(o, t.r)];
        // Fewer than 800 lines: the first pass reads them all, so one
        // unreadable line stops the run, and only that does.
        const std::vector<std::string> lines = lines_of(file);
        if (lines.size() >= 800) continue;
        const bool bad = !std::all_of(lines.begin(), lines.end(), readable);
        // Compared in both directions: a bad line must give this message, and the message must not
        // appear without a bad line. readable() is thus a second statement of the program's
        // reading rules, and the two have to change together.
        EXPECT_EQ(o.message == "  fout bij lezen van file velmora3.in ", bad) << what << ": [" << o.message << "]";
        EXPECT_EQ(t.r.status, 0) << what << "\n" << t.r.err;
    }
    print_tally(tally);
    for (const char* k : {"complete", "  fout bij lezen van file velmora3.in ", "  te weinig punten in file velmora3.in "})
        EXPECT_GT(tally[k], 0) << k;
}

TEST(Stress, ExistingRunLogIsNeverTouched) {
    Rng g(7);
    // The empty log matters as well: what counts is that the file exists, not that it holds
    // anything.
    const std::string logs[] = {"", "older log\r\n", g.bytes(3000, true)};
    for (const std::string& old : logs) {
        TempDir dir;
        write_file(dir / "velmora3.in", example_stations());
        write_file(dir / "velmora.log", old);
        Before before = plant_sheet(g, dir.path());
        before.log = true;
        before.log_bytes = old;
        const Timed t = timed_run(dir.path(), example_answers);
        check_run(dir.path(), t.r, before, "log of " + std::to_string(old.size()) + " bytes", t.seconds);
    }
}

// Faults of the folder round the run. Root may write where permissions say
// no, so those cases accept either outcome that the permission allows.
TEST(Stress, FileSystemFaults) {
    const bool root = ::geteuid() == 0;
    // Longer than a new sheet, so if root overwrites it without cutting it off, the remaining
    // bytes show up as a tail in check_run.
    const std::string older = "older sheet, longer than any new one\r\n" + std::string(6000, 'o');
    struct Case {
        const char* name;
        // A plain function pointer, which only lambdas without captures convert to; the older
        // sheet is therefore handed over as an argument.
        void (*setup)(const fs::path&, const std::string& older);
        int status;
        const char* message;  // console-only message before the stop, or ""
        const char* reason;   // reason of the run-time error report, or ""
    };
    const Case cases[] = {
        {"sheet is a directory", [](const fs::path& d, const std::string&) { fs::create_directory(d / "velmora.out"); },
         2, "", "'velmora.out' is a directory"},
        {"sheet is a link to /dev/full",
         [](const fs::path& d, const std::string&) { fs::create_symlink("/dev/full", d / "velmora.out"); }, 2, "",
         "No space left on device"},
        {"sheet is a pipe", [](const fs::path& d, const std::string&) { ::mkfifo((d / "velmora.out").c_str(), 0644); },
         2, "", "'velmora.out' is not a regular file"},
        {"sheet is read-only",
         [](const fs::path& d, const std::string& old) {
             write_file(d / "velmora.out", old);
             // The permissions are taken away after the writing, which would otherwise fail for a
             // user other than root.
             fs::permissions(d / "velmora.out", fs::perms::owner_read | fs::perms::group_read);
         },
         root ? 0 : 2, "", root ? "" : "Cannot write to file opened for READ"},
        {"no station file", [](const fs::path&, const std::string&) {}, 0, "  fout bij openen file velmora3.in ", ""},
        {"station file is a directory",
         [](const fs::path& d, const std::string&) {
             fs::remove(d / "velmora3.in");
             fs::create_directory(d / "velmora3.in");
         },
         0, "  fout bij openen file velmora3.in ", ""},
        {"station file is a pipe",
         [](const fs::path& d, const std::string&) {
             // The planted station file has to go first, as mkfifo fails on a name already in use.
             // Opening a pipe for reading normally waits for a writer, and there is none here, so
             // the program must refuse it without waiting.
             fs::remove(d / "velmora3.in");
             ::mkfifo((d / "velmora3.in").c_str(), 0644);
         },
         0, "  fout bij openen file velmora3.in ", ""},
        {"station file is a link to /dev/zero",
         [](const fs::path& d, const std::string&) {
             // /dev/zero delivers bytes without end and not one line end, so a program that
             // started to read it would never finish its first line.
             fs::remove(d / "velmora3.in");
             fs::create_symlink("/dev/zero", d / "velmora3.in");
         },
         0, "  fout bij openen file velmora3.in ", ""},
        {"station file unreadable",
         [](const fs::path& d, const std::string&) { fs::permissions(d / "velmora3.in", fs::perms::none); }, 0,
         root ? "" : "  fout bij openen file velmora3.in ", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (std::string(c.name) != "no station file") write_file(dir / "velmora3.in", example_stations());
        else write_file(dir / "elsewhere.in", example_stations());
        c.setup(dir.path(), older);
        Before before;
        // Only this case has a regular older sheet with bytes to compare. The cases with another
        // kind of velmora.out end in status 2, for which check_run does not look at the sheet.
        if (std::string(c.name) == "sheet is read-only") before.sheet = older;
        const Timed t = timed_run(dir.path(), example_answers);
        const Outcome o = check_run(dir.path(), t.r, before, c.name, t.seconds);
        EXPECT_EQ(t.r.status, c.status) << c.name << "\n" << t.r.err;
        EXPECT_EQ(o.message, c.message) << c.name;
        EXPECT_EQ(o.reason, c.reason) << c.name;
        // The status 2 cases all fail at the sheet, after the calculation, so the report must name
        // that file and the log must already hold the results.
        if (c.status == 2) {
            EXPECT_TRUE(t.r.err.starts_with("Run-time error at ")) << t.r.err;
            EXPECT_NE(t.r.err.find("(file 'velmora.out')"), std::string::npos) << t.r.err;
            // Everything up to the summary block is in the log.
            EXPECT_NE(read_file(dir / "velmora.log").find("  gebruikte punten met gewicht : "), std::string::npos)
                << c.name;
        }
        const std::string name = c.name;
        // Needed here because check_run compares the older sheet after the dialogue only when the
        // status is 0, and this run ends in 2.
        if (name == "sheet is read-only" && !root) {
            EXPECT_TRUE(same_bytes(read_file(dir / "velmora.out"), older)) << "a sheet that may not be written is left as it was";
        }
        // The link itself must survive, which shows that the program did not replace it with a
        // file of its own.
        if (name == "sheet is a link to /dev/full") {
            EXPECT_EQ(fs::read_symlink(dir / "velmora.out"), "/dev/full");
        }
        if (name == "sheet is a directory") {
            EXPECT_TRUE(fs::is_directory(dir / "velmora.out"));
        }
    }
}

TEST(Stress, RunLogThatCannotBeCreated) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        void (*setup)(const fs::path&);
        // Whether the program must treat the log as already there. Without root this holds for all
        // three cases, though only in the first two is there an entry of that name.
        bool refused;
    } cases[] = {
        {"log is a dangling link", [](const fs::path& d) { fs::create_symlink(d / "target.log", d / "velmora.log"); },
         true},
        {"log is a directory", [](const fs::path& d) { fs::create_directory(d / "velmora.log"); }, true},
        {"folder is read-only",
         [](const fs::path& d) {
             // Creating a file needs write permission on the folder, so the log cannot be made,
             // while the station file written earlier can still be read. Root is not held back by
             // this, hence the other expectation.
             fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
         },
         !root},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "velmora3.in", example_stations());
        c.setup(dir.path());
        const Timed t = timed_run(dir.path(), example_answers);
        // check_run is not used here, because it expects either a planted log with known bytes or
        // a regular new one, and these cases have neither when the log is refused.
        EXPECT_EQ(t.r.signal, 0) << c.name;
        if (c.refused) {
            EXPECT_EQ(t.r.out, log_exists) << c.name;
            EXPECT_EQ(t.r.err, "STOP  \n") << c.name;
            EXPECT_EQ(t.r.status, 0) << c.name;
        } else {
            EXPECT_TRUE(t.r.out.starts_with("\r\n" + banner)) << c.name;
        }
        // Creating the log through the dangling link would make this target appear, outside the
        // name the program was meant to write.
        EXPECT_FALSE(fs::exists(dir / "target.log")) << c.name << ": a link was followed";
        // Gives the folder its write permission back, without which a user other than root cannot
        // delete the files in it.
        fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    }
}

}  // namespace
