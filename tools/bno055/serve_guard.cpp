// SPDX-License-Identifier: MIT
#include "serve_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bno055tool {

namespace {

constexpr std::size_t TOKEN_BYTES = 16;
constexpr unsigned char LOOPBACK_NET_V4 = 127;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "[::1]" -> "::1"; other hosts unchanged.
std::string unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Splits "host", "host:port", "[v6]" and "[v6]:port"; false for any other form.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    // name_end is the index just past the host. For a bracketed address that is after the ']', so
    // the colons inside are not taken for the port separator and the brackets stay in host.
    std::size_t name_end = 0;
    if (!text.empty() && text.front() == '[') {
        name_end = text.find(']');
        if (name_end == std::string::npos) return false;
        ++name_end;
    } else {
        // An IPv6 address without brackets fails later: "fe80::1" splits at its first colon into
        // host "fe80" and port ":1", which is not all digits.
        name_end = text.find(':');
        if (name_end == std::string::npos) name_end = text.size();
    }
    host = text.substr(0, name_end);
    const std::string rest = text.substr(name_end);
    if (rest.empty()) {
        port.clear();
        return !host.empty();
    }
    // From "[::1]:8055" the rest is ":8055" and the port "8055". "host:" fails on the empty port
    // and "[::1]x" on the missing colon. The outputs may be filled even when the result is false.
    port = rest.substr(1);
    return rest.front() == ':' && !host.empty() && !port.empty() &&
           port.find_first_not_of("0123456789") == std::string::npos;
}

// Adds the address of each interface in the text form inet_ntop gives. If the list cannot be read,
// the set is left as it was.
void addInterfaceAddresses(std::set<std::string>& hosts) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address, and ifa_addr is then null.
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
        }
        // Families other than IPv4 and IPv6 leave the text empty and add nothing.
        if (text[0] != '\0') hosts.insert(lower(text));
    }
    ::freeifaddrs(list);
}

}  // namespace

bool isAddressLiteral(const std::string& address) {
    // Sized for the larger IPv6 form, so either inet_pton call fits; only the return value
    // matters. A name such as "localhost" fails, which is why run() replaces it beforehand.
    std::array<unsigned char, sizeof(in6_addr)> buffer{};
    const std::string bare = unbracket(address);
    return ::inet_pton(AF_INET, bare.c_str(), buffer.data()) == 1 ||
           ::inet_pton(AF_INET6, bare.c_str(), buffer.data()) == 1;
}

bool isLoopbackAddress(const std::string& address) {
    const std::string bare = lower(unbracket(address));
    if (bare == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == LOOPBACK_NET_V4;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string newToken() {
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    std::size_t filled = 0;
    // getrandom() may be interrupted or return fewer bytes than asked, so the loop goes on from
    // what is already filled. Any other error throws, and no token is made from a partly filled
    // buffer.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            throw std::runtime_error(std::string("no random token: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // High half first, two digits for each byte: 0xA7 becomes "a7".
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0F];
    }
    return token;
}

RequestGuard::RequestGuard(const std::string& bind, uint16_t port,
                           const std::set<std::string>& extra_hosts)
    : port_(port), loopback_only_(isLoopbackAddress(bind)) {
    // Names are stored in lower case and the bind address without brackets, the form knownHost()
    // brings a request's host into before looking it up.
    const std::string bare = lower(unbracket(bind));
    wildcard_ = bare == "0.0.0.0" || bare == "::";
    hosts_.insert(bare);
    // A wildcard bind also accepts loopback connections, so the local names are valid there too.
    if (loopback_only_ || wildcard_) {
        hosts_.insert({"localhost", "127.0.0.1", "::1"});
    }
    if (wildcard_) {
        addInterfaceAddresses(hosts_);
    }
    if (!loopback_only_) {
        // The machine's own name, as a browser on the network would type it.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
            hosts_.insert(lower(name));
            hosts_.insert(lower(name) + ".local");
        }
        // A loopback guard keeps an empty token, and run() then leaves it out of the printed
        // address.
        token_ = newToken();
    }
    for (const std::string& host : extra_hosts) {
        hosts_.insert(lower(host));
    }
}

// Wants both the name and the port to match. On port 8055, "LOCALHOST:8055" passes, while
// "localhost:9000" and plain "localhost" do not.
bool RequestGuard::knownHost(const std::string& host) const {
    std::string name;
    std::string port;
    if (!splitHostPort(host, name, port)) return false;
    if (!port.empty() && port != std::to_string(port_)) return false;
    // Browsers omit the port only for the scheme's default.
    if (port.empty() && port_ != 80) return false;
    return hosts_.count(lower(unbracket(name))) > 0;
}

std::optional<std::string> RequestGuard::checkHost(const std::string& host_header) const {
    if (host_header.empty()) return std::string("the request has no Host header");
    if (!knownHost(host_header)) return "unknown Host '" + host_header + "'";
    return std::nullopt;
}

std::optional<std::string> RequestGuard::checkOrigin(const std::string& origin_header) const {
    // Clients other than browsers usually send no Origin, so its absence is no reason to refuse.
    if (origin_header.empty()) return std::nullopt;
    const std::string scheme = "http://";
    // Only plain http can match, since the scheme is compared as text. The Origin "null" that
    // browsers send for opaque origins fails here as well.
    if (origin_header.compare(0, scheme.size(), scheme) != 0 ||
        !knownHost(origin_header.substr(scheme.size()))) {
        return "requests from the page at '" + origin_header + "' are not accepted";
    }
    return std::nullopt;
}

std::optional<std::string> RequestGuard::checkToken(const std::string& presented) const {
    // Past this line the constructor has made a token, so the modulo below never divides by zero.
    if (loopback_only_) return std::nullopt;
    if (presented.empty()) return std::string("this action needs the token printed at start");
    // Compared in full whatever the first difference, so timing tells nothing.
    unsigned difference = presented.size() == token_.size() ? 0u : 1u;
    for (std::size_t i = 0; i < presented.size(); ++i) {
        difference |= static_cast<unsigned char>(presented[i]) ^
                      static_cast<unsigned char>(token_[i % token_.size()]);
    }
    if (difference != 0) return std::string("wrong token");
    return std::nullopt;
}

}  // namespace bno055tool
