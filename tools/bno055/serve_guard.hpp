// SPDX-License-Identifier: MIT
// Who may talk to `bno055 serve`, and what they may do.
//
// - Every request must name the server itself in Host (and in Origin when a browser sends
//   one): a page on another site that resolves its own name to this address (DNS
//   rebinding) is refused, and so is a form or script of another site.
// - Bound to a loopback address, only local programs reach the server and actions need
//   nothing more. Bound to any other address, every action needs the token printed at
//   start; the page, the event stream and /metrics may be read without it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace bno055tool {

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackAddress(const std::string& address);
// True for an IPv4 or IPv6 address literal (not a name).
bool isAddressLiteral(const std::string& address);
// 128 random bits from the kernel, as 32 hexadecimal digits.
std::string newToken();

class RequestGuard {
  public:
    // `bind` is the address the server listens on, `port` its port; `extra_hosts` are
    // further names the server may be reached by (--allow-host).
    RequestGuard(const std::string& bind, uint16_t port, const std::set<std::string>& extra_hosts);

    bool loopbackOnly() const { return loopback_only_; }
    const std::string& token() const { return token_; }

    // Empty when the Host header names this server; else the reason for refusing.
    std::optional<std::string> checkHost(const std::string& host_header) const;
    // Empty when there is no Origin or it is this server's own; else the reason.
    std::optional<std::string> checkOrigin(const std::string& origin_header) const;
    // Empty when an action may run with the token the request carries.
    std::optional<std::string> checkToken(const std::string& presented) const;

  private:
    bool knownHost(const std::string& host) const;

    uint16_t port_;
    bool loopback_only_;
    bool wildcard_;
    std::set<std::string> hosts_;
    std::string token_;
};

}  // namespace bno055tool
