// Checks a velmora-grid raster against velmora-batch's output on its cell
// centres (rows with id = the cell's index, row by row): the same status and
// the same doubles in g, sd_g, anomaly and sd_anomaly, NaN where there is no
// result. Prints the count of cells checked; exit 1 at the first difference.
//
//   grid_check RASTER BATCH_OUTPUT
#include <gdal_priv.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> f(1);
    for (const char c : line) {
        if (c == ',') f.emplace_back();
        else f.back() += c;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: grid_check RASTER BATCH_OUTPUT\n", stderr);
        return 2;
    }
    GDALAllRegister();
    GDALDataset* ds = GDALDataset::Open(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY);
    if (ds == nullptr) return 2;
    const std::size_t cells = static_cast<std::size_t>(ds->GetRasterXSize()) * static_cast<std::size_t>(ds->GetRasterYSize());
    // Bands g, sd_g, anomaly, sd_anomaly, status, a row of the raster at a time.
    const int wanted[] = {1, 2, 3, 4, 6};
    const char* columns[] = {"g", "sd_g", "anomaly", "sd_anomaly"};
    std::ifstream in(argv[2]);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> names = split(line);
    std::vector<std::size_t> at;
    for (const char* c : columns)
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == c) at.push_back(i);
    const int cols = ds->GetRasterXSize();
    std::vector<double> row(static_cast<std::size_t>(cols) * 5);
    std::size_t checked = 0;
    for (std::size_t k = 0; k < cells && std::getline(in, line); ++k) {
        const auto col = static_cast<int>(k % static_cast<std::size_t>(cols));
        if (col == 0) {
            for (int b = 0; b < 5; ++b)
                if (ds->GetRasterBand(wanted[b])->RasterIO(GF_Read, 0, static_cast<int>(k / static_cast<std::size_t>(cols)), cols, 1,
                                                           row.data() + b * cols, cols, 1, GDT_Float64, 0, 0, nullptr) != CE_None)
                    return 2;
        }
        const std::vector<std::string> f = split(line);
        const std::string status_key = "STATUS_" + std::to_string(static_cast<int>(row[static_cast<std::size_t>(4 * cols + col)]));
        const char* status = ds->GetMetadataItem(status_key.c_str());
        bool same = f[0] == std::to_string(k) && status != nullptr && f[1] == status;
        for (std::size_t b = 0; same && b < 4; ++b) {
            const double v = row[b * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col)];
            if (f[1] != "ok") {
                same = std::isnan(v);
                continue;
            }
            double w = 0;
            const std::string& t = f[at[b]];
            std::from_chars(t.data(), t.data() + t.size(), w);
            same = std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(w);
        }
        if (!same) {
            std::printf("cell %zu differs: batch row '%s'\n", k, line.c_str());
            return 1;
        }
        ++checked;
    }
    GDALClose(ds);
    if (checked != cells) {
        std::printf("%zu of %zu cells in the batch output\n", checked, cells);
        return 1;
    }
    std::printf("%zu cells equal\n", checked);
    return 0;
}
