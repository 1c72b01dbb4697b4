#pragma once
// Release versions: dot-separated decimal numbers with an optional
// pre-release part after "-", ordered the way semantic versions are (a
// pre-release comes before its release).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozra::desktop {

struct ReleaseVersion {
    std::vector<unsigned long long> numbers;
    std::vector<std::string> prerelease;
};

// nullopt for anything that is not such a version (no leading "v", no build
// metadata, no empty parts, at most 9 digits per number).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Negative, zero or positive as `left` is older than, as old as or newer than
// `right`; missing trailing numbers count as 0.
int compare_release_versions(const ReleaseVersion& left, const ReleaseVersion& right);

}  // namespace ozra::desktop
