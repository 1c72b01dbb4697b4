#include "update_fixture.hpp"

#include <algorithm>
#include <atomic>

#include "update/release_manifest.hpp"

namespace ozra::desktop::test {

using ozra::test::read_file;
using ozra::test::write_file;

ReleaseHost* UpdateFixture::host_ = nullptr;
ozra::test::TempDir* UpdateFixture::keys_ = nullptr;
SigningKey* UpdateFixture::key_ = nullptr;
SigningKey* UpdateFixture::other_key_ = nullptr;

void UpdateFixture::SetUpTestSuite() {
    host_ = new ReleaseHost();
    keys_ = new ozra::test::TempDir();
    key_ = new SigningKey(keys_->path() / "release");
    other_key_ = new SigningKey(keys_->path() / "other");
}

void UpdateFixture::TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete keys_;
    delete host_;
}

void UpdateFixture::SetUp() {
    std::filesystem::create_directories(install_dir());
    for (const auto& [name, content] : old_programs()) {
        write_file(install_dir() / name, content);
        std::filesystem::permissions(install_dir() / name, std::filesystem::perms(0755));
    }
}

std::string UpdateFixture::publish(const Release& release) {
    static std::atomic<int> counter{0};
    const std::string name = "r" + std::to_string(++counter);
    const auto archive_path = keys_->path() / (name + ".tar.gz");
    auto bytes = make_tar_gz(release.entries ? *release.entries : program_entries("new " + release.version));
    write_file(archive_path, std::string(bytes.begin(), bytes.end()));
    const std::string comment = release.comment ? *release.comment
                                                : "program:ozra-desktop version:" + release.version +
                                                      " platform:" + std::string(update_platform());
    const auto signature = (release.other_key ? other_key_ : key_)->sign(archive_path, comment, release.legacy);
    if (release.tamper) release.tamper(bytes);
    write_file(host_->root() / (name + ".tar.gz"), std::string(bytes.begin(), bytes.end()));
    std::string url = host_->url("/" + name + ".tar.gz");
    if (release.archive_url) url = release.archive_url(url);
    const std::string manifest = R"({"version":")" + release.version +
                                 R"(","notes":"test","pub_date":"2026-12-15T00:00:00Z",)" + R"("platforms":{")" +
                                 std::string(update_platform()) + R"(":{"url":")" + url + R"(","signature":")" +
                                 base64_encode(as_bytes(signature)) + R"("}}})";
    return publish_manifest(manifest);
}

std::string UpdateFixture::publish_manifest(const std::string& text) {
    static std::atomic<int> counter{0};
    const std::string name = "m" + std::to_string(++counter) + ".json";
    write_file(host_->root() / name, text);
    return host_->url("/" + name);
}

UpdateSettings UpdateFixture::settings(const std::string& endpoint) const {
    UpdateSettings s;
    s.endpoint = endpoint;
    s.current_version = RUNNING_VERSION;
    s.public_key = key_->public_key_setting();
    s.ca_file = host_->ca_file();
    s.install_dir = install_dir();
    s.manifest_limits.total_timeout = std::chrono::seconds(60);
    s.archive_limits.total_timeout = std::chrono::seconds(60);
    s.unpack_limits.max_unpacked_bytes = 256 * 1024;
    return s;
}

std::vector<std::string> UpdateFixture::beside_install_dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install_dir().parent_path())) {
        names.push_back(e.path().filename().string());
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        if (e.path().filename() != "apps" && e.path().filename() != "marker")
            names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<std::string, std::string>> UpdateFixture::installed() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::directory_iterator(install_dir())) {
        files.emplace_back(e.path().filename().string(), read_file(e.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::pair<std::string, std::string>> UpdateFixture::old_programs() const {
    return {{"ozra-desktop", "#!/bin/sh\necho old\n"}, {"ozra-sidecar", "#!/bin/sh\necho old\n"}};
}

std::optional<std::string> UpdateFixture::pending_version() {
    auto version = pending_.with_slot([](std::optional<ReleaseUpdate>& slot) {
        return slot ? std::optional<std::string>(slot->version) : std::nullopt;
    });
    EXPECT_TRUE(version);
    return version ? *version : std::nullopt;
}

}  // namespace ozra::desktop::test
