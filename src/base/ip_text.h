// IP addresses in log and event text: read leniently as the servers write them, written back in
// one canonical form so that the same address always compares and aggregates as the same value.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// `text` as a canonical address: dotted decimal for IPv4 (four parts, no leading zeros) and for
// IPv4-mapped IPv6 (a leading "::ffff:" is dropped), the compressed lower-case form of RFC 5952
// for other IPv6. "" for anything else: host names, ports, zones, brackets, white space.
std::string CanonicalIP(std::string_view text);

}  // namespace tarn
