// Output streams, opening and closing files, the progress line, and the two
// ways a run ends.
#include <cerrno>
#include <cfenv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "text/text.hpp"

namespace text {
namespace {

void put(Unit& u, std::string_view bytes) {
    if (u.into != nullptr) {
        u.into->append(bytes);
        return;
    }
    if (u.read_only) fail("a write", u.name, "Cannot write to file opened for READ");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), u.fp) == bytes.size();
    // The console is handed every line as it is written, so a prompt shows
    // before the program waits for its answer.
    if (!written || (u.console && std::fflush(u.fp) != 0))
        fail("a write", u.name, std::strerror(errno));
}

std::string open_failure(const std::string& name, int err) {
    if (err == EACCES) return "Permission denied trying to open file '" + name + "'";
    if (err == EISDIR) return "'" + name + "' is a directory";
    return std::strerror(err);
}

}  // namespace

Unit& console() {
    static Unit u{stdout, "standard output", true, false};
    return u;
}

void write(Unit& u, std::span<const Piece> pieces, std::span<const Value> values, Ending ending) {
    put(u, render(pieces, values, ending));
}

void write(Unit& u, std::initializer_list<Piece> pieces, std::initializer_list<Value> values,
           Ending ending) {
    write(u, std::span<const Piece>(pieces.begin(), pieces.size()),
          std::span<const Value>(values.begin(), values.size()), ending);
}

void empty_record(Unit& u) { put(u, "\r\n"); }

outcome::Failure open(Unit& u, const std::string& name, Mode mode) {
    const auto failure = [&](std::string reason) { return outcome::Problem{std::move(reason), name}; };
    u = Unit{nullptr, "file '" + name + "'", false, false};
    using std::filesystem::file_type;
    std::error_code ec;
    const file_type type = std::filesystem::status(name, ec).type();
    if (type == file_type::directory) return failure(open_failure(name, EISDIR));
    // Opening a pipe waits for its other end, and a device may never end a
    // line (/dev/zero): a file to read must be a plain file, a file to write
    // no pipe or socket. Any other type is left to the open itself.
    const bool pipe = type == file_type::fifo || type == file_type::socket;
    const bool device = type == file_type::character || type == file_type::block;
    if ((mode == Mode::must_exist && (pipe || device)) || (mode == Mode::create_or_replace && pipe))
        return failure("'" + name + "' is not a regular file");
    errno = 0;
    switch (mode) {
        case Mode::must_not_exist:
            u.fp = std::fopen(name.c_str(), "wbx");
            break;
        case Mode::must_exist:
            u.fp = std::fopen(name.c_str(), "rb");
            break;
        case Mode::create_or_replace:
            u.fp = std::fopen(name.c_str(), "wb");
            // A file that exists but may not be written is opened for reading
            // only; its first write fails.
            if (u.fp == nullptr && errno == EACCES) {
                u.fp = std::fopen(name.c_str(), "rb");
                u.read_only = u.fp != nullptr;
                if (u.fp == nullptr) errno = EACCES;
            }
            break;
    }
    if (u.fp == nullptr) return failure(open_failure(name, errno));
    return std::nullopt;
}

void open_or_fail(Unit& u, const std::string& name, Mode mode) {
    if (const outcome::Failure f = open(u, name, mode)) fail("the open", "file '" + name + "'", f->text);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

void close(Unit& u) {
    if (u.fp == nullptr) return;
    std::FILE* fp = u.fp;
    u.fp = nullptr;
    if (std::fclose(fp) != 0) fail("the close", u.name, std::strerror(errno));
}


std::string exception_note() {
    const int raised = std::fetestexcept(FE_ALL_EXCEPT);
    std::string flags;
    if (raised & FE_INVALID) flags += " IEEE_INVALID_FLAG";
    if (raised & FE_DIVBYZERO) flags += " IEEE_DIVIDE_BY_ZERO";
    if (raised & FE_OVERFLOW) flags += " IEEE_OVERFLOW_FLAG";
    if (raised & FE_UNDERFLOW) flags += " IEEE_UNDERFLOW_FLAG";
#if defined(__SSE__)
    // The SSE unit keeps a sticky denormal-operand flag (bit 1 of MXCSR).
    if (_mm_getcsr() & 0x2u) flags += " IEEE_DENORMAL";
#endif
    if (flags.empty()) return "";
    return "Note: The following floating-point exceptions are signalling:" + flags;
}

void stop(std::string_view stop_text) {
    std::string err = exception_note();
    if (!err.empty()) err += '\n';
    err += "STOP ";
    err += stop_text;
    err += '\n';
    throw RunEnd{0, std::move(err)};
}

void fail(std::string_view place, std::string_view stream, std::string_view reason) {
    std::string err = "Run-time error at ";
    err += place;
    err += " (";
    err += stream;
    err += ")\nError: ";
    err += reason;
    err += '\n';
    throw RunEnd{2, std::move(err)};
}

}  // namespace text
