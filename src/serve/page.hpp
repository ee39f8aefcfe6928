// The page of velmora-serve, compiled into the program from src/serve/page.
#pragma once

#include <span>
#include <string_view>

namespace serve {

struct PageFile {
    std::string_view path;  // "/" for index.html, else "/" and the file name
    std::string_view type;  // Content-Type
    std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace serve
