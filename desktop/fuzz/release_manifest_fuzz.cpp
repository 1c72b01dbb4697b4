// Reads the release manifest as the updater does, for this build's platform:
// the input is the manifest. Beyond "no crash" it checks that a refusal is one
// of the documented texts, that an entry read has an address and a signature,
// and that the entry written as a manifest of the top-level form (its
// signature in base64 encoded here) reads back the same.
//
// Coverage: desktop/src/update/release_manifest.cpp
// Coverage: desktop/src/update/base64.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base64_text.hpp"
#include "json/writer.hpp"
#include "scratch_dir.hpp"
#include "update/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ozra;
    using namespace ozra::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string platform(update_platform());

    const auto entry = read_release_manifest(text, platform);
    if (!entry) {
        fuzz::expect(entry.error().starts_with("release manifest is not valid: ") ||
                     entry.error() == "release manifest has no entry for " + platform ||
                     entry.error() == "release manifest has no archive address for " + platform ||
                     entry.error() == "release manifest has no signature for " + platform ||
                     entry.error() == "release manifest's signature is not base64");
        return 0;
    }
    fuzz::expect(!entry->url.empty() && !entry->signature_file.empty());

    std::string manifest;
    json::Writer w(manifest);
    w.begin_object();
    w.key("version");
    w.string(entry->version);
    w.key("url");
    w.string(entry->url);
    w.key("signature");
    w.string(fuzz::base64(entry->signature_file));
    w.end_object();
    const auto again = read_release_manifest(manifest, platform);
    fuzz::expect(again && again->version == entry->version && again->url == entry->url &&
                 again->signature_file == entry->signature_file);
    return 0;
}
