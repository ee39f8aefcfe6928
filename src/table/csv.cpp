// RFC 4180 reading and writing. A small state machine of our own: the CSV
// libraries packaged for the system either split lines before unquoting (no
// line ends in quoted fields), fix the column count at compile time, or stop
// the whole parse at the first malformed quote, while a points file needs a
// status for the bad row and the rest read on.
#include <algorithm>
#include <cstring>

#include "table/table.hpp"

namespace table {
namespace {

constexpr std::size_t block_size = 1 << 16;
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

CsvReader::CsvReader(std::istream& in, CsvLimits limits, char delimiter)
    : in_(in), limits_(limits), delimiter_(delimiter), buf_(block_size) {}

bool CsvReader::fill() {
    if (pos_ < end_) return true;
    pos_ = end_ = 0;
    if (failed_ || !in_.good()) return false;
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    end_ = static_cast<std::size_t>(in_.gcount());
    consumed_ += end_;
    if (in_.bad()) failed_ = true;
    if (!started_) {
        started_ = true;
        // read() fills the block unless the stream ends first, so the mark
        // is never split over two blocks.
        if (std::string_view(buf_.data(), end_).starts_with(byte_order_mark)) pos_ = byte_order_mark.size();
    }
    return pos_ < end_;
}

void CsvReader::flag(CsvRecord& r, FieldFault f) {
    if (r.fault == FieldFault::none) {
        r.fault = f;
        r.fault_field = r.count - 1;
    }
}

// Appends to the current field what its limits allow.
void CsvReader::keep(CsvRecord& r, const char* begin, const char* end) {
    if (r.count > limits_.max_fields) return;
    std::string& f = r.fields.back();
    const auto n = static_cast<std::size_t>(end - begin);
    const std::size_t room = limits_.max_field - std::min(f.size(), limits_.max_field);
    f.append(begin, std::min(n, room));
    if (n > room) flag(r, FieldFault::too_long);
}

bool CsvReader::take_line_end() {
    if (!fill()) return false;
    const char c = buf_[pos_];
    if (c != '\n' && c != '\r') return false;
    ++pos_;
    if (c == '\r' && fill() && buf_[pos_] == '\n') ++pos_;
    return true;
}

bool CsvReader::read_field(CsvRecord& r) {
    const char delimiter = delimiter_;
    const auto ends_unquoted_field = [delimiter](char c) {
        return c == delimiter || c == '"' || c == '\n' || c == '\r';
    };
    ++r.count;
    if (r.count <= limits_.max_fields) r.fields.emplace_back();
    bool quoted = fill() && buf_[pos_] == '"';
    if (quoted) ++pos_;
    for (;;) {
        if (!fill()) {
            if (quoted) flag(r, FieldFault::unclosed_quote);
            return false;
        }
        // Checked once a block, so a record may pass its limit by a block at most.
        if (consumed_ - end_ + pos_ - record_start_ > limits_.max_line) {
            too_long_ = true;
            return false;
        }
        const char* const begin = buf_.data() + pos_;
        const char* const end = buf_.data() + end_;
        if (quoted) {
            const char* q = static_cast<const char*>(std::memchr(begin, '"', static_cast<std::size_t>(end - begin)));
            if (q == nullptr) q = end;
            keep(r, begin, q);
            pos_ += static_cast<std::size_t>(q - begin);
            if (q == end) continue;
            ++pos_;  // the quote; the block may be refilled now
            if (fill() && buf_[pos_] == '"') {
                static constexpr char quote = '"';
                keep(r, &quote, &quote + 1);
                ++pos_;
            } else {
                quoted = false;
                // Only a separator or a line end may follow a closing quote.
                if (fill() && !ends_unquoted_field(buf_[pos_])) flag(r, FieldFault::stray_quote);
            }
            continue;
        }
        const char* stop = std::find_if(begin, end, ends_unquoted_field);
        keep(r, begin, stop);
        pos_ += static_cast<std::size_t>(stop - begin);
        if (stop == end) continue;
        if (*stop == '"') {
            // Read as a plain character, but the row is flagged.
            flag(r, FieldFault::stray_quote);
            keep(r, stop, stop + 1);
            ++pos_;
            continue;
        }
        if (*stop == delimiter) {
            ++pos_;
            return true;
        }
        take_line_end();
        return false;
    }
}

CsvReader::Next CsvReader::next(CsvRecord& r) {
    r.fields.clear();
    r.count = 0;
    r.fault = FieldFault::none;
    r.fault_field = 0;
    if (too_long_) return Next::too_long;
    while (take_line_end()) {
    }
    if (!fill()) return failed_ ? Next::read_error : Next::end;
    record_start_ = consumed_ - end_ + pos_;
    while (read_field(r)) {
    }
    if (too_long_) return Next::too_long;
    return failed_ ? Next::read_error : Next::record;
}

void append_field(std::string& out, std::string_view f, char delimiter) {
    const auto needs_quotes = [delimiter](char c) { return c == delimiter || c == '"' || c == '\r' || c == '\n'; };
    // One pass: find_first_of looks each character up in the set with a call of its own.
    if (std::none_of(f.begin(), f.end(), needs_quotes)) {
        out += f;
        return;
    }
    out += '"';
    for (const char c : f) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_row(std::string& out, std::span<const std::string> fields, char delimiter) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += delimiter;
        append_field(out, fields[i], delimiter);
    }
    out += '\n';
}

namespace {

// A number's text with a decimal comma (digits, sign, point and exponent only).
void comma_for_point(std::span<char> number) { std::replace(number.begin(), number.end(), '.', ','); }

}  // namespace

void append_result_row(std::string& out, std::string_view id, const engine::Result& r, const engine::Answers& a,
                       Dialect dialect) {
    const char d = dialect.delimiter;
    append_field(out, id, d);
    out += d;
    append_field(out, points::status(r.end), d);
    out += d;
    std::array<char, 32> buf;
    out += points::format_value(std::int32_t{points::status_code(r.end)}, buf);
    for (const points::Figure& f : points::figures) {
        out += d;
        if (!points::gives(r.end, f)) continue;
        const points::Value v = f.of(r, a);
        const std::string_view text = points::format_value(v, buf);
        // Numbers are rendered in `buf`; a station code is left as it is.
        if (dialect.decimal_comma && !std::holds_alternative<std::string_view>(v))
            comma_for_point({buf.data(), text.size()});
        append_field(out, text, d);
    }
    out += '\n';
}

void use_decimal_comma(points::Row& row, const engine::Result& r, const engine::Answers& a) {
    for (std::size_t i = 0; i < points::figures.size(); ++i) {
        const points::Figure& f = points::figures[i];
        if (points::gives(r.end, f) && !std::holds_alternative<std::string_view>(f.of(r, a)))
            comma_for_point(row[3 + i]);
    }
}

}  // namespace table
