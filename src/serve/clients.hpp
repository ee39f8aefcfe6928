// Who a request comes from. Behind a reverse proxy every connection's peer is
// the proxy; the client is then named by the X-Forwarded-For the proxy adds,
// which is believed only from a peer given as a trusted proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "outcome/outcome.hpp"

namespace serve {

// Networks of either family; an address alone is a network of one host.
struct Networks {
    std::vector<boost::asio::ip::network_v4> v4;
    std::vector<boost::asio::ip::network_v6> v6;
};

// Adds ADDRESS or ADDRESS/BITS (IPv4 or IPv6, as Asio reads them) to `into`;
// a Problem naming the text when it is neither. An IPv4 address mapped into
// IPv6 (::ffff:a.b.c.d/BITS) is the IPv4 network it stands for, as peers are
// compared as IPv4; a prefix of fewer than 96 bits there is refused, as it is
// no IPv4 network.
outcome::Checked<Networks> add_network(Networks into, std::string_view text);

// 127.0.0.0/8 and ::1.
Networks loopback();

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d, the peer of a socket
// listening on [::]) as the IPv4 address it is; any other as it is.
boost::asio::ip::address plain(const boost::asio::ip::address& a);

bool contains(const Networks& networks, const boost::asio::ip::address& a);

// The first network of `networks` wider than /8 (IPv4) or /32 (IPv6), as text ("0.0.0.0/0"), or nothing:
// trusted as a proxy, anyone in it could name any client.
std::optional<std::string> too_wide(const Networks& networks);

// What the per-peer cap counts a client under: an IPv4 address as it is, an IPv6 address with the rest of
// its network of `v6_bits` ("2001:db8:1:2::/64"), since one site is given a whole /64 or more.
std::string cap_key(const boost::asio::ip::address& a, int v6_bits);

// The client of a request from `peer`, whose X-Forwarded-For fields, joined
// with commas in their order, are `forwarded_for`. From a peer that is not
// trusted: the peer, whatever the header says. From a trusted one: the last
// address of the list that is not itself trusted, since each proxy appends
// the peer it saw and only the part right of the last untrusted hop was
// written by trusted proxies; when every address is trusted, the first. The
// peer itself when the list is empty, or when an entry that must be read
// (one right of the client) is not a bare address: a trusted proxy wrote it
// wrong, and the address that surely connected is the safe one to count.
boost::asio::ip::address client_of(const boost::asio::ip::address& peer, const Networks& trusted,
                                   std::string_view forwarded_for);

}  // namespace serve
