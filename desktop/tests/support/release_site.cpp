/*
 * Turns the description in a Release into something an updater can fetch. publish packs and signs
 * an archive, puts it on the host and passes a manifest to publish_manifest, whose returned
 * address is what settings takes as its endpoint. The settings trust the host's CA and the first
 * key, so a release signed with the other key does not match them. The remaining functions fill an
 * install directory and read it back for comparison.
 */
#include "support/release_site.hpp"

#include <algorithm>
#include <atomic>

#include "update/release_manifest.hpp"

namespace ozra::desktop::test {

using ozra::test::read_file;
using ozra::test::write_file;

ReleaseSite::ReleaseSite() : key_(keys_.path() / "release"), other_key_(keys_.path() / "other") {}

std::string ReleaseSite::publish(const Release& release) {
    // Shared by all sites in the process, so archive names do not repeat: r1, r2 and so on.
    static std::atomic<int> counter{0};
    const std::string name = "r" + std::to_string(++counter);
    const auto archive_path = keys_.path() / (name + ".tar.gz");
    auto bytes = make_tar_gz(release.entries ? *release.entries : program_entries("new " + release.version));
    write_file(archive_path, std::string(bytes.begin(), bytes.end()));
    const std::string comment = release.comment ? *release.comment
                                                : "program:ozra-desktop version:" + release.version +
                                                      " platform:" + std::string(update_platform());
    const auto signature = (release.other_key ? other_key_ : key_).sign(archive_path, comment, release.legacy);
    // Must come after the signing, so that the signature belongs to the unchanged bytes. Only the
    // served copy is altered; the signed one stays in keys_.
    if (release.tamper) release.tamper(bytes);
    write_file(host_.root() / (name + ".tar.gz"), std::string(bytes.begin(), bytes.end()));
    std::string url = host_.url("/" + name + ".tar.gz");
    if (release.archive_url) url = release.archive_url(url);
    // The JSON is joined without escaping, so version and address must hold no quotes or
    // backslashes. The signature text has several lines, which base64 makes fit for a JSON string.
    const std::string manifest = R"({"version":")" + release.version +
                                 R"(","notes":"test","pub_date":"2026-12-15T00:00:00Z",)" + R"("platforms":{")" +
                                 std::string(update_platform()) + R"(":{"url":")" + url + R"(","signature":")" +
                                 base64_encode(as_bytes(signature)) + R"("}}})";
    return publish_manifest(manifest);
}

std::string ReleaseSite::publish_manifest(const std::string& text) {
    static std::atomic<int> counter{0};
    const std::string name = "m" + std::to_string(++counter) + ".json";
    write_file(host_.root() / name, text);
    return host_.url("/" + name);
}

UpdateSettings ReleaseSite::settings(const std::string& endpoint, const std::filesystem::path& install_dir) const {
    UpdateSettings s;
    s.endpoint = endpoint;
    s.current_version = RUNNING_VERSION;
    s.public_key = key_.public_key_setting();
    s.ca_file = host_.ca_file();
    s.install_dir = install_dir;
    s.manifest_limits.total_timeout = std::chrono::seconds(60);
    s.archive_limits.total_timeout = std::chrono::seconds(60);
    // This is 262144 bytes, so a test can pass the limit with an archive that make_tar_gz still
    // has room for.
    s.unpack_limits.max_unpacked_bytes = 256 * 1024;
    return s;
}

InstalledFiles old_programs() {
    return {{"ozra-desktop", "#!/bin/sh\necho old\n"}, {"ozra-sidecar", "#!/bin/sh\necho old\n"}};
}

void put_old_programs(const std::filesystem::path& install_dir) {
    std::filesystem::create_directories(install_dir);
    for (const auto& [name, content] : old_programs()) {
        write_file(install_dir / name, content);
        std::filesystem::permissions(install_dir / name, std::filesystem::perms(0755));
    }
}

InstalledFiles installed_files(const std::filesystem::path& install_dir) {
    InstalledFiles files;
    for (const auto& e : std::filesystem::directory_iterator(install_dir)) {
        files.emplace_back(e.path().filename().string(), read_file(e.path()));
    }
    // Directory order is unspecified; sorting lets the result be compared directly with
    // old_programs(), which is listed in name order.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace ozra::desktop::test
