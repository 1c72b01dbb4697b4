// Reads the desktop's saved network choice (the file `network` in its data
// directory) as the desktop does at every start of its node, and finds that
// directory from the environment. The input's first byte picks the form: the
// rest as the file's bytes; a name the model writes between runs of blanks;
// the desktop's own writer and removal; a directory in the file's place; or
// the two environment variables.
// Beyond "no crash" it checks every read against a model of the rule: the
// file is "testnet" when, with white space trimmed at both ends, it holds
// exactly that, and "mainnet" otherwise (a missing or unreadable file, any
// other text, bytes that are not UTF-8, which can never trim to "testnet").
// White space is the ASCII kind only (tab, line feed, vertical tab, form
// feed, carriage return, space), as the desktop has always trimmed: the
// desktop's only writer puts the bare name, a name with a line end after it
// must keep reading as written, and no file the desktop made holds other
// white space, so "testnet" between no-break or other Unicode spaces is kept
// as mainnet rather than widened to what the node's peer list trims. The
// accepting side: "testnet" written between blanks, and each name the
// writer saves, must read back as that network, so that a reader that
// answers mainnet for everything fails; the data directory is
// $XDG_DATA_HOME when absolute, else $HOME/.local/share when $HOME is
// absolute, then the application's name, or the refusal.
//
// Coverage: desktop/src/core/desktop_files.cpp

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_files.hpp"
#include "fuzz_input.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using fuzz::FuzzInput;

bool model_blank(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

std::string model_network(std::string_view bytes) {
    while (!bytes.empty() && model_blank(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && model_blank(bytes.back())) bytes.remove_suffix(1);
    return bytes == "testnet" ? "testnet" : "mainnet";
}

void put_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fuzz::expect(static_cast<bool>(out));
}

// Runs of blanks; the Unicode ones count as text.
std::string blanks(FuzzInput& in, bool& only_ascii) {
    static constexpr std::string_view BLANKS[] = {" ", "\t", "\n", "\v", "\f", "\r", "\r\n",
                                                  "\xc2\xa0", "\xc2\x85", "\xe2\x80\x83", "\xe3\x80\x80", "\xef\xbb\xbf"};
    std::string out;
    const std::size_t n = in.byte() % 4;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t pick = in.byte() % std::size(BLANKS);
        if (pick >= 7) only_ascii = false;
        out += BLANKS[pick];
    }
    return out;
}

// An environment value: unset, or the input's piece up to a NUL (no environment value holds one).
std::optional<std::string> env_value(FuzzInput& in) {
    if (in.byte() % 4 == 0) return std::nullopt;
    static constexpr std::string_view STARTS[] = {"", "/", "/home/u", "relative/dir", "~"};
    std::string value(STARTS[in.byte() % std::size(STARTS)]);
    value += in.take(in.byte() % 16);
    return value.substr(0, value.find('\0'));
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        fuzz::expect(::setenv(name, value->c_str(), 1) == 0);
    } else {
        fuzz::expect(::unsetenv(name) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto& dir = fuzz::fresh_scratch();
    const auto file = dir / desktop::NETWORK_FILE;
    switch (in.byte() % 5) {
        case 0: {
            const std::string_view bytes = in.rest();
            put_file(file, bytes);
            fuzz::expect(desktop::saved_network(dir) == model_network(bytes));
            break;
        }
        case 1: {
            static constexpr std::string_view NAMES[] = {"testnet", "mainnet", "Testnet", "test net", "testnet2", ""};
            const std::string_view name = NAMES[in.byte() % std::size(NAMES)];
            bool only_ascii = true;
            const std::string text = blanks(in, only_ascii) + std::string(name) + blanks(in, only_ascii);
            put_file(file, text);
            const std::string expected = name == "testnet" && only_ascii ? "testnet" : "mainnet";
            fuzz::expect(model_network(text) == expected);
            fuzz::expect(desktop::saved_network(dir) == expected);
            break;
        }
        case 2: {
            const std::string_view name = in.byte() % 2 == 0 ? "testnet" : "mainnet";
            // Over an earlier choice, which the writer replaces whole.
            if (in.byte() % 2 == 0) put_file(file, "testnet\n\n" + std::string(in.take(in.byte())));
            fuzz::expect(desktop::write_network(file, name).has_value());
            fuzz::expect(desktop::saved_network(dir) == name);
            fuzz::expect(desktop::remove_if_present(file).has_value());
            fuzz::expect(!std::filesystem::exists(file));
            fuzz::expect(desktop::remove_if_present(file).has_value());
            fuzz::expect(desktop::saved_network(dir) == "mainnet");
            break;
        }
        case 3: {
            // Unreadable as a file: the choice is mainnet.
            std::filesystem::create_directory(file);
            put_file(file / "testnet", "testnet");
            fuzz::expect(desktop::saved_network(dir) == "mainnet");
            fuzz::expect(!desktop::write_network(file, "testnet").has_value());
            fuzz::expect(!desktop::remove_if_present(file).has_value());
            break;
        }
        default: {
            const auto xdg = env_value(in);
            const auto home = env_value(in);
            set_env("XDG_DATA_HOME", xdg);
            set_env("HOME", home);
            const std::string app(in.byte() % 2 == 0 ? "network.ozra.desktop" : "app");
            const auto found = desktop::desktop_data_dir(app);
            if (xdg && xdg->starts_with('/')) {
                fuzz::expect(found && found->string() == *xdg + (xdg->ends_with('/') ? "" : "/") + app);
            } else if (home && home->starts_with('/')) {
                fuzz::expect(found &&
                             found->string() == *home + (home->ends_with('/') ? "" : "/") + ".local/share/" + app);
            } else {
                fuzz::expect(!found && found.error() == "no home directory to hold the desktop's data");
            }
        }
    }
    return 0;
}
