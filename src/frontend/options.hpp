// The options every program spells the same way: a program that takes support
// points, threads, an output file or a version takes them from here, so a new
// program gets the same names by using these.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

#include "collocation/collocation.hpp"

namespace frontend {

// -n,--points N: the support points, 1 to 50.
template <typename Count>
CLI::Option* add_points(CLI::App& app, Count& n, const std::string& help) {
    return app.add_option("-n,--points", n, help)->check(CLI::Range(1, collocation::nmxsup))->type_name("N");
}

// -j,--jobs N: threads, 1 to `most`. `old_name` ("--threads"), when given,
// is an earlier spelling still taken for one version.
template <typename Count>
CLI::Option* add_jobs(CLI::App& app, Count& jobs, const std::string& help, int most = 1024,
                      const std::string& old_name = "") {
    const std::string names = old_name.empty() ? "-j,--jobs" : "-j,--jobs," + old_name;
    return app.add_option(names, jobs, help)->check(CLI::Range(1, most))->type_name("N");
}

// -o,--output FILE.
inline CLI::Option* add_output(CLI::App& app, std::string& path, const std::string& help) {
    return app.add_option("-o,--output", path, help)->type_name("FILE");
}

// --version: "PROGRAM VERSION".
inline void add_version(CLI::App& app, std::string_view program) {
    app.set_version_flag("--version", std::string(program) + " " + VELMORA_VERSION);
}

}  // namespace frontend
