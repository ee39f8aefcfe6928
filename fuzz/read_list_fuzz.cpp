// Free-form reads over the fuzz bytes. Two modes, picked by the first byte:
// - one token read into one double or int32 and compared with a reference
//   that parses the token by its grammar on its own and converts with strtod;
// - a stream of reads with mixed targets, checked for known reasons only, for
//   item numbers inside the list, and for progress (every read that succeeds
//   uses up at least one line).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "text/text.hpp"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Folds only `s`, and only ASCII letters, so `lower_word` must already be in lower case. The
// length check comes first, so "infi" matches neither "inf" nor "infinity".
bool same_word(std::string_view s, std::string_view lower_word) {
    if (s.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Optional sign, digits with at most one point, an exponent after E, D or Q
// (either case) or after a bare sign; or Inf, Infinity, NaN.
std::optional<double> ref_real(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::string_view word = s.substr(i);
    if (same_word(word, "inf") || same_word(word, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (same_word(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // `c` is the token respelt for strtod: a plus sign is dropped, D and Q become `e`, and a bare
    // exponent sign gets an `e` in front. So "+1.5D3" becomes "1.5e3".
    std::string c = negative ? "-" : "";
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (digit(s[i])) {
            c += s[i];
            ++digits;
        } else if (s[i] == '.' && !point) {
            c += '.';
            point = true;
        } else {
            break;
        }
    }
    // Digits count on either side of the point, so "5." and ".5" pass while ".", "+" and "E5" are
    // refused before any exponent is looked at.
    if (digits == 0) return std::nullopt;
    if (i < s.size()) {
        const char e = s[i];
        if (std::string_view("eEdDqQ").find(e) != std::string_view::npos) {
            ++i;
            c += 'e';
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) c += s[i++];
        } else if (e == '+' || e == '-') {
            // A sign straight after the mantissa starts the exponent: "12-3" becomes "12e-3",
            // which is 0.012.
            c += 'e';
            c += s[i++];
        } else {
            return std::nullopt;
        }
        std::size_t exponent_digits = 0;
        for (; i < s.size() && digit(s[i]); ++i, ++exponent_digits) c += s[i];
        // An exponent needs at least one digit and must end the token, so "1e", "1e+" and "1e5.0"
        // are all refused.
        if (exponent_digits == 0 || i != s.size()) return std::nullopt;
    }
    // The range is not checked: a token such as "1e999" gives infinity here, and the read under
    // test must then succeed with that same value.
    return std::strtod(c.c_str(), nullptr);
}

// Overflow is kept apart from bad because the read must report a different reason for each.
enum class IntRef { ok, bad, overflow };
// Sets `v` only when it returns ok. A lone sign or an empty token is bad.
IntRef ref_int(std::string_view s, std::int32_t& v) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return IntRef::bad;
    long long m = 0;
    bool over = false;
    for (; i < s.size(); ++i) {
        if (!digit(s[i])) return IntRef::bad;
        // Accumulation stops once the value is too large, so a long run of digits cannot overflow
        // `m`. The loop still goes on to the end, because a later character that is no digit makes
        // the token bad rather than too large: "99999999999x" is bad.
        if (!over) m = m * 10 + (s[i] - '0');
        if (m > 2147483648LL) over = true;
    }
    // 2147483648 does not set `over`, since it is valid with a minus sign; the sign decides here.
    // "-2147483648" is ok and "2147483648" overflows.
    if (over || m > (negative ? 2147483648LL : 2147483647LL)) return IntRef::overflow;
    v = static_cast<std::int32_t>(negative ? -m : m);
    return IntRef::ok;
}

// Token characters: mostly those of numbers, so that many tokens are valid.
constexpr std::string_view alphabet = "0123456789012345678901234567890.+-eEdDqQ*.+-eInfatyNn";

// The alphabet has no blank, comma, slash or line end, so the whole token reaches the read as a
// single item on one line.
void one_token(fuzz::Bytes& b, bool integer, bool line_end) {
    std::string token;
    // The remainder picks the character: with 53 characters in the alphabet, byte 60 gives index
    // 7, the digit 7.
    for (const char c : b.rest()) token += alphabet[static_cast<std::uint8_t>(c) % alphabet.size()];
    if (token.empty()) return;
    const std::string input = token + (line_end ? "\n" : "");

    // What the read must give: a value, a null (variable kept), or a reason.
    std::string expected_reason;
    bool null_value = false;
    std::string_view value = token;
    const std::string bad_value = integer ? "Bad integer for item 1 in list input"
                                          : "Bad real number in item 1 of list input";
    // Splits at the first star only. In "2*3*4" the count is "2" and the value "3*4", which the
    // reference parsers then refuse as bad.
    if (const std::size_t star = token.find('*'); star != std::string::npos) {
        const std::string_view count = std::string_view(token).substr(0, star);
        long long r = 0;
        bool ok = !count.empty(), over = false;
        for (char c : count) {
            // `r` stops growing once it passes the limit, but later characters are still checked,
            // so a count that is both malformed and too large is reported as bad. A sign is no
            // digit: "+2*5" has a bad count.
            if (!digit(c)) ok = false;
            else if (!over && (r = r * 10 + (c - '0')) > 2147483647LL) over = true;
        }
        value.remove_prefix(star + 1);
        if (!ok) expected_reason = "Bad repeat count in item 1 of list input";
        else if (over) expected_reason = "Repeat count overflow in item 1 of list input";
        else if (r == 0) expected_reason = "Zero repeat count in item 1 of list input";
        else if (value.empty()) null_value = true;
    }

    text::Input in(input);
    const double sentinel = -123.25;
    double d = sentinel;
    std::int32_t i = -12345;
    const text::Target target = integer ? text::Target(&i) : text::Target(&d);
    const outcome::Failure failure = text::read_list(in, std::span<const text::Target>(&target, 1));
    const std::string reason = failure ? failure->text : std::string();
    const std::string where = "token '" + fuzz::shown(token) + "'";

    // For a null value `expected_reason` is empty, so this also demands that the read succeeds.
    if (!expected_reason.empty() || null_value) {
        FUZZ_CHECK(reason == expected_reason, where + ": reason '" + reason + "', expected '" + expected_reason + "'");
        if (null_value) FUZZ_CHECK(integer ? i == -12345 : d == sentinel, where + ": a null value changed the variable");
        return;
    }
    if (integer) {
        std::int32_t want = 0;
        switch (ref_int(value, want)) {
            case IntRef::bad: FUZZ_CHECK(reason == bad_value, where + ": reason '" + reason + "', expected a bad integer"); return;
            case IntRef::overflow:
                FUZZ_CHECK(reason == "Integer overflow while reading item 1", where + ": reason '" + reason + "', expected overflow");
                return;
            case IntRef::ok:
                FUZZ_CHECK(reason.empty(), where + ": unexpected reason '" + reason + "'");
                FUZZ_CHECK(i == want, where + ": read " + std::to_string(i) + ", expected " + std::to_string(want));
                return;
        }
    }
    const std::optional<double> want = ref_real(value);
    if (!want) {
        FUZZ_CHECK(reason == bad_value, where + ": reason '" + reason + "', expected a bad real number");
        return;
    }
    FUZZ_CHECK(reason.empty(), where + ": unexpected reason '" + reason + "'");
    // NaN is checked on its own because NaNs can differ in sign and payload bits, which the byte
    // comparison below would reject.
    if (std::isnan(*want)) {
        FUZZ_CHECK(std::isnan(d), where + ": expected NaN");
        return;
    }
    char got_s[64], want_s[64];
    std::snprintf(got_s, sizeof got_s, "%a", d);
    std::snprintf(want_s, sizeof want_s, "%a", *want);
    // Comparing bytes instead of using == tells -0.0 from 0.0, so "-0" must keep its sign. The %a
    // texts show the exact value of each double, where short decimals could look alike.
    FUZZ_CHECK(std::memcmp(&d, &*want, sizeof d) == 0, where + ": read " + got_s + ", correctly rounded " + want_s);
}

// Item numbers run from 1 to `items`, so a reason that names an item outside the list counts as
// unknown. "End of file" carries no number.
bool known_reason(const std::string& r, std::size_t items) {
    if (r == "End of file") return true;
    for (std::size_t k = 1; k <= items; ++k) {
        const std::string n = std::to_string(k);
        for (const std::string& t :
             {"Bad real number in item " + n + " of list input", "Bad integer for item " + n + " in list input",
              "Bad repeat count in item " + n + " of list input", "Zero repeat count in item " + n + " of list input",
              "Repeat count overflow in item " + n + " of list input", "Integer overflow while reading item " + n})
            if (r == t) return true;
    }
    return false;
}

void stream(fuzz::Bytes& b, std::uint8_t mode) {
    const std::uint8_t kinds = b.byte();
    // Bits 1 and 2 of the mode give one to four items: mode 6 gives 1 + 3 = 4. Bit k of `kinds`
    // makes item k an int32 instead of a double.
    const std::size_t items = 1 + (mode >> 1 & 3u);
    const std::string_view bytes = b.rest();
    std::size_t line_ends = 0;
    // CR LF counts once, at its LF; a CR counts when something else or nothing follows it.
    // "a\r\nb\rc\n" has three line ends.
    for (std::size_t k = 0; k < bytes.size(); ++k)
        line_ends += bytes[k] == '\n' || (bytes[k] == '\r' && (k + 1 == bytes.size() || bytes[k + 1] != '\n'));

    // Standard input goes through a FILE read a line at a time; files in blocks.
    std::FILE* fp = nullptr;
    std::optional<text::Input> owned;
    if (mode & 8u) {
        if (bytes.empty()) return;
        // The stream is opened for reading only, so casting away const does not lead to writes
        // into the fuzz bytes.
        fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
        if (fp == nullptr) return;
        owned.emplace(fp, (mode & 16u) != 0);
    } else {
        owned.emplace(bytes);
    }
    text::Input& in = *owned;

    std::size_t successes = 0;
    for (;;) {
        // The vectors get their full size here and do not grow, so the pointers stored in
        // `targets` stay valid during the read.
        std::vector<double> d(items, 0.5);
        std::vector<std::int32_t> n(items, 7);
        std::vector<text::Target> targets;
        for (std::size_t k = 0; k < items; ++k) {
            if (kinds >> k & 1u) targets.emplace_back(&n[k]);
            else targets.emplace_back(&d[k]);
        }
        const outcome::Failure failure = text::read_list(in, targets);
        const std::string reason = failure ? failure->text : std::string();
        FUZZ_CHECK(reason.empty() || known_reason(reason, items), "unknown reason '" + reason + "'");
        // Any reason ends the stream, a bad item as well as the end of file; nothing is read after
        // a failure.
        if (!reason.empty()) break;
        ++successes;
        // The extra one allows for a last line without a line end: "1\n2" has one line end but two
        // lines. The bound also stops the loop if reads keep succeeding without using up input.
        FUZZ_CHECK(successes <= line_ends + 1, "more successful reads than lines");
    }
    if (fp != nullptr) std::fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t mode = b.byte();
    // The top bit picks the mode. The low bits are then read differently: for a token, bit 0 means
    // integer and bit 1 a closing line end, while `stream` takes its item count and input source
    // from them.
    if (mode & 0x80u) one_token(b, (mode & 1u) != 0, (mode & 2u) != 0);
    else stream(b, mode);
    return 0;
}
