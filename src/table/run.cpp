// The streaming driver: a chunk of rows is read and checked, computed on the
// worker threads and written in input order, then the next chunk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "points/points.hpp"
#include "report/report.hpp"
#include "table/table.hpp"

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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The ids seen so far, each with the row that gave it first. This is the one
// thing of a run that grows with the number of rows: an 8-byte slot (at most
// 3/4 of the slots used), and the id's bytes after 6 bytes of length and row.
// Ids are compared without regard to case, since ID.out and id.out are one
// file on some file systems.
class IdSet {
public:
    struct Found {
        std::uint64_t row = 0;  // 0: the id is new
        bool same_case = true;
    };
    // Adds `id` (at most 64 bytes) for `row` (from 1) unless it is there already.
    Found add(std::string_view id, std::uint64_t row) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        const std::uint64_t tag = hash(id) & ~offset_mask;
        for (std::size_t i = index(hash(id));; i = (i + 1) & (slots_.size() - 1)) {
            std::uint64_t& slot = slots_[i];
            if (slot == 0) {
                slot = tag | (text_.size() + 1);
                text_ += static_cast<char>(id.size());
                for (int b = 0; b < 5; ++b) text_ += static_cast<char>((row >> (8 * b)) & 0xFF);
                text_ += id;
                ++used_;
                return {};
            }
            if ((slot & ~offset_mask) != tag) continue;
            const Entry seen = at(slot);
            if (seen.id.size() == id.size() && std::equal(seen.id.begin(), seen.id.end(), id.begin(),
                                                          [](char a, char b) { return lower(a) == lower(b); }))
                return {seen.row, seen.id == id};
        }
    }

private:
    // A slot: 0 when empty, else the high 24 bits of the id's hash and, in
    // the low 40 bits, 1 + the offset of its entry in text_.
    static constexpr std::uint64_t offset_mask = (std::uint64_t{1} << 40) - 1;
    struct Entry {
        std::string_view id;
        std::uint64_t row;
    };

    static std::uint64_t hash(std::string_view id) {
        std::uint64_t h = 1469598103934665603u;  // FNV-1a
        for (const char c : id) h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211u;
        return h ^ (h >> 29);
    }
    std::size_t index(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
    Entry at(std::uint64_t slot) const {
        const std::size_t off = (slot & offset_mask) - 1;
        std::uint64_t row = 0;
        for (int b = 4; b >= 0; --b) row = row << 8 | static_cast<unsigned char>(text_[off + 1 + static_cast<std::size_t>(b)]);
        return {std::string_view(text_).substr(off + 6, static_cast<unsigned char>(text_[off])), row};
    }
    void grow() {
        std::vector<std::uint64_t> old(std::max<std::size_t>(1024, slots_.size() * 2));
        old.swap(slots_);
        for (const std::uint64_t slot : old) {
            if (slot == 0) continue;
            std::size_t i = index(hash(at(slot).id));
            while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::string text_;
    std::size_t used_ = 0;
};

// Threads that run one job at a time over rows 0 .. count-1; the calling
// thread takes part.
class Pool {
public:
    explicit Pool(unsigned threads) : start_(threads), done_(threads) {
        for (unsigned t = 1; t < threads; ++t) {
            workers_.emplace_back([this] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stopping_) return;
                    work();
                    done_.arrive_and_wait();
                }
            });
        }
    }
    ~Pool() {
        stopping_ = true;
        start_.arrive_and_wait();
        for (std::thread& t : workers_) t.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void run(std::size_t count, const std::function<void(std::size_t)>& job) {
        job_ = &job;
        count_ = count;
        next_ = 0;
        start_.arrive_and_wait();
        work();
        done_.arrive_and_wait();
    }

private:
    void work() {
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) (*job_)(i);
    }

    std::barrier<> start_, done_;
    std::vector<std::thread> workers_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    bool stopping_ = false;
};

// An open folder for the sheets.
class SheetFolder {
public:
    SheetFolder() = default;
    SheetFolder(const SheetFolder&) = delete;
    SheetFolder& operator=(const SheetFolder&) = delete;
    ~SheetFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Makes the folder and its parents when needed. Empty on success, else why not.
    std::string open(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return "cannot make the sheet folder " + dir.string() + ": " + ec.message();
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return "cannot open the sheet folder " + dir.string() + ": " + std::strerror(errno);
        return "";
    }
    bool is_open() const { return fd_ >= 0; }

    // Writes ID.out: first to a new hidden file of this process (no id starts
    // with a dot, so it names no sheet), then renamed over ID.out. A symlink
    // or an older sheet of that name is replaced, never followed. Empty on
    // success, else why not.
    std::string write(const std::string& id, const std::string& bytes) const {
        const std::string name = id + ".out";
        const std::string temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
        const int fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return "sheet: cannot create " + temp + ": " + std::strerror(errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        const int write_errno = done < bytes.size() ? errno : 0;
        const bool closed = ::close(fd) == 0;
        if (write_errno != 0 || !closed || ::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
            const std::string why = std::strerror(write_errno != 0 ? write_errno : errno);
            ::unlinkat(fd_, temp.c_str(), 0);
            return "sheet: cannot write " + name + ": " + why;
        }
        return "";
    }

private:
    int fd_ = -1;
};

// One data row on its way through: checked on the reading thread, computed
// and rendered on a worker.
struct Item {
    std::string id;
    std::optional<engine::Answers> answers;  // none: `line` already holds the row
    std::string line;
    bool ok = false;
};

std::string_view field(const CsvRecord& rec, const Header& h, Column c) {
    const auto& at = h.at[static_cast<std::size_t>(c)];
    if (!at || *at >= rec.fields.size()) return {};
    return rec.fields[*at];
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

// The row's id and answers, or its status. Ids are registered in the order of
// the rows, so the first of two equal ids keeps it.
Item prepare(const CsvRecord& rec, const Header& h, std::size_t columns, std::uint64_t row, IdSet& ids,
             std::int32_t points, std::size_t max_field) {
    Item it;
    const std::string given = trimmed(field(rec, h, Column::id));
    it.id = given.empty() ? std::to_string(row) : given;
    std::optional<Problem> problem;
    if (rec.fault != FieldFault::none) {
        problem = Problem{column_at(h, rec.fault_field) + ": " + fault_text(rec.fault, max_field)};
    } else if (rec.count != columns) {
        problem = Problem{"row: " + std::to_string(rec.count) + (rec.count == 1 ? " field" : " fields") +
                          ", the header has " + std::to_string(columns)};
    }
    const std::optional<Problem> bad_id = check_id(it.id);
    if (!bad_id) {
        const IdSet::Found seen = ids.add(it.id, row);
        if (seen.row != 0 && !problem)
            problem = Problem{"id: same as row " + std::to_string(seen.row) + (seen.same_case ? "" : " but for case")};
    } else if (!problem) {
        problem = bad_id;
    }
    if (!problem) {
        const PointText t{field(rec, h, Column::x),    field(rec, h, Column::y),        field(rec, h, Column::h),
                          field(rec, h, Column::sd_h), field(rec, h, Column::n),        field(rec, h, Column::for_whom),
                          field(rec, h, Column::by_whom)};
        Checked<engine::Answers> a = answers_from(t, points);
        if (Problem* p = std::get_if<Problem>(&a)) problem = std::move(*p);
        else it.answers = std::get<engine::Answers>(a);
    }
    if (problem) {
        const auto cols = output_row(it.id, problem->text);
        append_row(it.line, cols);
    }
    return it;
}

void compute(Item& it, const engine::StationSet& set, const SheetFolder& sheets, const engine::Text& stamp) {
    try {
        const engine::Result r = engine::compute(set, *it.answers);
        auto cols = output_row(it.id, r, *it.answers);
        it.ok = r.end == engine::End::complete;
        if (it.ok && sheets.is_open()) {
            std::string why = sheets.write(it.id, report::sheet(r, *it.answers, stamp));
            if (!why.empty()) {
                cols[1] = std::move(why);
                it.ok = false;
            }
        }
        append_row(it.line, cols);
    } catch (const std::exception& e) {
        it.ok = false;
        it.line.clear();
        append_row(it.line, output_row(it.id, std::string("error: ") + e.what()));
    }
}

}  // namespace

Summary run(std::istream& in, std::ostream& out, const engine::StationSet& set, const Options& options) {
    Summary sum;
    const auto fail = [&](Summary::End end, std::string message) {
        sum.end = end;
        sum.message = std::move(message);
        return sum;
    };
    CsvReader reader(in);
    CsvRecord rec;
    switch (reader.next(rec)) {
        case CsvReader::Next::record: break;
        case CsvReader::Next::end: return fail(Summary::End::input_failed, "empty: no header line");
        case CsvReader::Next::read_error: return fail(Summary::End::input_failed, "cannot be read");
    }
    if (rec.fault != FieldFault::none)
        return fail(Summary::End::input_failed, "header, column " + std::to_string(rec.fault_field + 1) + ": " +
                                                    fault_text(rec.fault, CsvLimits{}.max_field));
    const std::vector<std::string> names = rec.fields;
    const Checked<Header> header = read_header(names, options.points != 0);
    if (const Problem* p = std::get_if<Problem>(&header)) return fail(Summary::End::input_failed, p->text);
    const Header& h = std::get<Header>(header);
    const CsvLimits limits{CsvLimits{}.max_field, names.size()};
    reader.set_limits(limits);

    SheetFolder sheets;
    if (!options.sheets.empty()) {
        std::string why = sheets.open(options.sheets);
        if (!why.empty()) return fail(Summary::End::sheets_failed, std::move(why));
    }

    std::string text;
    std::vector<std::string> out_names(column_names.begin(), column_names.end());
    append_row(text, out_names);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));

    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    Pool pool(jobs);
    IdSet ids;
    std::vector<Item> chunk;
    const std::size_t chunk_rows = std::max<std::size_t>(1, options.chunk_rows);
    // A chunk also ends after this many bytes of fields, so that rows of long
    // fields keep memory bounded too.
    constexpr std::size_t chunk_bytes = std::size_t{32} << 20;
    std::uint64_t row = 0;
    for (bool more = true; more && out;) {
        chunk.clear();
        std::size_t bytes = 0;
        while (chunk.size() < chunk_rows && bytes < chunk_bytes) {
            const CsvReader::Next next = reader.next(rec);
            if (next == CsvReader::Next::read_error) return fail(Summary::End::input_failed, "cannot be read");
            if (next == CsvReader::Next::end) {
                more = false;
                break;
            }
            if (options.max_rows != 0 && row == options.max_rows)
                return fail(Summary::End::too_many_rows, "more than " + std::to_string(options.max_rows) + " rows");
            ++row;
            for (const std::string& f : rec.fields) bytes += f.size();
            chunk.push_back(prepare(rec, h, names.size(), row, ids, options.points, limits.max_field));
        }
        if (options.counters != nullptr) {
            options.counters->read.store(row, std::memory_order_relaxed);
            options.counters->bytes.store(reader.bytes_read(), std::memory_order_relaxed);
        }
        pool.run(chunk.size(), [&](std::size_t i) {
            Item& it = chunk[i];
            if (it.answers) compute(it, set, sheets, options.stamp);
            if (options.counters != nullptr) options.counters->done.fetch_add(1, std::memory_order_relaxed);
        });
        text.clear();
        for (const Item& it : chunk) {
            text += it.line;
            sum.ok += it.ok ? 1 : 0;
        }
        sum.rows += chunk.size();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    out.flush();
    if (!out) return fail(Summary::End::output_failed, "cannot be written");
    return sum;
}

}  // namespace table
