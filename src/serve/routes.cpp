// Each endpoint takes what its request brings (query parameters decoded by
// uriparser, a posted table or an uploaded file read by GMime) and hands it
// to its handler; the page files are served from memory, so no path of a
// request ever reaches the file system.
#include "serve/routes.hpp"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gmime/gmime.h>
#include <uriparser/Uri.h>

#include "serve/handlers.hpp"
#include "serve/page.hpp"

namespace serve {
namespace {

Response answer(Reply reply) { return {reply.status, std::move(reply.type), std::move(reply.body), {}}; }

// `text` with its %XX escapes decoded and '+' as a blank, as a form sends it.
std::string unescaped(std::string_view text) {
    std::string s(text);
    s.push_back('\0');
    const char* end = ::uriUnescapeInPlaceExA(s.data(), URI_TRUE, URI_BR_DONT_TOUCH);
    s.resize(static_cast<std::size_t>(end - s.data()));
    return s;
}

// The parameters of a query, every one kept, also one given twice.
Params parameters(std::string_view query) {
    Params params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        params.emplace(unescaped(item.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : unescaped(item.substr(eq + 1)));
    }
    return params;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// The file of a multipart/form-data body: its one part that has a file
// name, decoded. An error text when there is not exactly one.
std::variant<std::string, std::string> uploaded_file(const std::string& content_type, const std::string& body) {
    static std::once_flag started;
    std::call_once(started, [] { g_mime_init(); });
    // GMime reads a MIME entity: the request's Content-Type is its header.
    const std::string entity = "Content-Type: " + content_type + "\r\n\r\n" + body;
    GMimeStream* in = g_mime_stream_mem_new_with_buffer(entity.data(), entity.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(in);
    GMimeObject* top = g_mime_parser_construct_part(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(in);
    std::variant<std::string, std::string> result{std::in_place_index<1>, "a form upload needs one file"};
    GMimePart* file = nullptr;
    int files = 0;
    if (top != nullptr && GMIME_IS_MULTIPART(top)) {
        GMimeMultipart* parts = GMIME_MULTIPART(top);
        for (int i = 0; i < g_mime_multipart_get_count(parts); ++i) {
            GMimeObject* part = g_mime_multipart_get_part(parts, i);
            if (GMIME_IS_PART(part) && g_mime_part_get_filename(GMIME_PART(part)) != nullptr) {
                file = GMIME_PART(part);
                ++files;
            }
        }
    }
    if (files == 1 && g_mime_part_get_content(file) != nullptr) {
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(file), out);
        const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        result.emplace<0>(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(out);
    }
    if (top != nullptr) g_object_unref(top);
    return result;
}

// POST /api/batch: the body is the table whatever its Content-Type says
// (curl labels a posted file as a form), but a form upload gives its file.
Response batch(const engine::StationSet& set, const Request& request) {
    if (!starts_with_nocase(request.content_type, "multipart/form-data"))
        return answer(batch_table(set, request.body));
    std::variant<std::string, std::string> file = uploaded_file(request.content_type, request.body);
    if (const std::string* why = std::get_if<1>(&file)) return refusal(400, *why);
    return answer(batch_table(set, std::get<0>(file)));
}

// A page file, or the one byte range of it that `range` asks for. A Range
// not in bytes=FIRST-LAST, bytes=FIRST- or bytes=-SUFFIX form is ignored.
Response page_file(const PageFile& f, std::string_view range) {
    Response whole{200, std::string(f.type), std::string(f.body), {}};
    constexpr std::string_view unit = "bytes=";
    if (!range.starts_with(unit)) return whole;
    range.remove_prefix(unit.size());
    // Many ranges of one page would make a small request a large answer.
    if (range.find(',') != std::string_view::npos) return refusal(416, "one range at most");
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return whole;
    const auto number = [](std::string_view digits) -> std::optional<std::size_t> {
        std::size_t v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        return v;
    };
    const std::size_t size = f.body.size();
    const std::optional<std::size_t> first = number(range.substr(0, dash));
    const std::optional<std::size_t> last = number(range.substr(dash + 1));
    std::size_t from = 0, to = 0;
    if (first) {
        if (!last && dash + 1 != range.size()) return whole;
        from = *first;
        to = last ? std::min(*last, size - 1) : size - 1;
        if (last && *last < *first) return whole;
    } else {
        if (!last || dash != 0) return whole;
        if (*last == 0) from = size;
        else from = *last >= size ? 0 : size - *last;
        to = size - 1;
    }
    if (from >= size) {
        Response r = refusal(416, "range not satisfiable");
        r.content_range = "bytes */" + std::to_string(size);
        return r;
    }
    return {206, std::string(f.type), std::string(f.body.substr(from, to - from + 1)),
            "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size)};
}

}  // namespace

Response respond(const engine::StationSet& set, const Request& request) {
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (get && path == "/api/gravity") return answer(gravity(set, parameters(query)));
    if (get && path == "/healthz") return {200, "text/plain", "ok\n", {}};
    if (get && path == "/api/stations") return answer(kept_stations(set, parameters(query)));
    if (get && path == "/api/sheet") return answer(sheet(set, parameters(query), engine::stamp_now()));
    if (request.method == "POST" && path == "/api/batch") return batch(set, request);
    if (get && path == "/basemap.json") return answer(basemap_lines());
    if (get) {
        for (const PageFile& f : page_files())
            if (path == f.path) return page_file(f, request.range);
    }
    return refusal(404, "not found");
}

}  // namespace serve
