// A points table of any bytes through the batch driver, with a station set
// that was never opened so that every computation ends at once. Whatever the
// bytes: no crash; a bad header writes nothing; otherwise one output row of
// the carried columns and every column of velmora per input record after the
// header, a status and its code in
// every row and no figures (no point is complete without stations) but a
// computed row's own h, sd_h and n, and the same output for any number of
// threads and any chunk size.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "table/table.hpp"
#include "fuzz_support.hpp"

namespace {

std::vector<table::CsvRecord> records(const std::string& bytes) {
    std::istringstream in(bytes);
    table::CsvReader reader(in);
    std::vector<table::CsvRecord> all;
    table::CsvRecord r;
    while (reader.next(r) == table::CsvReader::Next::record) all.push_back(r);
    return all;
}

struct Output {
    outcome::Checked<table::Totals> sum;
    std::string text;
};

Output run(const std::string& bytes, std::int32_t points, unsigned jobs, std::size_t chunk) {
    static const engine::StationSet none;
    table::Options o;
    o.points = points;
    o.jobs = jobs;
    o.chunk_rows = chunk;
    std::istringstream in(bytes);
    std::ostringstream out;
    Output r;
    r.sum = table::run(in, out, none, o);
    r.text = out.str();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t mode = b.byte();
    const std::int32_t points = (mode & 1u) ? 5 : 0;
    const std::string bytes(b.rest());

    const Output one = run(bytes, points, 1, 4096);
    if (const auto* p = std::get_if<outcome::Problem>(&one.sum)) {
        FUZZ_CHECK(one.text.empty(), "output written for a bad table: " + p->text);
        return 0;
    }
    const table::Totals& totals = std::get<table::Totals>(one.sum);
    const std::size_t data_rows = records(bytes).size() - 1;
    const std::vector<table::CsvRecord> out = records(one.text);
    FUZZ_CHECK(out.size() == data_rows + 1, std::to_string(out.size()) + " output records for " +
                                                std::to_string(data_rows) + " rows");
    FUZZ_CHECK(totals.rows == data_rows && totals.ok == 0, "summary counts");
    // The input's columns velmora does not read come first, carried as they are; then velmora's.
    FUZZ_CHECK(out[0].count >= points::row_size && out[0].fields.size() == out[0].count, "output header");
    const std::size_t carried = out[0].count - points::row_size;
    for (std::size_t k = 0; k < points::row_size; ++k)
        FUZZ_CHECK(out[0].fields[carried + k] == points::column_names[k], "output header");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const table::CsvRecord& r = out[i];
        FUZZ_CHECK(r.count == carried + points::row_size && r.fields.size() == r.count &&
                       r.fault == table::FieldFault::none,
                   "output record " + std::to_string(i));
        if (i == 0) continue;
        const auto field = [&](std::size_t k) -> const std::string& { return r.fields[carried + k]; };
        FUZZ_CHECK(!field(1).empty() && field(1) != "ok", "status of row " + std::to_string(i));
        FUZZ_CHECK(field(2) != "" && field(2) != "0", "status code of row " + std::to_string(i));
        const bool computed = field(2) != std::to_string(points::status_input);
        for (std::size_t k = 3; k < points::row_size; ++k) {
            const std::string_view name = points::column_names[k];
            const bool own = computed && (name == "h" || name == "sd_h" || name == "n");
            FUZZ_CHECK(field(k).empty() != own, "figure in row " + std::to_string(i));
        }
    }
    const Output chunked = run(bytes, points, 2, 1 + (mode >> 4));
    FUZZ_CHECK(chunked.text == one.text, "output depends on the threads or the chunks");
    return 0;
}
