// The text layer on its own: field rendering, record layout, the readers.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "text/text.hpp"

using namespace text;

namespace {

// The reason of a failed read, or empty.
std::string reason_of(const outcome::Failure& f) { return f ? f->text : std::string(); }

constexpr double inf = std::numeric_limits<double>::infinity();

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Each row carries its own label in source, which is printed when the row fails; w is the field
// width in columns and d the number of digits after the point.
struct FixedCase {
    const char* source;
    double value;
    int w, d;
    std::string expected;
};

// Digits are rounded first and only then fitted to the width. In four columns, -0.5 with two
// decimals would be "-0.50", one too many, so the zero before the point goes and "-.50" fits.
// -0.999 becomes "-1.00", whose 1 can't be dropped, so the field fills with stars. Exact ties go
// to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. A negative value keeps its sign even
// when it rounds to zero.
TEST(Fixed, RendersTheExampleTable) {
    const FixedCase cases[] = {
        {"table: full field", 981280.0129856991, 10, 3, "981280.013"},
        {"table: negative", -0.38575, 10, 3, blanks(4) + "-0.386"},
        {"table: negative zero", -0.0, 10, 3, blanks(4) + "-0.000"},
        {"table: negative rounding to zero", -0.0004, 10, 3, blanks(4) + "-0.000"},
        {"table: zero", 0.0, 10, 3, blanks(5) + "0.000"},
        {"table: minus one", -1, 10, 3, blanks(4) + "-1.000"},
        {"table: just fits", 999999.9994, 10, 3, "999999.999"},
        {"table: rounds up past the width", 999999.9995, 10, 3, std::string(10, '*')},
        {"table: latitude", 52.3698287318, 10, 5, blanks(2) + "52.36983"},
        {"table: m/s^2", 9.812762002356991, 10, 7, blanks(1) + "9.8127620"},
        {"table: small", 0.000012363851906, 10, 7, blanks(1) + "0.0000124"},
        {"table: F8.4", 123.45678, 8, 4, "123.4568"},
        {"table: 0.5 in F4.2", 0.5, 4, 2, "0.50"},
        {"table: no room for the zero", -0.5, 4, 2, "-.50"},
        {"table: -0.004 in F4.2", -0.004, 4, 2, "-.00"},
        {"table: 9.995 lies below the tie", 9.995, 4, 2, "9.99"},
        {"table: 10 overflows F4.2", 10, 4, 2, "****"},
        {"table: exact tie to even, down", 0.125, 5, 2, blanks(1) + "0.12"},
        {"table: exact tie to even, up", 0.375, 5, 2, blanks(1) + "0.38"},
        {"table: NaN", std::nan(""), 10, 3, blanks(7) + "NaN"},
        {"table: +Infinity", inf, 10, 3, blanks(2) + "Infinity"},
        {"table: -Infinity", -inf, 10, 3, blanks(1) + "-Infinity"},
        {"table: -Inf in F8.4", -inf, 8, 4, blanks(4) + "-Inf"},
        {"rule: +Inf below 8 columns", inf, 5, 2, blanks(2) + "Inf"},
        {"rule: -Inf below 4 columns", -inf, 3, 1, "***"},
        {"rule: weight -1.00 needs five columns", -0.999, 4, 2, "****"},
    };
    // EXPECT rather than ASSERT, so a failing row doesn't hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(render_fixed(c.value, c.w, c.d), c.expected) << c.source;
}

// Lets a test write pieces and values as braced lists. The spans point into the caller's temporary
// lists, which live until the end of the calling expression, so they hold for the duration of
// render.
std::string one(std::initializer_list<Piece> pieces, std::initializer_list<Value> values = {},
                Ending ending = Ending::line) {
    return render(std::span<const Piece>(pieces.begin(), pieces.size()),
                  std::span<const Value>(values.begin(), values.size()), ending);
}

TEST(Record, IntegerFields) {
    // Numbers are right-justified: one digit in ten columns leaves nine blanks in front.
    EXPECT_EQ(one({I(10)}, {0}), blanks(9) + "0\r\n");
    EXPECT_EQ(one({I(4)}, {-123}), "-123\r\n");
    EXPECT_EQ(one({I(4)}, {12345}), "****\r\n");
    // The sign takes a column of its own, so -1234 needs five and overflows four, while -123 just
    // fits.
    EXPECT_EQ(one({I(4)}, {-1234}), "****\r\n");
    // 23 characters: the refusal of D4.
    EXPECT_EQ(one({lit("  maximaal "), I(4), lit(" punten ")}, {50}), "  maximaal   50 punten \r\n");
}

// Blanks from X are held back until something is written after them. That is why the same X(10)
// shows up before "||" but vanishes at the end of a record.
TEST(Record, PendingBlanksAndRecordEnds) {
    EXPECT_EQ(one({lit("a"), X(10), lit("||")}), "a" + blanks(10) + "||\r\n");
    EXPECT_EQ(one({lit("a"), X(10)}), "a\r\n") << "trailing nX writes nothing";
    EXPECT_EQ(one({}), "\r\n") << "an empty record is one line end";
    EXPECT_EQ(one({lit("a"), X(3), rec_end, lit("b")}), "a\r\nb\r\n") << "a record end drops pending blanks";
    // Two record ends in a row leave an empty record between "x" and "p", and Ending::open leaves
    // out the line end after the last one.
    EXPECT_EQ(one({lit("x"), rec_end, rec_end, lit("p")}, {}, Ending::open), "x\r\n\r\np");
    // Text shorter than its field is moved to the right edge, longer text keeps its first
    // characters, and A without a width takes the text at its own length, trailing blanks
    // included.
    EXPECT_EQ(one({A(5)}, {std::string_view("ab")}), "   ab\r\n");
    EXPECT_EQ(one({A(2)}, {std::string_view("abcd")}), "ab\r\n");
    EXPECT_EQ(one({A()}, {std::string_view("ab  ")}), "ab  \r\n");
}

TEST(Record, FieldWithoutValueStopsTheWrite) {
    // The write stops at the first field that finds no value: "v=" is already out, " end" is not
    // reached, and the record still gets its line end.
    EXPECT_EQ(one({lit("v="), I(3), lit(" end")}), "v=\r\n");
    // Two values run the list twice, each pass on its own record. The four blanks are two from
    // X(2) and two from padding 7 to three columns. No third "a" appears, because the list
    // restarts only while values are left.
    EXPECT_EQ(one({lit("a"), X(2), I(3), lit("b")}, {7, 8}), "a    7b\r\na    8b\r\n")
        << "without a group the list restarts at its first piece";
}

// The weights list: five pairs a line, the group restarting on a new record.
TEST(Record, RepeatedGroup) {
    // A named list rather than a temporary, because the lambda below makes a span over it on every
    // call.
    const std::initializer_list<Piece> pieces = {group(5), X(2), A(8), X(1), F(4, 2), group_end};
    auto weights = [&](int pairs) {
        std::vector<Value> values;
        for (int i = 0; i < pairs; ++i) {
            values.emplace_back(std::string_view("0CODE000"));
            values.emplace_back(0.25);
        }
        return render(std::span<const Piece>(pieces.begin(), pieces.size()), values);
    };
    // One pair is 2 + 8 + 1 + 4 = 15 columns, so five make 75, and the CR LF brings the size
    // checked below to 77.
    const std::string pair = "  0CODE000 0.25";
    std::string five;
    for (int i = 0; i < 5; ++i) five += pair;
    // With no pairs the first A field finds no value, and the two blanks pending before it are
    // dropped, which leaves a bare line end.
    EXPECT_EQ(weights(0), "\r\n");
    EXPECT_EQ(weights(5), five + "\r\n");
    EXPECT_EQ(weights(6), five + "\r\n" + pair + "\r\n");
    // Ten pairs fill two records exactly; the used-up values must not open a third, empty record.
    EXPECT_EQ(weights(10), five + "\r\n" + five + "\r\n");
    EXPECT_EQ(weights(5).size(), 77u) << "a full line is 75 columns";
    // The heading and its record end stand before the group, so they are written once: value 3
    // starts a new record at X(1), without a second "s:".
    EXPECT_EQ(one({lit("s:"), rec_end, group(2), X(1), I(2), group_end}, {1, 2, 3}), "s:\r\n  1  2\r\n  3\r\n")
        << "only the last group restarts";
}

TEST(Record, InMemoryWrite) {
    // Left uninitialised on purpose of the check: comparing ten characters shows that the write
    // also blanks the five columns after "ab  7". The array has no terminator, hence the explicit
    // length.
    char t[10];
    render_into(t, {lit("ab"), I(3)}, {7});
    EXPECT_EQ(std::string(t, 10), "ab  7     ");
}

// ------------------------------------------------------------ free-form read

struct Two {
    // -7 stands for "not assigned". The inputs don't contain it, so finding it after a read shows
    // that the item was null or not reached.
    double a = -7, b = -7;
    std::string reason;
};

// Takes the Input by reference so that a test can call it repeatedly and see where the previous
// read left the position. The targets point into t, which starts afresh with both values at -7 on
// each call.
Two read_two(Input& in) {
    Two t;
    const Target targets[] = {&t.a, &t.b};
    t.reason = reason_of(read_list(in, targets));
    return t;
}

Two read_two(std::string_view bytes) {
    Input in(bytes);
    return read_two(in);
}

// A null item counts as read but leaves its target alone. In ",5" the first item is null and 5
// goes to b; "2*" stands for two nulls, while "2*8" gives 8 to both. A slash ends the read at
// once, so in "4/ 9" the 9 is not taken. Line ends and blank lines merely separate, and "1,5" is
// two numbers, not one and a half.
TEST(FreeForm, SeparatorsNullsSlashAndRepeats) {
    const struct {
        const char* input;
        double a, b;  // -7: the value before the read, kept
    } cases[] = {
        {"155000 463000\n", 155000, 463000},
        {"155000,463000\n", 155000, 463000},
        {"155000 , 463000\n", 155000, 463000},
        {"155000;463000\n", 155000, 463000},
        {"\t155000\n\n   \n463000\n", 155000, 463000},
        {"155000\r\n463000\r\n", 155000, 463000},
        {"155000\r463000\r", 155000, 463000},
        {"1,5\n", 1, 5},
        {"155000 463000 12\n", 155000, 463000},
        {"155000 463000", 155000, 463000},
        {",5\n", -7, 5},
        {"3,,\n", 3, -7},
        {",,\n", -7, -7},
        {"/\n", -7, -7},
        {"4/ 9\n", 4, -7},
        {"2*8\n", 8, 8},
        {"2*\n", -7, -7},
        {"1*,6\n", -7, 6},
        {"1*3 6\n", 3, 6},
    };
    for (const auto& c : cases) {
        const Two t = read_two(c.input);
        EXPECT_EQ(t.reason, "") << c.input;
        EXPECT_EQ(t.a, c.a) << c.input;
        EXPECT_EQ(t.b, c.b) << c.input;
    }
}

TEST(FreeForm, RestOfLineIsDiscarded) {
    Input in("1 2 3\n4 5\n");
    Two t = read_two(in);
    EXPECT_EQ(t.b, 2);
    t = read_two(in);
    EXPECT_EQ(t.a, 4) << "the 3 is lost, not kept for the next read";
    EXPECT_EQ(t.b, 5);
}

// The exponent may follow d, e or q in either case, or just a sign: "1.5+3" is 1.5 times 1000.
// Values beyond the range become infinity or zero without a failure. 2.4703282292062328e-324 lies
// just above half of the smallest denormal, so it rounds up to that denormal instead of down to
// zero.
TEST(FreeForm, RealForms) {
    const struct {
        const char* token;
        double expected;
    } cases[] = {
        {"1.5d2", 150},
        {"1.5D2", 150},
        {"1.5e+2", 150},
        {"2.5q-1", 0.25},
        {"1.5+3", 1500},
        {"1.5-1", 0.15},
        {"+25", 25},
        {".5", 0.5},
        {"5.", 5},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e99999999999999999999", inf},
        {"1e-400", 0.0},
        {"4e-324", 4.9406564584124654e-324},
        {"2.4703282292062328e-324", 4.9406564584124654e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"inf", inf},
        {"-Infinity", -inf},
    };
    for (const auto& c : cases) {
        // The extra 0 fills the second target; without it the read would go on looking for an item
        // and fail with "End of file".
        const Two t = read_two(std::string(c.token) + " 0\n");
        ASSERT_EQ(t.reason, "") << c.token;
        EXPECT_EQ(t.a, c.expected) << c.token;
        // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(t.a), std::signbit(c.expected)) << c.token;
    }
    // Kept out of the table because NaN is unequal to itself and EXPECT_EQ would fail.
    const Two t = read_two("NaN 0\n");
    EXPECT_TRUE(std::isnan(t.a));
}

// Messages about a bad item count from one, and running out of input gives no item number. In "1e
// 4" the blank ends the token, so the exponent has no digits and item 1 is bad; the 4 is not
// pulled in.
TEST(FreeForm, Failures) {
    const struct {
        const char* input;
        const char* reason;
    } cases[] = {
        {"abc\n", "Bad real number in item 1 of list input"},
        {"1 x\n", "Bad real number in item 2 of list input"},
        {"1.2.3 4\n", "Bad real number in item 1 of list input"},
        {"1e 4\n", "Bad real number in item 1 of list input"},
        {"- 4\n", "Bad real number in item 1 of list input"},
        {"0*5 1\n", "Zero repeat count in item 1 of list input"},
        {"x*5 1\n", "Bad repeat count in item 1 of list input"},
        {"1 99999999999*5\n", "Repeat count overflow in item 2 of list input"},
        {"", "End of file"},
        {"1\n\n", "End of file"},
        {"\n   \n", "End of file"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_two(c.input).reason, c.reason) << c.input;
}

std::string zeros(std::size_t n) { return std::string(n, '0'); }
std::string nines(std::size_t n) { return std::string(n, '9'); }

// The decimal digits of 5^n by exact long multiplication: 2^-n is these
// digits n places after the point.
std::string power_of_five(int n) {
    std::string d = "1";  // least significant digit first
    // Each pass multiplies by five, starting at the lowest digit. From "5", 5 * 5 = 25 stores '5'
    // and carries 2, giving "52", which reads 25 once reversed.
    for (int k = 0; k < n; ++k) {
        int carry = 0;
        for (char& c : d) {
            const int x = (c - '0') * 5 + carry;
            c = static_cast<char>('0' + x % 10);
            carry = x / 10;
        }
        // The carry is at most 4, since 9 * 5 + 4 = 49, so one more digit is enough.
        if (carry > 0) d += static_cast<char>('0' + carry);
    }
    return {d.rbegin(), d.rend()};
}

// For n = 4, 5^4 is 625, and one zero pads it to four places: 0.0625. n must be at least 1: from
// there on 5^n has no more than n digits, whereas n = 0 would make the unsigned subtraction wrap
// around.
std::string two_to_minus(int n) {
    const std::string d = power_of_five(n);
    return "0." + zeros(static_cast<std::size_t>(n) - d.size()) + d;
}

// Numbers about 1e-10000 above and below `exact`, whose last digit is a 5.
std::string just_above(const std::string& exact) { return exact + zeros(10000) + "1"; }
// 0.5 turns into 0.4999..., which relies on the final 5. The text must also have a decimal point
// already, or the appended digits would make the number larger instead of refining it.
std::string just_below(const std::string& exact) { return exact.substr(0, exact.size() - 1) + "4" + nines(10000); }

// Tokens of thousands of characters. Halfway points between two doubles have
// up to 767 significant digits; those cases put a non-zero digit thousands of
// places further on, which must still decide the rounding.
TEST(FreeForm, RealsOfAnyLength) {
    // substr(1) removes the 0 before the point, so that the 1 takes its place.
    const std::string halfway_above_one = "1" + two_to_minus(53).substr(1);  // 1 + 2^-53
    const std::string halfway_above_zero = two_to_minus(1075);              // half of 2^-1074
    const double denormal = std::numeric_limits<double>::denorm_min();
    const double above_one = 1 + std::numeric_limits<double>::epsilon();
    // Long runs of zeros may cancel against the exponent: 155 after 10000 zeros is 155e-10003, and
    // e10006 brings it to 155e3 = 155000. A reader that cut off the digits or clamped the exponent
    // too early would get these rows wrong.
    const struct {
        const char* source;
        std::string token;
        double expected;
    } cases[] = {
        {"by hand", zeros(10000) + "155000", 155000},
        {"by hand", "155000." + zeros(10000), 155000},
        {"by hand", "-" + zeros(10000) + "155000.5" + zeros(10000), -155000.5},
        {"by hand: 1e-10001 is below half of 2^-1074", "0." + zeros(10000) + "1", 0.0},
        {"python Fraction: 1e-323 is 2.02 times 2^-1074", "0." + zeros(322) + "1" + zeros(10000), 2 * denormal},
        {"by hand: 1 + 1e-10001", "1." + zeros(10000) + "1", 1},
        {"by hand: 0.5 - 1e-10001", "0.4" + nines(10000), 0.5},
        {"exact 1 + 2^-53: a tie, to even", halfway_above_one, 1},
        {"exact: just above 1 + 2^-53", just_above(halfway_above_one), above_one},
        {"exact: just below 1 + 2^-53", just_below(halfway_above_one), 1},
        {"exact 2^-1075 (752 digits): a tie, to even", halfway_above_zero, 0.0},
        {"exact: just above 2^-1075", just_above(halfway_above_zero), denormal},
        {"exact: just below 2^-1075", just_below(halfway_above_zero), 0.0},
        {"by hand", "1e" + zeros(10000) + "5", 100000},
        {"by hand", "1.5+" + zeros(10000) + "3", 1500},
        {"by hand", "1e" + nines(10000), inf},
        {"by hand", "-1d-" + nines(10000), -0.0},
        {"by hand", "0." + zeros(10000) + "155e10006", 155000},
        {"python Fraction", "155" + zeros(10000) + "e-10003", 0.155},
        {"by hand", "1" + zeros(10000), inf},
        {"by hand", std::string(5000, '1'), inf},
        {"by hand", "-" + zeros(10000), -0.0},
    };
    for (const auto& c : cases) {
        const Two t = read_two(c.token + " 7\n");
        // Shows only the first 40 characters and the length, because a whole token would flood the
        // failure message.
        const std::string shown =
            c.token.substr(0, 40) + "... (" + std::to_string(c.token.size()) + " characters, " + c.source + ")";
        ASSERT_EQ(t.reason, "") << shown;
        EXPECT_EQ(t.a, c.expected) << shown;
        EXPECT_EQ(std::signbit(t.a), std::signbit(c.expected)) << shown;
        // The 7 arriving in b shows that the long token was consumed exactly, with nothing left
        // over for the next item.
        EXPECT_EQ(t.b, 7) << shown;
    }
}

// Form is judged before size. 5000 nines before the star are a repeat count overflow, but the same
// nines with an x behind them are a bad count, so the reader has to look at the whole token before
// reporting overflow. Leading zeros don't count towards the size, and -2147483648 is accepted
// where +2147483648 is not.
TEST(FreeForm, LongIntegersRepeatCountsAndStrayCharacters) {
    const struct {
        std::string input;
        bool integer;
        double a, b;  // 7: the value before the read, kept
        std::string reason;
    } cases[] = {
        {"1" + zeros(10000), true, 7, 7, "Integer overflow while reading item 1"},
        {"-" + nines(5000), true, 7, 7, "Integer overflow while reading item 1"},
        {zeros(10000) + "2147483647", true, 2147483647, 7, ""},
        {zeros(10000) + "2147483648", true, 7, 7, "Integer overflow while reading item 1"},
        {"-" + zeros(10000) + "2147483648", true, -2147483648.0, 7, ""},
        {std::string(5000, '1') + "x", true, 7, 7, "Bad integer for item 1 in list input"},
        {zeros(10000) + "25.0", true, 7, 7, "Bad integer for item 1 in list input"},
        {nines(5000) + "*5", false, 7, 7, "Repeat count overflow in item 1 of list input"},
        {nines(5000) + "x*5", false, 7, 7, "Bad repeat count in item 1 of list input"},
        {zeros(10000) + "*5", false, 7, 7, "Zero repeat count in item 1 of list input"},
        {zeros(10000) + "2*5", false, 5, 5, ""},
        {zeros(10000) + "2*5", true, 5, 5, ""},
        {"2*" + zeros(10000) + "155000", false, 155000, 155000, ""},
        {"1" + zeros(10000) + "x", false, 7, 7, "Bad real number in item 1 of list input"},
        {"1e" + nines(10000) + "x", false, 7, 7, "Bad real number in item 1 of list input"},
        {"1.5" + zeros(10000) + ".5", false, 7, 7, "Bad real number in item 1 of list input"},
        {"infinity" + zeros(10000), false, 7, 7, "Bad real number in item 1 of list input"},
    };
    for (const auto& c : cases) {
        double d[2] = {7, 7};
        std::int32_t n[2] = {7, 7};
        // Both arms are wrapped in Target because a pointer to int32_t and a pointer to double
        // have no common type for the conditional operator.
        const Target targets[] = {c.integer ? Target(&n[0]) : Target(&d[0]), c.integer ? Target(&n[1]) : Target(&d[1])};
        Input in(c.input + " 7\n");
        const std::string shown = c.input.substr(0, 40) + "... (" + std::to_string(c.input.size()) + ")";
        EXPECT_EQ(reason_of(read_list(in, targets)), c.reason) << shown;
        // The integer is converted to double here, which is exact for 32-bit values.
        EXPECT_EQ(c.integer ? n[0] : d[0], c.a) << shown;
        EXPECT_EQ(c.integer ? n[1] : d[1], c.b) << shown;
    }
}

// An integer item accepts a sign and digits only, so "25.0" and "1e2" are refused even though
// their values are whole. After a failure or a null item the target keeps its -7.
TEST(FreeForm, Integers) {
    const struct {
        const char* input;
        std::int32_t value;
        const char* reason;
    } cases[] = {
        {"+25\n", 25, ""},
        {"-2147483648\n", -2147483648, ""},
        {"2147483647\n", 2147483647, ""},
        {",\n", -7, ""},
        {"25.0\n", -7, "Bad integer for item 1 in list input"},
        {"1e2\n", -7, "Bad integer for item 1 in list input"},
        {"2147483648\n", -7, "Integer overflow while reading item 1"},
        {"-99999999999999999999\n", -7, "Integer overflow while reading item 1"},
    };
    for (const auto& c : cases) {
        std::int32_t v = -7;
        Input in(c.input);
        const Target targets[] = {&v};
        EXPECT_EQ(reason_of(read_list(in, targets)), c.reason) << c.input;
        EXPECT_EQ(v, c.value) << c.input;
    }
}

// ------------------------------------------------------------ whole lines

TEST(WholeLine, FillsSixtyOneCharacters) {
    // The first line is longer than the buffer: 61 characters are kept and the other nine dropped,
    // so the second read starts at "short" and not at the leftover x's.
    Input in(std::string(70, 'x') + "\nshort\r\n\nlast");
    char t[61];
    ASSERT_TRUE(read_line(in, t));
    EXPECT_EQ(std::string(t, 61), std::string(61, 'x'));
    ASSERT_TRUE(read_line(in, t));
    EXPECT_EQ(std::string(t, 61), "short" + blanks(56)) << "CR LF ends the line like LF";
    ASSERT_TRUE(read_line(in, t));
    EXPECT_EQ(std::string(t, 61), blanks(61));
    ASSERT_TRUE(read_line(in, t));
    // A last line without a line end still counts as a line; only the read after it returns false.
    EXPECT_EQ(std::string(t, 4), "last");
    EXPECT_FALSE(read_line(in, t));
}

TEST(WholeLine, AfterAFreeFormReadStartsOnTheNextLine) {
    // The list read is satisfied after 4 and discards ", extra" with the rest of its line. In a
    // whole-line read the comma is ordinary text.
    Input in("3 4 , extra\nwaterschap, peilmerk 24\n");
    read_two(in);
    char t[61];
    ASSERT_TRUE(read_line(in, t));
    EXPECT_EQ(std::string(t, 23), "waterschap, peilmerk 24");
}

// ------------------------------------------------------------ fixed columns

struct Station {
    // The -1 values mark fields that were not stored; the valid records in the table below don't
    // produce them.
    bool ok = true;
    std::int32_t iy = -1, ix = -1, iz = -1;
    std::string code;
};

Station read_station(std::string_view record) {
    Station s;
    Columns c(record);
    char code[7];
    // The && chain stops at the first bad field, so the fields after it are not read and keep -1.
    s.ok = c.integer(5, s.iy) && c.integer(5, s.ix) && c.integer(5, s.iz);
    c.chars(7, code);
    // The length is passed because the seven characters carry no terminator.
    s.code.assign(code, 7);
    return s;
}

// In the first record the columns split as "21234", "5 123", "30500" and "AB12345"; the inner
// blank is skipped, giving 5123. In "12,34" the comma closes the first field after two columns and
// the next field begins right behind it, so the values are 12 and 34. Columns past the end of the
// record read as blank, which means 0 for a number.
TEST(FixedColumns, StationRecords) {
    const struct {
        const char* source;
        const char* record;
        bool ok;
        std::int32_t iy, ix, iz;
        const char* code;
    } cases[] = {
        {"example: blank inside a field", "212345 12330500AB12345", true, 21234, 5123, 30500, "AB12345"},
        {"15 characters: code blank", "212345123430500", true, 21234, 51234, 30500, "       "},
        {"comma ends a field early", "12,34", true, 12, 34, 0, "       "},
        {"empty record", "", true, 0, 0, 0, "       "},
        {"signs", "  -12   +7-1234", true, -12, 7, -1234, "       "},
        {"sign then blanks", "  -  ", true, 0, 0, 0, "       "},
        {"columns after 22 ignored", "000010000200003ABCDEFGHIJ", true, 1, 2, 3, "ABCDEFG"},
        {"letter in a field", "2123451234305x0", false, 21234, 51234, -1, ""},
        {"sign in the last column", "1234-", false, -1, -1, -1, ""},
        {"sign after a digit", "12-34", false, -1, -1, -1, ""},
        {"tab is not a blank", "12\t34", false, -1, -1, -1, ""},
    };
    for (const auto& c : cases) {
        const Station s = read_station(c.record);
        EXPECT_EQ(s.ok, c.ok) << c.source;
        // For a refused record only the refusal is checked; the remaining values in such a row are
        // not compared.
        if (!c.ok) continue;
        EXPECT_EQ(s.iy, c.iy) << c.source;
        EXPECT_EQ(s.ix, c.ix) << c.source;
        EXPECT_EQ(s.iz, c.iz) << c.source;
        EXPECT_EQ(s.code, c.code) << c.source;
    }
}

TEST(FixedColumns, IntegerRangeAndShortTextFields) {
    std::int32_t v = 0;
    EXPECT_FALSE(Columns("99999999999").integer(11, v));
    EXPECT_TRUE(Columns("-2147483648").integer(11, v));
    EXPECT_EQ(v, -2147483648);
    char t[3];
    Columns("abcdefg").chars(7, t);
    EXPECT_EQ(std::string(t, 3), "efg") << "the last L characters of a longer field";
    // With just two characters left in the record, the text starts at the left and is padded with
    // a blank; the rule of keeping the last characters applies to the seven present above.
    Columns("ab").chars(7, t);
    EXPECT_EQ(std::string(t, 3), "ab ");
}

TEST(Lines, LineEndsAndBoundedLongLines) {
    // Far longer than the limit of 22 passed to next_line. The surplus must be thrown away up to
    // the line end, otherwise it would come back as further lines before "last".
    const std::string huge(200000, 'q');
    // A lone CR, a CR LF pair and a lone LF each end one line, so the pair must not yield an extra
    // empty line; the only empty one comes from the two LFs.
    Input in("a\rb\r\nc\n\n" + huge + "\nlast");
    std::vector<std::string> lines;
    std::string_view line;
    Input::Outcome o;
    while ((o = in.next_line(22, line)) == Input::Outcome::ok) lines.emplace_back(line);
    EXPECT_EQ(o, Input::Outcome::end_of_file);
    const std::vector<std::string> expected = {"a", "b", "c", "", std::string(22, 'q'), "last"};
    EXPECT_EQ(lines, expected);
}

// Floating-point flags stay up until cleared, so a computation in an earlier test could otherwise
// show in the note.
void clear_flags() {
    std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__SSE__)
    // Only this one bit is cleared; the rest of the register, such as the rounding mode, is
    // written back as it was.
    _mm_setcsr(_mm_getcsr() & ~0x2u);  // the denormal flag is not among FE_ALL_EXCEPT
#endif
}

// A failed read names its item as the failure's row.
TEST(ReadList, FailureNamesItsItem) {
    double a = 0, b = 0;
    const Target targets[] = {&a, &b};
    Input in(std::string("1.5 x\n"));
    const outcome::Failure f = read_list(in, targets);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, "Bad real number in item 2 of list input");
    EXPECT_EQ(f->at, 2u);
    // Items before the failing one have already been stored, so a failed read doesn't restore its
    // targets.
    EXPECT_EQ(a, 1.5);
}

TEST(RunEnd, NoteLineNamesRaisedFlags) {
    clear_flags();
    EXPECT_EQ(exception_note(), "");
    // Inexact is raised as well but must not be named in the note.
    std::feraiseexcept(FE_DIVBYZERO | FE_INEXACT);
    EXPECT_EQ(exception_note(), "Note: The following floating-point exceptions are signalling: IEEE_DIVIDE_BY_ZERO");
    // These flags join the divide-by-zero still raised from before. The names come out in a fixed
    // order, not in the order of raising.
    std::feraiseexcept(FE_INVALID | FE_UNDERFLOW);
    EXPECT_EQ(exception_note(),
              "Note: The following floating-point exceptions are signalling: IEEE_INVALID_FLAG "
              "IEEE_DIVIDE_BY_ZERO IEEE_UNDERFLOW_FLAG");
    clear_flags();
}

// The end each raises, for main to write and exit with.
TEST(RunEnd, StopLineAndExitStatus) {
    clear_flags();
    const struct {
        // Each end is wrapped in a function so that it is raised inside the try block below and
        // not while the table is being built.
        std::function<void()> end;
        int status;
        // The argument follows "STOP " unchanged, so a single blank gives two blanks before the
        // line end.
        std::string err;
    } cases[] = {
        {[] { stop(" "); }, 0, "STOP  \n"},
        {[] { stop(" rp >>> "); }, 0, "STOP  rp >>> \n"},
        {[] { fail("a test", "standard input", "End of file"); }, 2,
         "Run-time error at a test (standard input)\nError: End of file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        try {
            c.end();
            // Reached only if the call returns normally, which would mean that stop or fail did
            // not throw.
            ADD_FAILURE() << "no end raised";
        } catch (const RunEnd& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.err, c.err);
        }
    }
}

}  // namespace

namespace {

// The rules of an `Iw` field written out plainly: blanks ignored, one sign as
// the first non-blank and not in the last column, digits, a comma ending the
// field, 32-bit range.
bool reference_integer(std::string_view field, std::size_t w, std::int64_t& v) {
    if (const std::size_t comma = field.find(','); comma != std::string_view::npos) {
        field = field.substr(0, comma);
        // The width shrinks along with the field, so a sign directly before the comma counts as
        // standing in the last column: in "  -,1" the sign is at index 2, w becomes 3, and the
        // field is refused.
        w = comma;
    }
    std::string digits;
    bool negative = false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == ' ') continue;
        // Requiring the first non-blank also refuses a second sign: in "+-7" the minus comes after
        // the plus and falls through to the refusal below.
        if ((c == '+' || c == '-') && digits.empty() && field.find_first_not_of(' ') == i) {
            if (i + 1 >= w) return false;
            negative = c == '-';
        } else if (c >= '0' && c <= '9') {
            digits += c;
        } else {
            return false;
        }
    }
    // A field with blanks alone, or a sign followed by blanks, counts as 0. Fields must stay short
    // enough for 64 bits, since stoll throws beyond that; the five columns used below are far
    // within it.
    v = digits.empty() ? 0 : std::stoll(digits);
    if (negative) v = -v;
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Every field of five columns over a small alphabet, at every place in a
// record, so both the one-load path and the column-by-column path are checked.
TEST(FixedColumns, EveryFiveColumnFieldAgreesWithTheRules) {
    // Eight characters, matching the base-8 counting below; changing their number means changing
    // the 8s too. Together they cover blanks, digits, both signs, the comma and one letter that is
    // not allowed.
    const std::string alphabet = " 079-+,x";
    for (const std::size_t before : {std::size_t{0}, std::size_t{3}, std::size_t{10}}) {
        for (int code = 0; code < 8 * 8 * 8 * 8 * 8; ++code) {
            std::string field;
            // Takes the base-8 digits of code from the lowest up, one per column. Code 1 gives '0'
            // followed by four blanks, and the 32768 codes give each possible field once.
            for (int k = code, n = 0; n < 5; ++n, k /= 8) field += alphabet[static_cast<std::size_t>(k % 8)];
            // The field is tried both at the very end of the record and with eight digits behind
            // it, which must not leak into its value.
            for (const std::string& after : {std::string(), std::string("12345678")}) {
                const std::string record = std::string(before, '1') + field + after;
                Columns c(record);
                std::int32_t skip = 0, v = -7;
                bool ok = true;
                // Steps over the leading ones a column at a time, so that the field under test
                // starts at the wanted offset.
                for (std::size_t i = 0; i < before; ++i) ok = ok && c.integer(1, skip);
                ASSERT_TRUE(ok);
                std::int64_t expected = 0;
                const bool readable = reference_integer(field, 5, expected);
                ASSERT_EQ(c.integer(5, v), readable) << '"' << record << '"';
                // After a refusal there is no agreed value, so v is compared only for readable
                // fields.
                if (readable) {
                    ASSERT_EQ(v, expected) << '"' << record << '"';
                }
            }
        }
    }
}

}  // namespace
