// The page's texts put into its markup on the server: the page reads in its
// language before any script runs, and without one.
#include <string>

#include <nlohmann/json.hpp>

#include "serve/page.hpp"

namespace serve {
namespace {

// Goes over the input character by character, so the "&" of an entity just added is not escaped
// again. Both kinds of quote are covered, so a text may also stand in a quoted attribute.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The table as JSON that cannot end the script element it sits in.
std::string script_safe(const nlohmann::json& table) {
    std::string out;
    for (const char c : table.dump()) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

std::string_view page_body(std::string_view path) {
    for (const PageFile& f : page_files())
        if (f.path == path) return f.body;
    return {};
}

}  // namespace

outcome::Checked<std::string> filled_page(std::string_view html, std::string_view texts_json, Language language) {
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // which is_object rejects as it does an array or a number.
    const nlohmann::json table = nlohmann::json::parse(texts_json, nullptr, false);
    const std::string source = "texts-" + std::string(tag_of(language)) + ".json";
    if (!table.is_object()) return outcome::Problem{"not a JSON object", source};
    std::string out;
    std::size_t from = 0;
    for (std::size_t open = html.find("{{"); open != std::string_view::npos; open = html.find("{{", from)) {
        const std::size_t close = html.find("}}", open);
        if (close == std::string_view::npos) return outcome::Problem{"a {{ without its }}", "index.html"};
        out.append(html.substr(from, open - from));
        const std::string key(html.substr(open + 2, close - open - 2));
        // The search goes on in html behind the placeholder, so braces inside an inserted text are
        // not expanded. In "a{{lang}}b" open is 1, close 7, the key 4 long and from 9.
        from = close + 2;
        if (key == "lang") out += tag_of(language);
        else if (key == "texts") out += script_safe(table);
        else if (const auto t = table.find(key); t != table.end() && t->is_string())
            out += escaped(t->get<std::string>());
        else
            return outcome::Problem{"no text " + key, source};
    }
    out.append(html.substr(from));
    return out;
}

const outcome::Checked<std::string>& page_in(Language language) {
    // Both pages are made on the first call, whichever language it asks for, and kept until the
    // program ends; a Problem is kept too, not tried again.
    static const outcome::Checked<std::string> dutch =
        filled_page(page_body("/"), page_body("/texts-nl.json"), Language::nl);
    static const outcome::Checked<std::string> english =
        filled_page(page_body("/"), page_body("/texts-en.json"), Language::en);
    return language == Language::en ? english : dutch;
}

}  // namespace serve
