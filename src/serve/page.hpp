// The page of velmora-serve, compiled into the program from src/serve/page.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "outcome/outcome.hpp"
#include "serve/language.hpp"

namespace serve {

struct PageFile {
    std::string_view path;  // "/" for index.html, else "/" and the file name
    std::string_view type;  // Content-Type
    std::string_view body;
};

std::span<const PageFile> page_files();

// index.html in `language`: {{lang}} its tag, {{texts}} the whole table of
// /texts-<tag>.json (for the script), each other {{key}} that text of the
// table, escaped for HTML. A problem names a key the table lacks or a table
// that is not JSON. Made once a language.
const outcome::Checked<std::string>& page_in(Language language);

// The same of any template and table, for the tests.
outcome::Checked<std::string> filled_page(std::string_view html, std::string_view texts_json, Language language);

}  // namespace serve
