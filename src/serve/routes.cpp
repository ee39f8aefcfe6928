// Each endpoint takes what its request brings (its target and query
// parameters read by uriparser, a posted table or an uploaded file read by GMime) and hands it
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

#include "outcome/outcome.hpp"
#include "serve/handlers.hpp"
#include "serve/language.hpp"
#include "serve/page.hpp"
#include "serve/station_map.hpp"

namespace serve {
namespace {

Response answer(Reply reply) {
    return {reply.status, std::move(reply.type), std::move(reply.body), {}, {}, {}, std::move(reply.disposition)};
}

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

// Counts GMime's warning that a multipart ended before its closing delimiter.
void on_parser_warning(gint64, GMimeParserWarning warning, const gchar*, gpointer truncated) {
    if (warning == GMIME_WARN_TRUNCATED_MESSAGE) ++*static_cast<int*>(truncated);
}

bool equals_nocase(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() && starts_with_nocase(s, lower);
}

void start_gmime() {
    static std::once_flag started;
    std::call_once(started, [] { g_mime_init(); });
}

// The parts of a multipart body, counted up to one past `most` by the lines
// that begin with its delimiter, "--" and the boundary of its Content-Type
// (read by GMime), up to the closing one (RFC 2046); 0 without a boundary.
std::size_t form_parts(const std::string& content_type, const std::string& body, std::size_t most) {
    start_gmime();
    GMimeContentType* type = g_mime_content_type_parse(nullptr, content_type.c_str());
    const char* boundary = type != nullptr ? g_mime_content_type_get_parameter(type, "boundary") : nullptr;
    const bool bounded = boundary != nullptr;
    const std::string delimiter = "--" + std::string(bounded ? boundary : "");
    if (type != nullptr) g_object_unref(type);
    if (!bounded) return 0;
    std::size_t parts = 0;
    for (std::size_t at = body.find(delimiter); at != std::string::npos; at = body.find(delimiter, at + 1)) {
        if (at != 0 && body[at - 1] != '\n') continue;  // within a line: no delimiter
        if (body.compare(at + delimiter.size(), 2, "--") == 0 || ++parts > most) break;
    }
    return parts;
}

// The file of a multipart/form-data body: its one part that has a file
// name, decoded. A problem when there is not exactly one, or the body has no
// closing delimiter (RFC 2046: what came may be cut short).
outcome::Checked<std::string> uploaded_file(const std::string& content_type, const std::string& body) {
    start_gmime();
    // GMime reads a MIME entity: the request's Content-Type is its header.
    const std::string entity = "Content-Type: " + content_type + "\r\n\r\n" + body;
    GMimeStream* in = g_mime_stream_mem_new_with_buffer(entity.data(), entity.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(in);
    GMimeParserOptions* options = g_mime_parser_options_new();
    int truncated = 0;
    g_mime_parser_options_set_warning_callback(options, on_parser_warning, &truncated);
    GMimeObject* top = g_mime_parser_construct_part(parser, options);
    g_mime_parser_options_free(options);
    g_object_unref(parser);
    g_object_unref(in);
    outcome::Checked<std::string> result = outcome::Problem{"a form upload needs one file"};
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
    if (truncated > 0) {
        result = outcome::Problem{"a form upload must end with its closing boundary"};
    } else if (files == 1 && g_mime_part_get_content(file) != nullptr) {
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
Response batch(const engine::StationSet& set, std::string_view query, const Request& request) {
    const Params params = parameters(query);
    if (!starts_with_nocase(request.content_type, "multipart/form-data"))
        return answer(batch_table(set, params, request.body));
    if (form_parts(request.content_type, request.body, max_form_parts) > max_form_parts)
        return refusal(413, "a form upload has at most " + std::to_string(max_form_parts) + " parts");
    const outcome::Checked<std::string> file = uploaded_file(request.content_type, request.body);
    if (const outcome::Problem* why = std::get_if<outcome::Problem>(&file)) return refusal(400, why->text);
    return answer(batch_table(set, params, std::get<std::string>(file)));
}

// A page file, or the one byte range of it that `range` asks for. A Range
// not in bytes=FIRST-LAST, bytes=FIRST- or bytes=-SUFFIX form is ignored.
Response page_file(const PageFile& f, std::string_view range) {
    Response whole{200, std::string(f.type), std::string(f.body), {}, {}};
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
            "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size), {}};
}

// The page in the language of the query's lang= or else of Accept-Language,
// which the answer then varies with.
Response page_index(const PageFile& f, std::string_view query, const Request& request) {
    const Params params = parameters(query);
    const auto lang = params.find("lang");
    const std::string_view asked = lang == params.end() ? std::string_view{} : std::string_view(lang->second);
    const LanguageChoice choice = choose_language(asked, request.accept_language);
    const outcome::Checked<std::string>& page = page_in(choice.language);
    if (const outcome::Problem* why = std::get_if<outcome::Problem>(&page))
        return refusal(500, why->subject + ": " + why->text);
    Response r = page_file(PageFile{f.path, f.type, std::get<std::string>(page)}, request.range);
    if (choice.by_header) r.vary = "Accept-Language";
    return r;
}

// The path and query of a request's target. Besides the origin-form
// (/path?query), a server must take the absolute-form (RFC 9112 §3.2.2:
// http://host/path?query), read here by uriparser; any other target is taken
// as a path, which no route has.
struct Target {
    std::string_view path, query;
};

Target target_of(std::string_view target) {
    const auto split = [](std::string_view origin) {
        const std::size_t question = origin.find('?');
        return Target{origin.substr(0, question),
                      question == std::string_view::npos ? std::string_view{} : origin.substr(question + 1)};
    };
    if (target.starts_with('/')) return split(target);
    UriUriA uri;
    const char* error = nullptr;
    if (::uriParseSingleUriExA(&uri, target.data(), target.data() + target.size(), &error) != URI_SUCCESS)
        return {target, {}};
    const auto text = [](const UriTextRangeA& r) {
        return r.first == nullptr ? std::string_view{} : std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
    };
    const bool absolute = equals_nocase(text(uri.scheme), "http") || equals_nocase(text(uri.scheme), "https");
    Target t{target, {}};
    if (absolute && uri.hostText.first != nullptr && uri.fragment.first == nullptr) {
        // A path's first segment follows its slash; no path is "/".
        const char* path = uri.pathHead != nullptr ? uri.pathHead->text.first - 1 : nullptr;
        const char* end = uri.query.first != nullptr ? uri.query.first - 1 : target.data() + target.size();
        t.path = path != nullptr ? std::string_view(path, static_cast<std::size_t>(end - path)) : "/";
        t.query = text(uri.query);
    }
    ::uriFreeUriMembersA(&uri);
    return t;
}

Response not_allowed(std::string_view allow) {
    Response r = refusal(405, "method not allowed");
    r.allow = allow;
    return r;
}

// The station set a request is answered from, and its file's SHA-256.
struct Stations {
    const engine::StationSet& set;
    std::string_view sha256;
};

// A resource: its path, whether it is posted to (else got with GET or
// HEAD), and its answer.
struct Route {
    std::string_view path;
    bool posted;
    Response (*answer)(const Stations& stations, std::string_view query, const Request& request);
};

constexpr Route routes[] = {
    {"/api/gravity", false, [](const Stations& s, std::string_view query, const Request&) {
         return answer(gravity(s.set, parameters(query)));
     }},
    {"/api/stations", false, [](const Stations& s, std::string_view query, const Request&) {
         return answer(kept_stations(s.set, parameters(query)));
     }},
    {"/api/station-map", false, [](const Stations& s, std::string_view query, const Request&) {
         return answer(station_map(s.set, parameters(query)));
     }},
    {"/api/sheet", false, [](const Stations& s, std::string_view query, const Request&) {
         return answer(sheet(s.set, parameters(query), engine::stamp_now(), s.sha256));
     }},
    {"/api/batch", true, [](const Stations& s, std::string_view query, const Request& request) {
         return batch(s.set, query, request);
     }},
    {"/healthz", false, [](const Stations&, std::string_view, const Request&) {
         return Response{200, "text/plain", "ok\n", {}, {}};
     }},
    {"/basemap.json", false, [](const Stations&, std::string_view, const Request&) {
         return answer(basemap_lines());
     }},
};

}  // namespace

Response respond(const engine::StationSet& set, const Request& request, std::string_view stations_sha256) {
    const Stations stations{set, stations_sha256};
    const Target target = target_of(request.target);
    const bool get = request.method == "GET" || request.method == "HEAD";
    // A known path and a method it does not take: 405, naming those it takes.
    for (const Route& route : routes) {
        if (target.path != route.path) continue;
        if (route.posted ? request.method != "POST" : !get) return not_allowed(route.posted ? "POST" : "GET, HEAD");
        return route.answer(stations, target.query, request);
    }
    for (const PageFile& f : page_files()) {
        if (target.path != f.path) continue;
        if (!get) return not_allowed("GET, HEAD");
        return f.path == "/" ? page_index(f, target.query, request) : page_file(f, request.range);
    }
    return refusal(404, "not found");
}

std::string_view route_of(std::string_view target) {
    const std::string_view path = target_of(target).path;
    for (const Route& route : routes)
        if (path == route.path) return route.path;
    for (const PageFile& f : page_files())
        if (path == f.path) return f.path;
    return "other";
}

}  // namespace serve
