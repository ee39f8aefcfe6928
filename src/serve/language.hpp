// The language of the page: Dutch or English, as the query's lang= or the
// browser's Accept-Language asks, Dutch when neither does.
#pragma once

#include <string_view>

namespace serve {

enum class Language { nl, en };

// "nl" or "en".
std::string_view tag_of(Language language);

// The language an Accept-Language field value (RFC 9110 §12.5.4) prefers: of
// Dutch and English, the one with the higher weight, a weight being the
// highest q of the ranges with that primary subtag ("en-GB" counts for
// English), else the q of "*", else 0. Equal weights above 0 go to the one
// whose range comes first; Dutch when neither is acceptable. A list member
// that is not a language range with at most a valid weight is passed over.
Language preferred_language(std::string_view accept_language);

struct LanguageChoice {
    Language language = Language::nl;
    bool by_header = false;  // Accept-Language decided it: the answer varies with it
};

// `lang`, the first lang= of the page's query ("nl" or "en" in any case;
// another value counts as none), decides; without it the header does.
LanguageChoice choose_language(std::string_view lang, std::string_view accept_language);

}  // namespace serve
