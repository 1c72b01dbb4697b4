/*
 * Finds a request field by a linear search; the view returned points into the head's own strings,
 * so it must not outlive them.
 */
#include "adapters/http_server/exchange.hpp"

#include <algorithm>
#include <cctype>

namespace ozra::adapters::http_server {

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    auto same = [&](const std::string& candidate) {
        return candidate.size() == name.size() &&
               std::equal(candidate.begin(), candidate.end(), name.begin(), [](char a, char b) {
                   // The casts matter because tolower is undefined for negative char values other
                   // than EOF.
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    for (const auto& [key, value] : fields) {
        if (same(key)) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace ozra::adapters::http_server
