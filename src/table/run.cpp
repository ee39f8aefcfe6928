// The streaming driver: a chunk of rows is read and checked, computed on the
// worker threads along a curve over their positions and written in input
// order, then the next chunk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/order.hpp"
#include "engine/workers.hpp"
#include "points/points.hpp"
#include "report/report.hpp"
#include "table/table.hpp"
#include "text/text.hpp"

namespace table {

using points::answers_from;
using points::check_id;
using points::Checked;
using points::Column;
using points::column_names;
using points::Header;
using points::input_names;
using points::output_row;
using points::PointText;
using points::Problem;
using points::read_header;

namespace {

// The folder of the sheets, and the ids this run has given sheets to. Each
// sheet is made in the folder's stage and renamed into place (output::Stage).
// The ids are kept on disk, not in memory, so a run of any length holds
// none: each is a symlink in a hidden folder of the run, named by the id in
// lower case (ID.out and id.out are one file on some file systems) and
// pointing to "ROW ID" of the row that took it. Making one fails when the name
// is taken, which is the test for a repeat.
class SheetFolder {
public:
    SheetFolder() = default;
    SheetFolder(const SheetFolder&) = delete;
    SheetFolder& operator=(const SheetFolder&) = delete;
    ~SheetFolder() {
        if (ids_ >= 0) {
            remove_ids();
            ::close(ids_);
        }
    }

    // Makes the folder and its parents when needed; with `keep_ids`, the
    // folder of ids too; else why not, the folder its subject.
    outcome::Failure open(const std::filesystem::path& dir, bool keep_ids, const output::Claims* claims) {
        const auto failed = [&](std::string why) { return outcome::Problem{std::move(why), dir.string()}; };
        claims_ = claims;
        dir_ = dir;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return failed("cannot make the sheet folder " + dir.string() + ": " + ec.message());
        // No id starts with a dot, so neither the stage nor the ids name a sheet.
        auto made = output::Stage::make(dir.string(), "velmora-batch");
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&made))
            return failed("cannot open the sheet folder " + dir.string() + ": " + p->text);
        stage_.emplace(std::move(std::get<output::Stage>(made)));
        if (!keep_ids) return std::nullopt;
        const int fd = stage_->folder();
        for (int k = 0;; ++k) {
            ids_name_ = ".velmora-batch." + std::to_string(::getpid()) + "." + std::to_string(k) + ".ids";
            if (::mkdirat(fd, ids_name_.c_str(), 0700) == 0) break;
            if (errno != EEXIST) return failed("cannot make " + (dir / ids_name_).string() + ": " + std::strerror(errno));
        }
        ids_ = ::openat(fd, ids_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (ids_ < 0) return failed("cannot open " + (dir / ids_name_).string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    bool is_open() const { return stage_.has_value(); }
    bool keeps_ids() const { return ids_ >= 0; }

    // Gives ID.out to `row` unless an earlier row has it, else the row's
    // status, the id its subject.
    outcome::Failure claim(const std::string& id, std::uint64_t row) const {
        const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), "id", row}; };
        std::string key = id;
        for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const std::string mine = std::to_string(row) + " " + id;
        if (::symlinkat(mine.c_str(), ids_, key.c_str()) == 0) return std::nullopt;
        const int err = errno;
        std::array<char, 96> target{};
        const ssize_t n = err == EEXIST ? ::readlinkat(ids_, key.c_str(), target.data(), target.size()) : -1;
        const std::string_view seen(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::size_t blank = seen.find(' ');
        if (blank == std::string_view::npos)
            return refused("sheet: cannot write " + id + ".out: " + std::strerror(err != EEXIST ? err : EIO));
        return refused("id: same as row " + std::string(seen.substr(0, blank)) +
                       (seen.substr(blank + 1) == id ? "" : " but for case"));
    }

    // Writes the file `name` (ID.out, ID.pdf): made in the stage, synced and
    // renamed over the older one. A symlink or an older file of that name is
    // replaced, never followed; a file of the run, a device, a pipe or a
    // folder of that name is left as it is. Else why not, the name its subject.
    outcome::Failure write(const std::string& name, const std::string& bytes) const {
        const auto refused = [&](std::string why) { return outcome::Problem{"sheet: " + name + why, name}; };
        struct stat st {};
        if (::fstatat(stage_->folder(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISLNK(st.st_mode))
            return refused(" is not a regular file");
        auto created = stage_->create(name, 0644);
        if (const outcome::Problem* p = std::get_if<outcome::Problem>(&created))
            return outcome::Problem{"sheet: cannot write " + name + ": " + p->text, name};
        const int fd = std::get<int>(created);
        outcome::Failure failed = output::write_all(fd, bytes);
        if (::close(fd) != 0 && !failed) failed = outcome::Problem{std::strerror(errno)};
        // Looked at just before the rename, which replaces what is there then.
        if (!failed && claims_ != nullptr && claims_->role_at(stage_->folder(), name)) {
            stage_->discard(name);
            return refused(" is an input or output of this run");
        }
        if (!failed) failed = stage_->put(name, name);
        if (failed) {
            stage_->discard(name);
            return outcome::Problem{"sheet: cannot write " + name + ": " + failed->text, name};
        }
        return std::nullopt;
    }

    // The sheets put in place so far survive a power cut, or why not.
    outcome::Failure sync() const {
        outcome::Failure synced = stage_->sync_folder();
        if (!synced) return std::nullopt;
        return outcome::Problem{"cannot sync the sheet folder " + dir_.string() + ": " + synced->text, dir_.string()};
    }

private:
    // Removes the folder of ids with what it holds.
    void remove_ids() const {
        const int dup = ::fcntl(ids_, F_DUPFD_CLOEXEC, 0);
        if (DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ::unlinkat(ids_, e->d_name, 0);
            ::closedir(d);
        } else if (dup >= 0) {
            ::close(dup);
        }
        ::unlinkat(stage_->folder(), ids_name_.c_str(), AT_REMOVEDIR);
    }

    std::filesystem::path dir_;
    const output::Claims* claims_ = nullptr;
    std::optional<output::Stage> stage_;
    int ids_ = -1;
    std::string ids_name_;
};

// A row's numbers to compute with. Its texts for and by go only into a sheet,
// so a row keeps them only with sheets (in its Sheet): an item takes less than
// half the room it would with the answers, and a chunk holds twice the rows.
struct Numbers {
    double rdx = 0, rdy = 0, hnap = 0, sh = 0;
    std::int32_t nsupa = 0;
};

// What a row with a sheet holds beside: its texts, then its columns and its
// sheet until the sheet is written.
struct Sheet {
    engine::Text stropd = engine::make_text(""), strrek = engine::make_text("");
    std::optional<points::Row> cols;
    std::string text;
    std::string pdf;  // with Options::pdf
};

// One data row on its way through: checked on the reading thread, computed
// and rendered on a worker.
struct Item {
    std::string id;
    std::uint64_t row = 0;
    std::optional<Numbers> numbers;  // none: `line` already holds the row
    std::unique_ptr<Sheet> sheet;    // with sheets
    std::string line;
    bool ok = false;
};

// The answers of a row to compute.
engine::Answers answers_of(const Item& it) {
    engine::Answers a;
    a.rdx = it.numbers->rdx;
    a.rdy = it.numbers->rdy;
    a.hnap = it.numbers->hnap;
    a.sh = it.numbers->sh;
    a.nsupa = it.numbers->nsupa;
    if (it.sheet) {
        a.stropd = it.sheet->stropd;
        a.strrek = it.sheet->strrek;
    }
    return a;
}

std::string_view field(const CsvRecord& rec, const Header& h, Column c) {
    const auto& at = h.at[static_cast<std::size_t>(c)];
    if (!at || *at >= rec.fields.size()) return {};
    return rec.fields[*at];
}

// A number's text as the points layer reads it: with a decimal comma the
// comma is the point, and a point (a thousands separator) is refused.
std::string_view as_read(std::string_view text, bool decimal_comma, std::string& room) {
    if (!decimal_comma) return text;
    room.assign(text);
    for (char& c : room) c = c == ',' ? '.' : c == '.' ? ',' : c;
    return room;
}

// The fields of `rec` that velmora does not read, each followed by the delimiter.
void append_carried(std::string& out, const CsvRecord& rec, const Header& h, char delimiter) {
    for (const std::size_t i : h.carried) {
        if (i < rec.fields.size()) append_field(out, rec.fields[i], delimiter);
        out += delimiter;
    }
}

std::string fault_text(FieldFault f, std::size_t max_field) {
    switch (f) {
        case FieldFault::none: break;
        case FieldFault::stray_quote: return "a quote inside a field that is not quoted, or after its closing quote";
        case FieldFault::unclosed_quote: return "a quoted field not closed before the end of the input";
        case FieldFault::too_long: return "longer than " + std::to_string(max_field) + " bytes";
    }
    return "";
}

// The name of the column of field `i`, as the statuses name it.
std::string column_at(const Header& h, std::size_t i) {
    for (std::size_t c = 0; c < h.at.size(); ++c)
        if (h.at[c] == i) return std::string(input_names[c]);
    return "field " + std::to_string(i + 1);
}

std::string trimmed(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

void keep(Item& it, const engine::Answers& a, bool sheets) {
    it.numbers = Numbers{a.rdx, a.rdy, a.hnap, a.sh, a.nsupa};
    if (sheets) it.sheet = std::make_unique<Sheet>(Sheet{a.stropd, a.strrek, std::nullopt, "", ""});
}

// The row's id and answers, or its status.
Item prepare(const CsvRecord& rec, const Header& h, std::size_t columns, std::uint64_t row, const Options& options,
             std::size_t max_field, bool sheets) {
    Item it;
    it.row = row;
    const std::string given = trimmed(field(rec, h, Column::id));
    it.id = given.empty() ? std::to_string(row) : given;
    std::optional<Problem> problem;
    if (rec.fault != FieldFault::none) {
        problem = Problem{column_at(h, rec.fault_field) + ": " + fault_text(rec.fault, max_field)};
    } else if (rec.count != columns) {
        problem = Problem{"row: " + std::to_string(rec.count) + (rec.count == 1 ? " field" : " fields") +
                          ", the header has " + std::to_string(columns)};
    }
    if (!problem) problem = check_id(it.id);
    if (!problem) {
        const bool comma = options.dialect.decimal_comma;
        std::array<std::string, 5> room;
        const auto number = [&](Column c) { return as_read(field(rec, h, c), comma, room[static_cast<std::size_t>(c)]); };
        // An optional input without a column is left out: none.
        const auto optional_number = [&](Column c) -> std::optional<std::string_view> {
            if (!h.at[static_cast<std::size_t>(c)]) return std::nullopt;
            return number(c);
        };
        const PointText t{number(Column::x),
                          number(Column::y),
                          optional_number(Column::h),
                          optional_number(Column::sd_h),
                          optional_number(Column::n),
                          field(rec, h, Column::for_whom),
                          field(rec, h, Column::by_whom)};
        Checked<engine::Answers> a = answers_from(t, options.points, options.crs);
        if (Problem* p = std::get_if<Problem>(&a)) problem = std::move(*p);
        else keep(it, std::get<engine::Answers>(a), sheets);
    }
    append_carried(it.line, rec, h, options.dialect.delimiter);
    if (problem) {
        const auto cols = output_row(it.id, problem->text, points::status_input);
        append_row(it.line, cols, options.dialect.delimiter);
    }
    return it;
}

// A computed row whose sheet cannot be written keeps its figures; the status says why.
void refuse_sheet(Item& it, std::string why) {
    (*it.sheet->cols)[1] = std::move(why);
    (*it.sheet->cols)[2] = std::to_string(points::status_sheet);
    it.ok = false;
    it.sheet->text.clear();
    it.sheet->pdf.clear();
}

// Computes the row and renders it; with sheets, keeps its columns and
// renders its sheet until the sheet is written.
void compute(Item& it, const engine::StationSet& set, const Options& options, engine::Carry& carry) {
    const engine::Answers a = answers_of(it);
    const engine::Result r = engine::compute_next(set, points::point_of(options.crs, a), a, carry);
    it.ok = r.end == engine::End::complete;
    if (!it.sheet) {
        // Copied to a string of its own length: rendered in place, its
        // capacity would grow to half as much again, held for the chunk.
        thread_local std::string line;
        line.clear();
        append_result_row(line, it.id, r, a, options.dialect);
        if (it.line.empty()) {
            it.line = line;
        } else {
            it.line.reserve(it.line.size() + line.size());
            it.line += line;
        }
        return;
    }
    it.sheet->cols = output_row(it.id, r, a);
    if (options.dialect.decimal_comma) use_decimal_comma(*it.sheet->cols, r, a);
    if (!it.ok) return;
    it.sheet->text = report::sheet(r, a, options.stamp);
    if (!options.pdf) return;
    outcome::Checked<std::string> made = options.pdf(r, a);
    if (const Problem* p = std::get_if<Problem>(&made))
        refuse_sheet(it, "sheet: cannot make " + it.id + ".pdf: " + p->text);
    else it.sheet->pdf = std::move(std::get<std::string>(made));
}

// What a row holds from its reading to its writing: its item, in the chunk
// computed and again in the one read beside it; its place on the curve; its
// output row's text (about 20 numbers: 253 bytes on average over the country,
// 272 with the allocation's own); with sheets, its columns and its sheet
// (about 60 lines of 80 bytes) and its certificate until they are written.
std::size_t row_bytes(bool sheets, bool pdfs) {
    constexpr std::size_t line = 280;
    constexpr std::size_t columns = points::row_size * 32;
    constexpr std::size_t pdf = 64 * 1024;
    return 2 * sizeof(Item) + sizeof(engine::Placed) + line + (sheets ? sizeof(Sheet) + columns + 60 * 80 : 0) +
           (sheets && pdfs ? pdf : 0);
}

// The chunk's points to compute, placed on the curve.
std::vector<engine::Placed> placed(const std::vector<Item>& chunk, points::Crs crs) {
    std::vector<engine::Placed> points;
    for (std::size_t i = 0; i < chunk.size(); ++i)
        if (chunk[i].numbers) points.push_back({engine::curve_key(points::point_of(crs, answers_of(chunk[i]))), i});
    return points;
}


// The data rows as they are read: the reader after the header, the row count.
struct Rows {
    CsvReader& reader;
    const Header& header;
    std::size_t columns = 0;
    std::size_t max_field = 0;
    std::size_t chunk_rows = 0;
    bool sheets = false;  // rows keep their texts for their sheets
    std::uint64_t row = 0;
    bool more = true;  // the input has not ended
    CsvRecord rec;
};

// Reads and checks the next chunk of rows into `chunk`, up to rows.chunk_rows
// rows or, so that rows of long fields keep memory bounded too, 32 MiB of fields.
outcome::Failure read_chunk(Rows& rows, std::vector<Item>& chunk, const Options& options) {
    constexpr std::size_t chunk_bytes = std::size_t{32} << 20;
    std::size_t bytes = 0;
    // Grown by doubling, the chunk would hold up to twice its rows' room, and the old room beside the new.
    chunk.reserve(options.max_rows != 0 ? std::min<std::uint64_t>(rows.chunk_rows, options.max_rows)
                                        : rows.chunk_rows);
    while (rows.more && chunk.size() < rows.chunk_rows && bytes < chunk_bytes) {
        const CsvReader::Next next = rows.reader.next(rows.rec);
        if (next == CsvReader::Next::read_error)
            return outcome::stop_set(options.stop) ? outcome::stopped() : Problem{"cannot be read", "points"};
        if (next == CsvReader::Next::too_long)
            return Problem{"row " + std::to_string(rows.row + 1) + ": longer than " +
                               std::to_string(CsvLimits{}.max_line) + " bytes",
                           "points"};
        if (next == CsvReader::Next::end) {
            rows.more = false;
            break;
        }
        if (options.max_rows != 0 && rows.row == options.max_rows)
            return Problem{"more than " + std::to_string(options.max_rows) + " rows", "rows"};
        ++rows.row;
        for (const std::string& f : rows.rec.fields) bytes += f.size();
        chunk.push_back(prepare(rows.rec, rows.header, rows.columns, rows.row, options, rows.max_field, rows.sheets));
    }
    if (options.counters != nullptr) {
        options.counters->read.store(rows.row, std::memory_order_relaxed);
        options.counters->bytes.store(rows.reader.bytes_read(), std::memory_order_relaxed);
    }
    return std::nullopt;
}

// Computes the chunk's rows along the curve, then gives each computed row its
// sheet: claimed in input order, so that the first of two rows with one id
// gets it.
outcome::Failure compute_chunk(engine::Workers& pool, std::vector<Item>& chunk, const engine::StationSet& set,
                                  const Options& options, const SheetFolder& sheets) {
    std::vector<engine::Placed> points = placed(chunk, options.crs);
    if (options.counters != nullptr)
        options.counters->done.fetch_add(chunk.size() - points.size(), std::memory_order_relaxed);
    engine::run_along_curve(pool, points, [&](std::size_t i, engine::Carry& carry) {
        if (outcome::stop_set(options.stop)) return;
        compute(chunk[i], set, options, carry);
        if (options.counters != nullptr) options.counters->done.fetch_add(1, std::memory_order_relaxed);
    });
    if (outcome::stop_set(options.stop)) return outcome::stopped();
    if (sheets.keeps_ids()) {
        for (Item& it : chunk) {
            if (!it.ok) continue;
            if (outcome::Failure f = sheets.claim(it.id, it.row)) refuse_sheet(it, std::move(f->text));
        }
    }
    if (!sheets.is_open()) return std::nullopt;
    pool.run(chunk.size(), [&](std::size_t i, engine::Carry&) {
        Item& it = chunk[i];
        if (it.ok) {
            outcome::Failure f = sheets.write(it.id + ".out", it.sheet->text);
            if (!f && !it.sheet->pdf.empty()) f = sheets.write(it.id + ".pdf", it.sheet->pdf);
            if (f) refuse_sheet(it, std::move(f->text));
        }
        if (it.sheet) {
            it.sheet->text = std::string();
            it.sheet->pdf = std::string();
        }
    });
    if (const outcome::Failure f = sheets.sync()) return Problem{f->text, "sheets"};
    return std::nullopt;
}

// Writes the chunk's rows in input order, a piece at a time, each row let go
// once copied so that the chunk's text is not held twice; empties the chunk.
void write_chunk(std::ostream& out, std::vector<Item>& chunk, Totals& sum, char delimiter) {
    constexpr std::size_t write_bytes = std::size_t{1} << 20;
    std::string text;
    for (Item& it : chunk) {
        if (it.sheet && it.sheet->cols) append_row(it.line, *it.sheet->cols, delimiter);
        text += it.line;
        it.line = std::string();
        sum.ok += it.ok ? 1 : 0;
        if (text.size() >= write_bytes) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }
    sum.rows += chunk.size();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    chunk.clear();
}

// Computes chunk after chunk on the workers while another thread reads the
// next, so that reading and checking rows (a sixth of the work for rows in
// order) leaves no core idle; writes each chunk once computed. Ends with
// every row written, or why not.
outcome::Failure run_chunks(Rows& rows, std::ostream& out, const engine::StationSet& set, const Options& options,
                               const SheetFolder& sheets, Totals& sum) {
    engine::Workers pool(options.jobs);
    std::vector<Item> ready, next;
    if (outcome::Failure h = read_chunk(rows, ready, options)) return h;
    while (!ready.empty() && out) {
        outcome::Failure reading;
        std::exception_ptr thrown;  // ends the run as it would on this thread
        std::jthread ahead;
        if (rows.more) {
            ahead = std::jthread([&] {
                try {
                    reading = read_chunk(rows, next, options);
                } catch (...) {
                    thrown = std::current_exception();
                }
            });
        }
        if (outcome::Failure h = compute_chunk(pool, ready, set, options, sheets)) return h;
        write_chunk(out, ready, sum, options.dialect.delimiter);
        if (ahead.joinable()) ahead.join();
        if (thrown) std::rethrow_exception(thrown);
        if (reading) return reading;
        ready.swap(next);
    }
    return std::nullopt;
}

// The most columns a header may have.
constexpr std::size_t max_columns = 4096;

// A header whose names hold ';' when the delimiter is ',': a spreadsheet's
// file, read as one column. Refused, the delimiter its subject.
outcome::Failure other_delimiter(const std::vector<std::string>& names, const Dialect& dialect) {
    if (dialect.delimiter != ',') return std::nullopt;
    for (const std::string& name : names)
        if (name.find(';') != std::string::npos)
            return Problem{"header: '" + name.substr(0, 40) + (name.size() > 40 ? "...'" : "'") +
                               " holds ';' but the fields are separated by ','",
                           "delimiter"};
    return std::nullopt;
}

}  // namespace

outcome::Checked<Totals> run(std::istream& in, std::ostream& out, const engine::StationSet& set,
                             const Options& options) {
    Totals sum;
    const auto fail = [](std::string subject, std::string message) { return Problem{std::move(message), std::move(subject)}; };
    // Names are short: a first line longer than a field may be is refused
    // when it passes that (/dev/zero never ends its first line).
    CsvLimits header_limits;
    header_limits.max_line = header_limits.max_field;
    header_limits.max_fields = max_columns;
    CsvReader reader(in, header_limits, options.dialect.delimiter);
    CsvRecord rec;
    switch (reader.next(rec)) {
        case CsvReader::Next::record: break;
        case CsvReader::Next::end: return fail("points", "empty: no header line");
        case CsvReader::Next::read_error:
            return outcome::stop_set(options.stop) ? outcome::stopped() : fail("points", "cannot be read");
        case CsvReader::Next::too_long:
            return fail("points",
                        "header: longer than " + std::to_string(header_limits.max_line) + " bytes");
    }
    if (rec.fault != FieldFault::none)
        return fail("points", "header, column " + std::to_string(rec.fault_field + 1) + ": " +
                                                    fault_text(rec.fault, CsvLimits{}.max_field));
    if (rec.count > max_columns)
        return fail("points", "header: more than " + std::to_string(max_columns) + " columns");
    const std::vector<std::string> names = rec.fields;
    if (const outcome::Failure f = other_delimiter(names, options.dialect)) return *f;
    std::array<std::string_view, 8> called = input_names;
    for (std::size_t c = 0; c < called.size(); ++c)
        if (!options.called[c].empty()) called[c] = options.called[c];
    const Checked<Header> header = read_header(names, called);
    if (const Problem* p = std::get_if<Problem>(&header)) return fail("points", p->text);
    CsvLimits limits;
    limits.max_fields = names.size();
    reader.set_limits(limits);
    const Header& h = std::get<Header>(header);
    if (options.left_out) {
        std::vector<Column> defaulted;
        for (const Column c : {Column::h, Column::sd_h, Column::n})
            if (!h.at[static_cast<std::size_t>(c)]) defaulted.push_back(c);
        options.left_out(defaulted);
    }

    SheetFolder sheets;
    if (!options.sheets.empty()) {
        // Without an id column the ids are row numbers, which cannot repeat.
        const bool ids = h.at[static_cast<std::size_t>(Column::id)].has_value();
        if (const outcome::Failure f = sheets.open(options.sheets, ids, options.claims))
            return fail("sheets", f->text);
    }

    std::string text;
    std::vector<std::string> out_names;
    for (const std::size_t i : h.carried) out_names.push_back(names[i]);
    out_names.insert(out_names.end(), column_names.begin(), column_names.end());
    append_row(text, out_names, options.dialect.delimiter);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));

    // Rows are computed along a curve over a chunk's points (engine::run_along_curve):
    // as many as the ordering's memory budget holds with the next chunk read beside.
    const std::size_t chunk_rows =
        options.chunk_rows != 0 ? options.chunk_rows
                                : engine::order_window(row_bytes(sheets.is_open(), options.pdf != nullptr));
    Rows rows{reader, h, names.size(), limits.max_field, chunk_rows, sheets.is_open(), 0, true, {}};
    if (outcome::Failure halt = run_chunks(rows, out, set, options, sheets, sum)) return std::move(*halt);
    out.flush();
    if (!out) return fail("output", "cannot be written");
    return sum;
}

}  // namespace table
