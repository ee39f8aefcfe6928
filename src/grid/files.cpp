// The files a raster GDAL reads is made of.
#include <gdal_priv.h>

#include "grid/gdal_messages.hpp"
#include "grid/grid.hpp"

namespace grid {

std::vector<std::string> raster_files(const std::string& path) {
    GDALAllRegister();
    const GdalMessages quiet;  // a file GDAL cannot open is the reader's to report, later
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    std::vector<std::string> files;
    if (ds == nullptr) return files;
    const CPLStringList list(ds->GetFileList(), TRUE);
    for (int i = 0; i < list.size(); ++i) files.emplace_back(list[i]);
    GDALClose(ds);
    return files;
}

}  // namespace grid
