// Fixed-column reading: lines of a station file (next_line with its 22-column
// cap, then I5 I5 I5 A7 decoded into the station table), and Columns with
// random lists of Iw and Aw fields. Every field is compared with a reader of
// the column rules written on its own here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "stations/stations.hpp"
#include "text/text.hpp"

namespace {

// The column rules: a field takes w columns from the current one (fewer where
// the record ends); in an integer field a comma ends the field and the next
// one starts after it.
class RefColumns {
public:
    explicit RefColumns(std::string_view rec) : rec_(rec) {}

    bool integer(std::size_t w, std::int32_t& v) {
        // An earlier field may have moved pos_ past the end of a short record. Clamping then gives
        // an empty field, where substr would throw.
        const std::size_t begin = std::min(pos_, rec_.size());
        std::string_view f = rec_.substr(begin, std::min(w, rec_.size() - begin));
        std::size_t width = w;
        // Only a comma within the w columns counts. With two fields of five, "12,345" gives 12 and
        // then 345. The width shrinks with it, so the last column is now the one before the comma.
        if (const std::size_t comma = f.find(','); comma != std::string_view::npos) {
            f = f.substr(0, comma);
            width = comma;
            pos_ = begin + comma + 1;
        } else {
            // Moves on by the full width even when the record ended sooner.
            pos_ = begin + w;
        }
        std::size_t i = 0;
        while (i < f.size() && f[i] == ' ') ++i;
        // A blank or empty field reads as 0 and is no error. This also catches a comma in the
        // first column and a width of zero, so width - 1 below cannot wrap round.
        if (i == f.size()) {
            v = 0;
            return true;
        }
        bool negative = false;
        if (f[i] == '+' || f[i] == '-') {
            // The field's last column counts, not the record's: in five columns "    -" is
            // refused, while a record ending after "  -" reads as 0.
            if (i == width - 1) return false;  // no sign in the last column
            negative = f[i] == '-';
            ++i;
        }
        long long m = 0;
        for (; i < f.size(); ++i) {
            // Blanks between digits are skipped: "1 2" is 12.
            if (f[i] == ' ') continue;
            if (f[i] < '0' || f[i] > '9') return false;
            m = m * 10 + (f[i] - '0');
            // Stopping here keeps m far from overflow however many digits follow. The limit is
            // that of a negative number; the sign is judged after the loop.
            if (m > 2147483648LL) return false;
        }
        if (m > (negative ? 2147483648LL : 2147483647LL)) return false;
        v = static_cast<std::int32_t>(negative ? -m : m);
        return true;
    }

    // Commas mean nothing here. When more than len characters are read the last ones are kept,
    // otherwise blanks follow: "ABCDE" gives "CDE" for len 3 and "ABCDE  " for len 7.
    std::string chars(std::size_t w, std::size_t len) {
        const std::size_t begin = std::min(pos_, rec_.size());
        std::string f(rec_.substr(begin, std::min(w, rec_.size() - begin)));
        pos_ = begin + w;
        if (f.size() > len) return f.substr(f.size() - len);
        f.resize(len, ' ');
        return f;
    }

private:
    std::string_view rec_;
    std::size_t pos_ = 0;
};

// Stricter than ==: it tells 0.0 from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void station_file(std::string_view bytes, bool through_file) {
    // Kept from one input to the next, so a slot may hold an older record; the checks below allow
    // for that by comparing with a copy taken just before.
    static stations::StationTable t;
    std::FILE* fp = nullptr;
    std::optional<text::Input> owned;
    // fmemopen wants a writable buffer that outlives the stream. An empty input goes by the view
    // instead, as a size of zero may be refused.
    std::string copy(bytes);
    if (through_file && !copy.empty()) {
        fp = fmemopen(copy.data(), copy.size(), "rb");
        if (fp == nullptr) return;
        owned.emplace(fp);
    } else {
        owned.emplace(bytes);
    }
    const auto lines = fuzz::split_lines(bytes);
    std::string_view line;
    std::size_t k = 0;
    text::Input::Outcome got;
    while ((got = owned->next_line(22, line)) == text::Input::Outcome::ok) {
        FUZZ_CHECK(k < lines.size(), "read past the last line");
        // The 22 columns are 5 + 5 + 5 + 7. What a longer line has beyond them is dropped and must
        // not turn up as the next line.
        const std::string_view want_line = lines[k].substr(0, 22);
        FUZZ_CHECK(line == want_line, "line " + std::to_string(k + 1) + " is '" + fuzz::shown(line) + "'");
        const std::string where = "record '" + fuzz::shown(line) + "'";

        RefColumns ref(line);
        std::int32_t iy = 0, ix = 0, iz = 0;
        // Reading stops at the first unreadable field. The order matters, as each field starts
        // where the one before ended, and the code after all three.
        const bool ok = ref.integer(5, iy) && ref.integer(5, ix) && ref.integer(5, iz);
        const std::string code = ok ? "0" + ref.chars(7, 7) : "";
        // Slots are used again from 0, so a file with more lines than the table has places is
        // still checked to its end.
        const auto slot = static_cast<std::int32_t>(k % stations::nmxinp);
        const auto e = static_cast<std::size_t>(slot);
        const auto before = t.stat[e];
        const bool decoded = stations::decode_record(line, slot, t);
        FUZZ_CHECK(decoded == ok, where + (ok ? ": rejected" : ": accepted"));
        // The check's reading of a record: the same codes, or the field that fails.
        const auto read = stations::read_record(line);
        FUZZ_CHECK(std::holds_alternative<stations::Record>(read) == ok, where + ": read_record disagrees");
        if (const auto* r = std::get_if<stations::Record>(&read))
            FUZZ_CHECK(r->iy == iy && r->ix == ix && r->iz == iz, where + ": read_record's codes");
        if (ok) {
            FUZZ_CHECK(std::string(t.stat[e].data(), 8) == code, where + ": code '" + fuzz::shown({t.stat[e].data(), 8}) + "'");
            // For example, codes 21500, 53000 and 30500 stand for latitude 52.15, longitude 5.3
            // and anomaly 0.5. The bits must agree, so the sum is made in integers before the one
            // division.
            FUZZ_CHECK(same_bits(t.yi[e], static_cast<double>(iy + 500000) / 10000.0), where + ": latitude");
            FUZZ_CHECK(same_bits(t.xi[e], static_cast<double>(ix) / 10000.0), where + ": longitude");
            FUZZ_CHECK(same_bits(t.zi[e], static_cast<double>(iz - 30000) / 1000.0), where + ": anomaly");
            FUZZ_CHECK(t.si[e] == 0.3, where + ": standard deviation");
        } else {
            FUZZ_CHECK(t.stat[e] == before, where + ": an unreadable record changed the table");
        }
        ++k;
    }
    // The loop ends on any outcome but ok, so a read error has to be told from the real end.
    FUZZ_CHECK(got == text::Input::Outcome::end_of_file, "the line reader failed on readable bytes");
    FUZZ_CHECK(k == lines.size(), "ended after " + std::to_string(k) + " of " + std::to_string(lines.size()) + " lines");
    if (fp != nullptr) std::fclose(fp);
}

void field_list(fuzz::Bytes& b) {
    struct Field {
        bool integer;
        std::size_t w, len;
    };
    std::vector<Field> fields(1 + b.below(6));
    for (auto& f : fields) f = {b.byte() % 2 == 0, b.below(13), b.below(10)};
    // Taken after the field list has used its bytes, so the record is whatever is left.
    const std::string_view rec = b.rest();
    text::Columns c(rec);
    RefColumns ref(rec);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const Field& f = fields[k];
        const std::string where = "record '" + fuzz::shown(rec) + "' field " + std::to_string(k + 1);
        if (f.integer) {
            // Both start at 11, so a reader that reports success without storing a number is
            // noticed, for instance on a blank field, where 0 is due.
            std::int32_t got = 11, want = 11;
            const bool ok = c.integer(static_cast<int>(f.w), got);
            FUZZ_CHECK(ok == ref.integer(f.w, want), where + ": readability");
            if (!ok) return;  // the record is unreadable: nothing after this field counts
            FUZZ_CHECK(got == want, where + ": " + std::to_string(got) + " instead of " + std::to_string(want));
        } else {
            // The filler shows up in the comparison if a character is left unwritten.
            std::string got(f.len, '#');
            c.chars(static_cast<int>(f.w), got);
            const std::string want = ref.chars(f.w, f.len);
            FUZZ_CHECK(got == want, where + ": '" + fuzz::shown(got) + "' instead of '" + fuzz::shown(want) + "'");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t mode = b.byte();
    // The lowest bit picks the test; the next one chooses between a stream and a view for the
    // station file.
    if (mode & 1u) field_list(b);
    else station_file(b.rest(), (mode & 2u) != 0);
    return 0;
}
