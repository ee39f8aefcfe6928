/*
 * Decides which address a request is attributed to and the text key it is counted under.
 * add_network builds a list of networks, and client_of tests the peer and then the forwarded hops
 * against such a list through contains. Addresses pass through plain before a comparison, so both
 * spellings of an IPv4 host match the same network. Nothing is shared between calls.
 */
#include "serve/clients.hpp"

#include <optional>

namespace serve {
namespace {

namespace ip = boost::asio::ip;

// The list's items split at commas, with the blanks around each (RFC 9110's
// OWS) taken off; an empty item stays, so that it counts as malformed.
std::vector<std::string_view> items(std::string_view list) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = list.find(',');
        // With no comma left, `comma` is npos and substr takes the whole rest; an empty list thus
        // yields one empty item, never zero items.
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        out.push_back(item);
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

std::optional<ip::address> address_of(std::string_view text) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return plain(a);
}

}  // namespace

// `into` is taken by value, so a refusal leaves the caller's list as it was unless it was moved
// in.
outcome::Checked<Networks> add_network(Networks into, std::string_view text) {
    const outcome::Problem bad{"'" + std::string(text) + "' is not ADDRESS or ADDRESS/BITS"};
    boost::system::error_code ec;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        const std::optional<ip::address> a = address_of(text);
        if (!a) return bad;
        const ip::address p = plain(*a);
        if (p.is_v4()) into.v4.push_back(ip::network_v4(p.to_v4(), 32));
        else into.v6.push_back(ip::network_v6(p.to_v6(), 128));
        return into;
    }
    // Asio reads the prefix length too; the network keeps the address given,
    // and is compared by its canonical form.
    const std::string s(text);
    if (s.find(':') == std::string::npos) {
        const ip::network_v4 n = ip::make_network_v4(s, ec);
        if (ec) return bad;
        into.v4.push_back(n.canonical());
    } else {
        const ip::network_v6 n = ip::make_network_v6(s, ec);
        if (ec) return bad;
        if (n.address().is_v4_mapped()) {
            if (n.prefix_length() < 96)
                return outcome::Problem{"'" + s + "' is an IPv4-mapped address with fewer than 96 bits"};
            const ip::address_v4 v4 = ip::make_address_v4(ip::v4_mapped, n.address());
            into.v4.push_back(ip::network_v4(v4, n.prefix_length() - 96).canonical());
            return into;
        }
        into.v6.push_back(n.canonical());
    }
    return into;
}

Networks loopback() {
    return {{ip::make_network_v4("127.0.0.0/8")}, {ip::network_v6(ip::address_v6::loopback(), 128)}};
}

ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

bool contains(const Networks& networks, const ip::address& address) {
    const ip::address a = plain(address);
    if (a.is_v4()) {
        for (const ip::network_v4& n : networks.v4)
            if (ip::network_v4(a.to_v4(), n.prefix_length()).canonical() == n) return true;
        return false;
    }
    for (const ip::network_v6& n : networks.v6)
        if (ip::network_v6(a.to_v6(), n.prefix_length()).canonical() == n) return true;
    return false;
}

ip::address client_of(const ip::address& peer, const Networks& trusted, std::string_view forwarded_for) {
    if (!contains(trusted, peer) || forwarded_for.empty()) return peer;
    const std::vector<std::string_view> hops = items(forwarded_for);
    std::optional<ip::address> first;
    // For "A, B, T" with only T trusted, T is passed over and B returned; A is never parsed, so a
    // malformed A changes nothing.
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        first = address_of(*hop);
        if (!first) return peer;
        if (!contains(trusted, *first)) return *first;
    }
    // items gives at least one entry, so `first` is set here and holds the leftmost one.
    return *first;
}

std::optional<std::string> too_wide(const Networks& networks) {
    // Exactly /8 passes. IPv4 entries are reported before IPv6 ones, whatever order they were
    // added in.
    for (const ip::network_v4& n : networks.v4)
        if (n.prefix_length() < 8) return n.to_string();
    for (const ip::network_v6& n : networks.v6)
        if (n.prefix_length() < 32) return n.to_string();
    return std::nullopt;
}

std::string cap_key(const ip::address& a, int v6_bits) {
    const ip::address p = plain(a);
    if (p.is_v4()) return p.to_string();
    // `v6_bits` must be 0 to 128, or the network_v6 constructor throws. Clearing the host bits
    // gives neighbours in one network the same key.
    return ip::network_v6(p.to_v6(), static_cast<unsigned short>(v6_bits)).canonical().to_string();
}

}  // namespace serve
