/*
 * Looks for a newer signed release, keeps it in the pending slot and later installs it from there.
 * check() overwrites the slot with what fetch_offer() found; install() empties the slot, downloads
 * and verifies the archive, stops the node, swaps the programs and relaunches. Once install() has
 * taken an update, its failures go through recover(), which puts the update back. The slot and the
 * node control are shared with the application, and the restart flag on the node is held for the
 * length of an install.
 */
#include "update/updater.hpp"

#include "update/archive_unpack.hpp"
#include "update/https_fetch.hpp"
#include "update/install_swap.hpp"
#include "update/package_managed.hpp"
#include "update/release_manifest.hpp"
#include "update/release_version.hpp"

namespace ozra::desktop {
namespace {

constexpr std::string_view PROGRAM = "ozra-desktop";

// Clears the restart flag on every way out, exceptions included.
class RestartFlag {
public:
    // Takes over a restart that try_begin_restart() has already granted; it does not begin one
    // itself.
    explicit RestartFlag(NodeControl& node) : node_(node) {}
    ~RestartFlag() { release(); }
    // After the first call held_ is false, so the destructor does not end the restart a second
    // time.
    void release() {
        if (held_) node_.end_restart();
        held_ = false;
    }

private:
    NodeControl& node_;
    bool held_ = true;
};

// The trusted comment names what was signed: "program:ozra-desktop version:X platform:Y".
std::string expected_comment(std::string_view version) {
    return "program:" + std::string(PROGRAM) + " version:" + std::string(version) +
           " platform:" + std::string(update_platform());
}

DesktopResult<MinisignPublicKey> key_of(const UpdateSettings& settings) {
    return parse_minisign_public_key(settings.public_key);
}

FetchOptions fetch_options(const UpdateSettings& settings, const FetchLimits& limits) {
    return FetchOptions{settings.ca_file, limits};
}

}  // namespace

Updater::Updater(UpdateSettings settings, PendingDesktopUpdate& pending, NodeControl& node)
    : settings_(std::move(settings)), pending_(pending), node_(node) {}

DesktopResult<std::optional<ReleaseUpdate>> Updater::fetch_offer() const {
    using Offer = std::optional<ReleaseUpdate>;
    // The key and the running version are parsed before the request, so a bad setting fails
    // without any network traffic.
    auto key = key_of(settings_);
    if (!key) return unexpected(std::move(key).error());
    const auto current = parse_release_version(settings_.current_version);
    if (!current) return unexpected("the running version " + settings_.current_version + " is not a version");
    auto text = https_get(settings_.endpoint, fetch_options(settings_, settings_.manifest_limits));
    if (!text) return unexpected(std::move(text).error());
    auto entry = read_release_manifest(*text, update_platform());
    if (!entry) return unexpected(std::move(entry).error());
    auto signature = parse_minisign_signature(entry->signature_file);
    if (!signature) return unexpected(std::move(signature).error());
    // Only the signature's comment can be checked here, since the archive has not been fetched;
    // its bytes are checked in download().
    if (auto verified = verify_minisign_comment(*key, *signature); !verified) {
        return unexpected(std::move(verified).error());
    }
    // The manifest's version is not signed; only a signed comment naming
    // the same release for this program and platform makes it an offer.
    if (signature->trusted_comment != expected_comment(entry->version)) return Offer{};
    const auto offered = parse_release_version(entry->version);
    // An equal, older or unparsable version is no offer rather than an error: with 0.7.0 running,
    // both 0.7.0 and 0.7.0-rc.1 give nullopt.
    if (!offered || compare_release_versions(*offered, *current) <= 0) return Offer{};
    // The address is not part of the signed comment, so the signature travels with it for checking
    // whatever the address yields.
    return Offer{ReleaseUpdate{std::move(entry->version), std::move(entry->url), std::move(*signature)}};
}

DesktopResult<std::optional<std::string>> Updater::check() {
    if (installed_by_package_manager(settings_.install_dir)) {
        // Whatever an earlier check kept goes too: nothing is offered here.
        auto cleared = pending_.with_slot([](std::optional<ReleaseUpdate>& slot) { slot.reset(); });
        if (!cleared) return unexpected(std::move(cleared).error());
        return unexpected(std::string(PACKAGE_MANAGED_COPY));
    }
    // A failed fetch returns before the slot is touched, so an update kept by an earlier check
    // stays there. A fetch that finds no offer empties the slot.
    auto offer = fetch_offer();
    if (!offer) return unexpected(std::move(offer).error());
    // The version is copied out first, because the offer is moved into the slot below.
    std::optional<std::string> version;
    if (*offer) version = (*offer)->version;
    auto stored = pending_.with_slot([&](std::optional<ReleaseUpdate>& slot) { slot = std::move(*offer); });
    if (!stored) return unexpected(std::move(stored).error());
    return version;
}

// Holds the whole archive in memory and returns it only when the signature matches its bytes.
DesktopResult<std::string> Updater::download(const ReleaseUpdate& update) const {
    auto key = key_of(settings_);
    if (!key) return unexpected(std::move(key).error());
    auto archive = https_get(update.url, fetch_options(settings_, settings_.archive_limits));
    if (!archive) return unexpected(std::move(archive).error());
    if (auto verified = verify_minisign(*key, update.signature, as_bytes(*archive)); !verified) {
        return unexpected(std::move(verified).error());
    }
    return archive;
}

DesktopResult<void> Updater::install_archive(const ReleaseUpdate& update, const std::string& archive) const {
    // The same bytes in memory are checked again and unpacked; nothing is read back from disk in between.
    auto key = key_of(settings_);
    if (!key) return unexpected(std::move(key).error());
    if (auto verified = verify_minisign(*key, update.signature, as_bytes(archive)); !verified) return verified;
    auto staging = StagingDir::create(settings_.install_dir);
    if (!staging) return unexpected(std::move(staging).error());
    // Unpacking goes into the staging directory, so an archive that fails here never reaches
    // replace_programs().
    if (auto unpacked = unpack_archive(as_bytes(archive), staging->path(), settings_.unpack_limits); !unpacked) {
        return unpacked;
    }
    // Afterwards the staging directory holds the old programs and goes with them.
    return staging->replace_programs(RELEASE_PROGRAMS, settings_.after_replacing);
}

// Each path returns an error. It is the one passed in, unless putting the update back or starting
// the node fails; then that failure is reported instead. The slot is filled before the node is
// started, so a failed start still leaves the update ready for another try.
DesktopResult<bool> Updater::recover(ReleaseUpdate update, std::string error, bool node_stopped) {
    auto put_back = pending_.with_slot([&](std::optional<ReleaseUpdate>& slot) { slot = std::move(update); });
    if (!put_back) return unexpected(std::move(put_back).error());
    if (node_stopped && !node_.quitting()) {
        auto started = node_.start_node();
        if (!started) return unexpected(std::move(started).error());
    }
    return unexpected(std::move(error));
}

DesktopResult<bool> Updater::install() {
    if (installed_by_package_manager(settings_.install_dir)) return unexpected(std::string(PACKAGE_MANAGED_COPY));
    if (!node_.try_begin_restart()) return unexpected(std::string("the node is already restarting"));
    // Declared right after the restart was granted, so that each return below gives it up again.
    RestartFlag flag(node_);

    // The slot is read and emptied in one with_slot() call, so the same update is not taken twice.
    auto taken =
        pending_.with_slot([](std::optional<ReleaseUpdate>& slot) { return std::exchange(slot, std::nullopt); });
    if (!taken) return unexpected(std::move(taken).error());
    if (!*taken) return unexpected(std::string("no verified desktop update is ready"));
    ReleaseUpdate update = std::move(**taken);

    // Checked before the download, so a directory that cannot be written costs neither the
    // transfer nor a node stop.
    if (auto writable = check_install_dir_writable(settings_.install_dir); !writable) {
        return recover(std::move(update), std::move(writable).error(), false);
    }
    auto archive = download(update);
    if (!archive) return recover(std::move(update), std::move(archive).error(), false);

    // The node is stopped only once a verified archive is in memory. A failed stop also passes
    // true, so recover() calls start_node() unless the application is quitting.
    if (auto stopped = node_.stop_node(); !stopped) {
        return recover(std::move(update), std::move(stopped).error(), true);
    }
    if (auto installed = install_archive(update, *archive); !installed) {
        return recover(std::move(update), std::move(installed).error(), true);
    }
    // Released by hand before the relaunch: if that call ends the process, the destructor does not
    // run.
    flag.release();
    // The path comes from the install directory, where replace_programs() has just put the new
    // program.
    node_.exit_and_relaunch((settings_.install_dir / std::string(PROGRAM)).string());
    return true;
}

}  // namespace ozra::desktop
