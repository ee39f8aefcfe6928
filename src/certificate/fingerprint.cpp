// SHA-256 by nettle.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "certificate/certificate.hpp"
#include "points/points.hpp"

namespace certificate {
namespace {

// Turns bytes, files and a computation's inputs into the texts that identify them on the
// certificate, and reads the language choice. Both hashing routines fill a nettle context and end
// in this helper, which finishes a copy because taking the digest resets the context it is given.
// The line of inputs is itself hashed for the page, so a change in its order, spacing or number
// format changes that fingerprint.
std::string hex(const sha256_ctx& ctx_in) {
    sha256_ctx ctx = ctx_in;
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&ctx, digest.size(), digest.data());
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : digest) {
        // High half first, so the byte 0x3f becomes "3f".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return hex(ctx);
}

outcome::Checked<std::string> sha256_of_file(const std::string& path) {
    const auto failed = [&](std::string why) { return outcome::Problem{std::move(why), path}; };
    // O_NONBLOCK: a FIFO is refused below, not waited for.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed("not a regular file");
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::array<std::uint8_t, 1 << 16> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return failed(std::strerror(err));
        }
        if (n == 0) break;
        // A read may return less than the buffer holds, so just the n bytes it delivered are
        // hashed.
        sha256_update(&ctx, static_cast<std::size_t>(n), buf.data());
    }
    ::close(fd);
    return hex(ctx);
}

std::string inputs_line(const engine::Result& r, const engine::Answers& a) {
    using points::format_number;
    // The same two answers hold x and y for grid input, otherwise latitude and longitude; the EPSG
    // code tells the cases apart.
    const std::string where = r.point.grid ? "EPSG:28992 x=" + format_number(a.rdx) + " y=" + format_number(a.rdy)
                                           : "EPSG:4326 lat=" + format_number(a.rdx) + " lon=" + format_number(a.rdy);
    return where + " h=" + format_number(a.hnap) + " sd_h=" + format_number(a.sh) + " n=" + std::to_string(a.nsupa);
}

outcome::Checked<Language> parse_language(std::string_view name) {
    std::string lower(name);
    // Folds ASCII letters alone, whatever the locale: "NL" becomes "nl".
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "nl") return Language::nl;
    if (lower == "en") return Language::en;
    return outcome::Problem{"lang: must be nl or en", "lang"};
}

}  // namespace certificate
