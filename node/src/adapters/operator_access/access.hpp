#pragma once
// The two checks in front of the operator listener's routes: the Host guard
// (every request) and `authorize` (management requests).
//
// Trust of the token-less mode: a same-origin page on a loopback host may
// manage the node without a token. Origin and Host are only as honest as the
// client: any local process can send them, and with the insecure switch
// (OZRA_INSECURE_OPERATOR_API=1) on a non-loopback listener so can any remote
// client. The mode defends against foreign web pages in a browser, not
// against programs; a token is the answer for those.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace ozra::adapters::operator_access {

// What `authorize` refuses with: the status and the message of the answer.
struct AccessRefusal {
    unsigned status;
    std::string_view message;
    friend bool operator==(const AccessRefusal&, const AccessRefusal&) = default;
};

inline constexpr AccessRefusal UNTRUSTED_ORIGIN{403, "untrusted request origin"};
inline constexpr AccessRefusal AUTHENTICATION_REQUIRED{401, "authentication required"};
inline constexpr AccessRefusal MANAGEMENT_DISABLED{503, "management API is disabled"};

// The headers `authorize` looks at; absent ones are nullopt.
struct AccessHeaders {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    std::optional<std::string_view> authorization;
};

// Whether a management request may go on: with a digest only the bearer
// token counts; without one, `local_browser` admits same-origin loopback
// pages; otherwise management is off. Never logs anything.
std::optional<AccessRefusal> authorize(const std::optional<Hash32>& token_digest, bool local_browser,
                                       const AccessHeaders& headers);

// The guard of loopback listeners: only hosts naming this machine's loopback.
bool loopback_host_admits(std::optional<std::string_view> host) noexcept;

// The guard of other listeners: any IP literal or localhost, and the names
// given with --http-host (compared ignoring ASCII case). The first refusal
// of the process's listener prints one line; later ones print nothing.
class HostAllowList {
public:
    explicit HostAllowList(const std::vector<std::string>& names);
    HostAllowList(const HostAllowList&) = delete;
    HostAllowList& operator=(const HostAllowList&) = delete;

    bool admits(std::optional<std::string_view> host);
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;  // lower-case, sorted, no duplicates
    std::atomic<bool> refusal_logged_{false};
};

// The text of the one refusal line; `host` is quoted and escaped.
std::string host_refusal_line(std::string_view host);

}  // namespace ozra::adapters::operator_access
