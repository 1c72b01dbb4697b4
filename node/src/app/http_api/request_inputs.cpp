/*
 * Turns raw query text, header values and JSON errors into decoded values or plain-text refusals.
 * QueryReader splits and decodes the whole query once in its constructor; lookups then scan the
 * decoded pairs, and its number readers pass what they find through parse_unsigned. The rejection
 * builders all end in plain_text, so they differ only in status and wording.
 */
#include "app/http_api/request_inputs.hpp"

namespace ozra::app::http_api {

Response plain_text(unsigned status, std::string text) {
    Response response;
    response.status = status;
    response.fields.emplace_back("content-type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    return response;
}

namespace {

// The result -1 marks a character that is no hexadecimal digit; percent_decode needs both digits
// to be non-negative.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Two characters must follow the percent sign, so "%4" at the end of the text is copied as
        // written.
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Skipping the digits keeps decoding to a single pass: "%2541" becomes "%41", not
                // "A". The continue also keeps a decoded "%2B" a plus sign.
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t maximum) {
    if (text.empty()) return Unexpected<std::string>{"cannot parse integer from empty string"};
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return Unexpected<std::string>{"invalid digit found in string"};
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against the maximum without computing it. With maximum 255,
        // "255" passes at its last digit since 25 is not above (255 - 5) / 10 = 25, while "256"
        // fails since 25 is above 24. Scanning goes on after an overflow, so "999x" is reported as
        // an invalid digit.
        if (value > (maximum - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (overflow) return Unexpected<std::string>{"number too large to fit in target type"};
    return value;
}

Response query_rejection(std::string_view description) {
    return plain_text(400, "Failed to deserialize query string: " + std::string(description));
}

QueryReader::QueryReader(std::string_view raw_query) {
    while (!raw_query.empty()) {
        auto end = raw_query.find('&');
        std::string_view piece = raw_query.substr(0, end);
        raw_query = end == std::string_view::npos ? std::string_view{} : raw_query.substr(end + 1);
        if (piece.empty()) continue;
        auto equals = piece.find('=');
        std::string_view key = piece.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of its key or
        // value. A piece without "=" gets an empty value.
        pairs_.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
}

Result<std::optional<std::string>, Response> QueryReader::text(std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [name, value] : pairs_) {
        if (name != key) continue;
        // The scan does not stop at the first match, or a second copy would go unnoticed.
        if (found) return Unexpected<Response>{query_rejection("duplicate field `" + std::string(key) + "`")};
        found = value;
    }
    return found;
}

Response path_rejection(std::string_view description) {
    return plain_text(400, "Invalid URL: " + std::string(description));
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string essence = lowered(trimmed(content_type->substr(0, content_type->find(';'))));
    constexpr std::string_view APPLICATION = "application/";
    if (!std::string_view(essence).starts_with(APPLICATION)) return false;
    std::string_view subtype = std::string_view(essence).substr(APPLICATION.size());
    // The size test demands a name before the suffix: "problem+json" passes, a bare "+json" does
    // not.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response json_content_type_rejection() {
    return plain_text(415, "Expected request with `Content-Type: application/json`");
}

Response json_body_rejection(const json::Error& error) {
    if (!error.is_data()) return plain_text(400, "Failed to parse the request body as JSON: " + error.to_string());
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    if (!error.path().empty()) text += error.path() + ": ";
    return plain_text(422, text + error.to_string());
}

}  // namespace ozra::app::http_api
