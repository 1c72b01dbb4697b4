#pragma once
// One HTTPS GET with libcurl: certificate and host verification always on,
// https only (redirects included), bounded in time and in size.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

struct FetchLimits {
    std::size_t max_bytes = 0;
    std::chrono::seconds connect_timeout{15};
    // The whole transfer, redirects included.
    std::chrono::seconds total_timeout{60};
    // A transfer slower than 1 byte/s for this long is given up.
    std::chrono::seconds stall_timeout{30};
};

struct FetchOptions {
    // A PEM file of the certificate authorities to trust instead of the
    // system's; empty for the system's store.
    std::string ca_file;
    FetchLimits limits;
};

inline constexpr std::string_view NUL_IN_ADDRESS = "update address holds a NUL byte";

// The body of a 2xx answer. Any other status fails with "Download request
// failed with status: {}".
Result<std::string, std::string> https_get(const std::string& url, const FetchOptions& options);

}  // namespace ozra::desktop
