/*
 * Reads a JSON release manifest and picks out the version, archive address and signature for one
 * platform. The json_record, json_read and json_write functions describe the types to the JSON
 * library, while read_release_manifest parses the text, chooses between the top-level fields and
 * the platform map, and decodes the signature. Nothing is verified here: the signature is handed
 * on as text, and the caller must still parse and check it.
 */
#include "update/release_manifest.hpp"

#include <map>

#include "json/json.hpp"
#include "update/base64.hpp"

namespace ozra::desktop {
namespace {

// Both fields are optional so that an incomplete entry for another platform does not spoil the
// manifest; read_release_manifest insists on them only for the platform it was asked for.
struct PlatformEntry {
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

using Platforms = std::map<std::string, PlatformEntry, std::less<>>;

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    std::optional<Platforms> platforms;
};

const json::Record<PlatformEntry>& json_record(const PlatformEntry*) {
    // Built on the first call and shared by later ones, which is why a reference can be returned.
    static const json::Record<PlatformEntry> spec(
        "PlatformEntry",
        {json::field<&PlatformEntry::url>("url", json::Presence::Optional),
         json::field<&PlatformEntry::signature>("signature", json::Presence::Optional)},
        {.array_form = false});
    return spec;
}

// An object of platform entries keyed by platform name; a repeated name is refused.
bool json_read(json::Reader& r, Platforms& out) {
    out.clear();
    json::Container opened;
    if (!r.open("a map", false, true, opened)) return false;
    for (;;) {
        std::string_view key;
        bool more = false;
        if (!r.next_key(key, more)) return r.abandon(json::Container::Object);
        if (!more) break;
        // The key is only a view, and the name is needed after the value has been read, for the
        // map and for the error message.
        std::string name(key);
        if (!r.begin_member_value()) return r.abandon(json::Container::Object);
        PlatformEntry entry;
        if (!json::read(r, entry)) return r.abandon(json::Container::Object);
        // emplace leaves an existing entry alone and reports false, so a repeated name fails
        // instead of one of the two entries being silently chosen.
        if (!out.emplace(name, std::move(entry)).second) {
            r.fail("duplicate platform `" + name + "`");
            return r.abandon(json::Container::Object);
        }
    }
    return r.close(json::Container::Object);
}

void json_write(json::Writer& w, const Platforms& platforms) {
    w.begin_object();
    // The map is sorted, so entries are written in name order, whatever order they were read in.
    for (const auto& [name, entry] : platforms) {
        w.key(name);
        json::write(w, entry);
    }
    w.end_object();
}

const json::Record<Manifest>& json_record(const Manifest*) {
    static const json::Record<Manifest> spec(
        "Manifest",
        {json::field<&Manifest::version>("version"), json::field<&Manifest::notes>("notes", json::Presence::Optional),
         json::field<&Manifest::pub_date>("pub_date", json::Presence::Optional),
         json::field<&Manifest::url>("url", json::Presence::Optional),
         json::field<&Manifest::signature>("signature", json::Presence::Optional),
         json::field<&Manifest::platforms>("platforms", json::Presence::Optional)},
        {.array_form = false});
    return spec;
}

}  // namespace

// Fixed when the program is built, so a build asks for archives of its own architecture. The name
// must match a key of the manifest's platform map exactly.
std::string_view update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform name for this architecture"
#endif
}

Result<ReleaseManifestEntry, std::string> read_release_manifest(std::string_view text, std::string_view platform) {
    auto parsed = json::parse<Manifest>(text);
    if (!parsed) return unexpected("release manifest is not valid: " + parsed.error().to_string());
    Manifest& manifest = *parsed;
    std::optional<std::string> url = manifest.url;
    std::optional<std::string> signature = manifest.signature;
    // When the map is present it decides alone, and address and signature are taken together from
    // one entry. If the entry has only a signature, the top-level address does not fill in and the
    // result is an error, so the two cannot come from different places.
    if (manifest.platforms) {
        // The map's std::less<> comparator allows a lookup by string_view without building a
        // string.
        const auto found = manifest.platforms->find(platform);
        if (found == manifest.platforms->end()) {
            return unexpected("release manifest has no entry for " + std::string(platform));
        }
        url = found->second.url;
        signature = found->second.signature;
    }
    // An empty string counts as missing, for the address and the signature alike.
    if (!url || url->empty()) return unexpected("release manifest has no archive address for " + std::string(platform));
    if (!signature || signature->empty()) {
        return unexpected("release manifest has no signature for " + std::string(platform));
    }
    // The field holds a whole signature file in base64, so this removes just the outer layer. The
    // lines inside have their own base64, which parse_minisign_signature decodes.
    const auto signature_file = base64_decode(*signature);
    if (!signature_file) return unexpected(std::string("release manifest's signature is not base64"));
    return ReleaseManifestEntry{std::move(manifest.version), std::move(*url),
                                std::string(signature_file->begin(), signature_file->end())};
}

}  // namespace ozra::desktop
