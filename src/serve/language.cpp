// Accept-Language read as RFC 9110 writes it: a comma-separated list of
// language ranges (RFC 4647), each with an optional weight ";q=".
#include "serve/language.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace serve {
namespace {

constexpr std::string_view blanks = " \t";

// Blanks come off both ends; text that is empty or all blanks gives an empty view. The result
// points into the text of s and must not outlive it.
std::string_view trimmed(std::string_view s) {
    const std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded to lower case, so lower_text must already be lower case. The folding covers
// ASCII letters alone and ignores the locale.
bool equals_nocase(std::string_view s, std::string_view lower_text) {
    if (s.size() != lower_text.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (lower(s[i]) != lower_text[i]) return false;
    return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// language-range = (1*8ALPHA *("-" 1*8alphanum)) / "*"
bool is_range(std::string_view r) {
    if (r == "*") return true;
    std::size_t run = 0;
    // True until the first hyphen: the first subtag takes letters only, later ones digits too, so
    // "es-419" passes and "4es" does not.
    bool first = true;
    for (const char c : r) {
        if (c == '-') {
            // An empty subtag, as in "en--GB" or "-en", fails here; a trailing hyphen or an empty
            // range leaves run at 0 for the last return.
            if (run == 0) return false;
            run = 0;
            first = false;
        } else if (is_alpha(c) || (!first && is_digit(c))) {
            if (++run > 8) return false;
        } else {
            return false;
        }
    }
    return run > 0;
}

// qvalue = ("0" ["." 0*3DIGIT]) / ("1" ["." 0*3("0")]), in thousandths.
std::optional<int> thousandths(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
    const int whole = q[0] - '0';
    if (q.size() == 1) return whole * 1000;
    // At most five characters means at most three decimals, so place is still 1 at the last digit.
    // "0.75" gives 0 + 700 + 50 = 750.
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    int value = whole * 1000;
    int place = 100;
    for (const char c : q.substr(2)) {
        if (!is_digit(c) || (whole == 1 && c != '0')) return std::nullopt;
        value += (c - '0') * place;
        place /= 10;
    }
    return value;
}

struct Range {
    std::string_view range;
    int q = 1000;
};

// A list member as a range and its weight; none when it is not one.
std::optional<Range> range_of(std::string_view member) {
    const std::size_t semi = member.find(';');
    Range r{trimmed(member.substr(0, semi)), 1000};
    if (!is_range(r.range)) return std::nullopt;
    if (semi == std::string_view::npos) return r;
    const std::string_view weight = trimmed(member.substr(semi + 1));
    if (weight.size() < 2 || lower(weight[0]) != 'q' || weight[1] != '=') return std::nullopt;
    const std::optional<int> q = thousandths(weight.substr(2));
    if (!q) return std::nullopt;
    r.q = *q;
    return r;
}

struct Weight {
    int q = -1;          // thousandths; -1: no range names the language
    std::size_t at = 0;  // list position of the range that gave q
};

}  // namespace

std::string_view tag_of(Language language) { return language == Language::en ? "en" : "nl"; }

Language preferred_language(std::string_view accept_language) {
    constexpr std::array<Language, 2> languages = {Language::nl, Language::en};
    std::array<Weight, 2> weight;
    Weight any;
    std::size_t at = 0;
    while (!accept_language.empty()) {
        const std::size_t comma = accept_language.find(',');
        const std::optional<Range> r = range_of(accept_language.substr(0, comma));
        accept_language = comma == std::string_view::npos ? std::string_view{} : accept_language.substr(comma + 1);
        if (!r) continue;
        ++at;
        const std::string_view primary = r->range.substr(0, r->range.find('-'));
        Weight* w = primary == "*" ? &any : nullptr;
        for (std::size_t k = 0; k < languages.size(); ++k)
            if (equals_nocase(primary, tag_of(languages[k]))) w = &weight[k];
        // Strictly greater keeps the earlier position when a language is named twice with the same
        // q. A q of 0 still beats the initial -1, which marks the language as refused and keeps
        // "*" from filling it in below.
        if (w != nullptr && r->q > w->q) *w = {r->q, at};
    }
    // With "nl;q=0, *;q=0.5" Dutch keeps its 0 and English takes 500, so English wins. Without "*"
    // an unnamed language stays at -1.
    for (Weight& w : weight)
        if (w.q < 0) w = any;
    const Weight& nl = weight[0];
    const Weight& en = weight[1];
    // "en-GB;q=0.8, nl;q=0.8" ties at 800, and English wins by position, 1 against 2. "*" alone
    // gives both the same q and position, so the last test fails and Dutch stays.
    const bool english = en.q > 0 && (en.q > nl.q || (en.q == nl.q && en.at < nl.at));
    return english ? Language::en : Language::nl;
}

LanguageChoice choose_language(std::string_view lang, std::string_view accept_language) {
    if (equals_nocase(lang, "en")) return {Language::en, false};
    if (equals_nocase(lang, "nl")) return {Language::nl, false};
    return {preferred_language(accept_language), true};
}

}  // namespace serve
