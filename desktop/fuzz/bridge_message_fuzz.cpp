// Unpacks a page's message as the bridge's handler does, from the JSON text
// the web view writes for it. The input's first byte picks the form: the rest
// as the message text itself, or choices from which a model writes a message.
// Beyond "no crash" it checks every message against a model built on the
// buffered JSON reader: not one object (or not JSON) unpacks to nothing; the
// last "command" member gives the command when it is a text and none
// otherwise; the last "args" member, unless null, is handed on as text that
// reads to the same value. The accepting side: messages written by the model
// (members in any order, repeated, other members, blanks, every escape and
// UTF-8 in the command, arguments of every JSON kind) must give exactly the
// command's text and the argument's text as written, so that an unpacker that
// refuses valid messages or misreads a member fails.
//
// Coverage: desktop/src/core/bridge_message.cpp

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge_message.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using desktop::BridgeCall;
using fuzz::FuzzInput;

bool same_value(const json::ValueRef& a, const json::ValueRef& b) {
    if (a.kind() != b.kind() || a.size() != b.size()) return false;
    switch (a.kind()) {
        case json::Kind::Null: return true;
        case json::Kind::String: return a.as_string() == b.as_string();
        case json::Kind::Array: {
            const auto x = a.elements();
            const auto y = b.elements();
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_value(x[i], y[i])) return false;
            return true;
        }
        case json::Kind::Object: {
            const auto x = a.members();
            const auto y = b.members();
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].first != y[i].first || !same_value(x[i].second, y[i].second)) return false;
            return true;
        }
        default: return a.node().bits == b.node().bits;
    }
}

// The raw form: the model reads the message as a buffered value.
void check_text(std::string_view message) {
    const BridgeCall call = desktop::unpack_bridge_message(message);
    const auto value = json::parse_value(message);
    if (!value || value->root().kind() != json::Kind::Object) {
        fuzz::expect(call.command.empty() && call.args_json.empty());
        return;
    }
    std::string command;
    std::optional<json::ValueRef> args;
    for (const auto& [key, member] : value->root().members()) {
        if (key == "command") command = member.as_string() ? std::string(*member.as_string()) : std::string();
        if (key == "args") args = member.is_null() ? std::nullopt : std::optional<json::ValueRef>(member);
    }
    fuzz::expect(call.command == command);
    if (!args) {
        fuzz::expect(call.args_json.empty());
        return;
    }
    // Handed on as it stood in the message.
    fuzz::expect(message.find(call.args_json) != std::string_view::npos);
    const auto handed = json::parse_value(call.args_json);
    fuzz::expect(handed.has_value() && same_value(handed->root(), *args));
}

// ---- The model's writer.

const char32_t ALPHABET[] = {U'a', U'_', U'z', U'0', U' ', U'"', U'\\', U'/', 0, 0x1f, 0x7f, 0xe9, 0x20ac, 0x1f600};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

void append_u_escape(std::string& out, unsigned unit, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[unit >> shift & 0xf];
}

// A JSON string of the text, each character written raw or escaped as the input chooses.
std::string quoted(FuzzInput& in, const std::u32string& text) {
    std::string out = "\"";
    for (const char32_t c : text) {
        const std::uint8_t how = in.byte() % 4;
        const bool must_escape = c < 0x20 || c == U'"' || c == U'\\';
        if (how == 0 || (must_escape && how == 1)) {
            if (c >= 0x10000) {
                const char32_t v = c - 0x10000;
                append_u_escape(out, 0xd800 + (v >> 10), how == 0);
                append_u_escape(out, 0xdc00 + (v & 0x3ff), how == 0);
            } else {
                append_u_escape(out, c, how == 0);
            }
        } else if (must_escape || (how == 2 && c == U'/')) {
            switch (c) {
                case U'"': out += "\\\""; break;
                case U'\\': out += "\\\\"; break;
                case U'/': out += "\\/"; break;
                case U'\n': out += "\\n"; break;
                case 0x1f: append_u_escape(out, c, false); break;
                default: append_u_escape(out, c, false);
            }
        } else {
            append_utf8(out, c);
        }
    }
    return out + "\"";
}

std::u32string text_from(FuzzInput& in, std::size_t most) {
    std::u32string text;
    const std::size_t n = in.byte() % (most + 1);
    for (std::size_t i = 0; i < n; ++i) text += ALPHABET[in.byte() % std::size(ALPHABET)];
    return text;
}

std::string utf8_of(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

std::string blanks(FuzzInput& in) {
    static constexpr std::string_view SPACES[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    return std::string(SPACES[in.byte() % std::size(SPACES)]);
}

// A JSON value of any kind, nested at most `depth` deep.
std::string any_value(FuzzInput& in, int depth) {
    static constexpr std::string_view SCALARS[] = {"null", "true", "false", "0", "-7", "18446744073709551615",
                                                   "-9223372036854775808", "1.5e-3", "1E300"};
    const std::uint8_t kind = in.byte() % (depth > 0 ? 4 : 2);
    if (kind == 0) return std::string(SCALARS[in.byte() % std::size(SCALARS)]);
    if (kind == 1) return quoted(in, text_from(in, 6));
    std::string out(1, kind == 2 ? '[' : '{');
    const std::size_t n = in.byte() % 3;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += "," + blanks(in);
        if (kind == 3) out += quoted(in, text_from(in, 4)) + blanks(in) + ":" + blanks(in);
        out += any_value(in, depth - 1);
    }
    return out + (kind == 2 ? ']' : '}');
}

// The command names and the arguments the pages pass, and anything else.
void check_written(FuzzInput& in) {
    static constexpr std::string_view NAMES[] = {"desktop_operator_token", "switch_desktop_network",
                                                 "check_desktop_update", "install_desktop_update", "open_url"};
    struct Member {
        std::string text;
        std::optional<std::string> command;  // the command it names, for a "command" member
        std::optional<std::string> args;     // the argument text, for an "args" member
        bool is_command = false;
        bool is_args = false;
    };
    std::vector<Member> members;
    const std::size_t count = in.byte() % 5;
    for (std::size_t i = 0; i < count; ++i) {
        Member m;
        const std::uint8_t kind = in.byte() % 6;
        if (kind <= 1) {
            const std::u32string name = kind == 0 ? [&] {
                const auto n = NAMES[in.byte() % std::size(NAMES)];
                return std::u32string(n.begin(), n.end());
            }()
                                                  : text_from(in, 12);
            // Now and then a value of any kind, which names a command only when it is a text.
            const bool text = in.byte() % 8 != 0;
            const std::string value = text ? quoted(in, name) : any_value(in, 2);
            m.is_command = true;
            if (text) {
                m.command = utf8_of(name);
            } else {
                const auto read = json::parse_value(value);
                fuzz::expect(read.has_value());
                const auto written = read->root().as_string();
                m.command = written ? std::string(*written) : std::string();
            }
            m.text = quoted(in, U"command") + blanks(in) + ":" + blanks(in) + value;
        } else if (kind <= 3) {
            std::string value;
            switch (in.byte() % 4) {
                case 0: value = "null"; break;
                case 1: value = "{" + quoted(in, U"network") + ":" + quoted(in, text_from(in, 8)) + "}"; break;
                case 2: value = "{" + blanks(in) + quoted(in, U"url") + blanks(in) + ":" + quoted(in, text_from(in, 8)) + "}"; break;
                default: value = any_value(in, 3);
            }
            m.is_args = true;
            m.args = value == "null" ? std::string() : value;
            m.text = quoted(in, U"args") + blanks(in) + ":" + blanks(in) + value;
        } else {
            // Other keys: the alphabet cannot spell "command" or "args".
            m.text = quoted(in, text_from(in, 8)) + ":" + any_value(in, 2);
        }
        members.push_back(std::move(m));
    }
    std::string message = blanks(in) + "{" + blanks(in);
    std::string command;
    std::string args;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) message += blanks(in) + "," + blanks(in);
        message += members[i].text;
        if (members[i].is_command) command = members[i].command.value_or("");
        if (members[i].is_args) args = *members[i].args;
    }
    message += blanks(in) + "}" + blanks(in);
    const BridgeCall call = desktop::unpack_bridge_message(message);
    fuzz::expect(call.command == command);
    fuzz::expect(call.args_json == args);
    check_text(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    if (in.byte() % 2 == 0) {
        check_text(in.rest());
    } else {
        check_written(in);
    }
    return 0;
}
