/*
 * Decoding runs one Reader over the line, accepts the envelope as an array or an object, turns the
 * tag into an index of Payload and lets that index choose the typed payload reader; the shape
 * check comes last. Encoding goes the other way: shape check first, then the object form with the
 * type ahead of the payload, so that a decoder of this kind can read the payload in place. A
 * failing reader step records its error in the Reader and returns false up the chain, and
 * decode_line turns that into the Outcome's error.
 */
#include "adapters/consensus_p2p/line.hpp"

#include <array>

#include "adapters/consensus_p2p/records.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ozra::adapters::consensus_p2p {

namespace {

using json::Container;
using json::Reader;

constexpr std::string_view ENVELOPE_EXPECTED = "adjacently tagged enum Envelope";
// Also serves as the "not found" result of find_tag, being one past the last valid index.
constexpr std::size_t KIND_COUNT = std::variant_size_v<Payload>;

std::size_t find_tag(std::string_view tag) {
    for (std::size_t i = 0; i < KIND_COUNT; ++i)
        if (ENVELOPE_TAGS[i] == tag) return i;
    return KIND_COUNT;
}

template <std::size_t I>
bool read_payload_as(Reader& r, Envelope& out) {
    return json::read(r, out.payload.emplace<I>());
}

// Turns the run-time kind into a compile-time index through a table with one function per
// alternative, so a new alternative gets its entry by itself. The kind must be below KIND_COUNT;
// read_tag guarantees that.
bool read_payload(Reader& r, std::size_t kind, Envelope& out) {
    using Fn = bool (*)(Reader&, Envelope&);
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Fn, KIND_COUNT>{&read_payload_as<I>...};
    }(std::make_index_sequence<KIND_COUNT>{});
    return table[kind](r, out);
}

// Reads the "type" member's value: a string naming one of the nine kinds.
bool read_tag(Reader& r, std::size_t& kind) {
    if (r.peek_kind() != json::Kind::String) return r.fail_invalid_type("variant identifier");
    std::string_view tag;
    if (!r.read_string_view(tag)) return false;
    kind = find_tag(tag);
    if (kind == KIND_COUNT) return r.fail(json::unknown_variant(tag, ENVELOPE_TAGS, KIND_COUNT));
    return true;
}

// The array form: exactly the tag and the payload.
bool read_array_form(Reader& r, Envelope& out) {
    bool more = false;
    if (!r.next_element(more)) return r.abandon(Container::Array);
    if (!more) {
        // An empty array reports length 0 and one holding just the tag reports length 1, so the
        // message tells which part is lacking.
        r.fail(json::invalid_length(0, ENVELOPE_EXPECTED));
        return r.abandon(Container::Array);
    }
    std::size_t kind = 0;
    if (!read_tag(r, kind)) return r.abandon(Container::Array);
    if (!r.next_element(more)) return r.abandon(Container::Array);
    if (!more) {
        r.fail(json::invalid_length(1, ENVELOPE_EXPECTED));
        return r.abandon(Container::Array);
    }
    if (!read_payload(r, kind, out)) return r.abandon(Container::Array);
    return r.close(Container::Array);
}

// The object form. A payload that comes after its type is read typed where it
// stands. One that comes first is only skipped over (which checks its syntax
// and costs no memory) and read typed from its bytes once the type is known,
// with the messages that reading a buffered copy would give.
bool read_object_form(Reader& r, std::string_view text, Envelope& out) {
    std::optional<std::size_t> kind;
    bool have_payload = false;
    std::optional<std::pair<std::size_t, std::size_t>> early_payload;
    for (;;) {
        std::string_view key;
        bool more = false;
        if (!r.next_key(key, more)) return r.abandon(Container::Object);
        if (!more) break;
        if (key == "type") {
            // A repeated type is refused rather than allowed to win, as the payload may already
            // have been read under the first one.
            if (kind) {
                r.fail(json::duplicate_field("type"));
                return r.abandon(Container::Object);
            }
            std::size_t k = 0;
            if (!r.begin_member_value() || !read_tag(r, k)) return r.abandon(Container::Object);
            kind = k;
        } else if (key == "payload") {
            if (have_payload) {
                r.fail(json::duplicate_field("payload"));
                return r.abandon(Container::Object);
            }
            // Kept apart from early_payload because a payload read in place leaves no range
            // behind, yet a second one must still be refused.
            have_payload = true;
            if (!r.begin_member_value()) return r.abandon(Container::Object);
            if (kind) {
                if (!read_payload(r, *kind, out)) return r.abandon(Container::Object);
            } else {
                // The mark is used as an offset into text, so text has to be the very string the
                // Reader was built on.
                const std::size_t start = r.mark().index;
                if (!r.skip_value()) return r.abandon(Container::Object);
                early_payload = std::pair{start, r.mark().index};
            }
        } else {
            // Unknown members are skipped, not refused, though their values still have to parse.
            if (!r.begin_member_value() || !r.skip_value()) return r.abandon(Container::Object);
        }
    }
    if (!kind) {
        r.fail(json::missing_field("type"));
        return r.abandon(Container::Object);
    }
    if (!have_payload) {
        r.fail(json::missing_field("payload"));
        return r.abandon(Container::Object);
    }
    // Reached only after the whole object has been walked, so the type is known here whichever
    // side of the payload it stood on.
    if (early_payload) {
        const auto [start, end] = *early_payload;
        // The envelope object is one level; the limit stays that of the line.
        json::ReaderOptions options;
        // The second Reader starts inside the envelope object and does not count that level, hence
        // one less than the default; a payload is then allowed the same nesting whether it comes
        // before or after its type.
        options.depth_limit = json::ReaderOptions{}.depth_limit - 1;
        options.count_extra_elements = true;
        Reader payload_reader(text.substr(start, end - start), options);
        if (!read_payload(payload_reader, *kind, out)) {
            // A buffered copy has no text positions: the error is placed
            // where reading of the envelope stopped.
            r.adopt(json::Error(payload_reader.error().message()));
            return r.abandon(Container::Object);
        }
    }
    return r.close(Container::Object);
}

bool read_envelope(Reader& r, std::string_view text, Envelope& out) {
    Container opened;
    // The two flags admit both an array and an object; opened tells which one was found.
    if (!r.open(ENVELOPE_EXPECTED, true, true, opened)) return false;
    if (opened == Container::Array) return read_array_form(r, out);
    return read_object_form(r, text, out);
}

}  // namespace

Outcome<Envelope> decode_line(std::string_view line) {
    // The limit counts the LF when there is one, so it is tested before the LF is removed.
    if (line.empty() || line.size() > P2P_LINE_LIMIT) return fail("P2P line is empty or oversized");
    if (line.back() == '\n') line.remove_suffix(1);
    Reader r(line);
    Envelope envelope;
    if (!read_envelope(r, line, envelope) || !r.finish()) {
        return Unexpected{Error(r.error().to_string()).context("decoding P2P envelope")};
    }
    // Comes after parsing because the list readers keep one element too many on purpose; this call
    // is what refuses such a list.
    OZRA_TRY(envelope.validate_shape());
    return envelope;
}

void append_payload_json(std::string& out, const Envelope& envelope) {
    std::visit([&](const auto& payload) { json::append(out, payload); }, envelope.payload);
}

Outcome<std::string> encode_line(const Envelope& envelope) {
    // Applies the receiver's own rules before sending, so an envelope that decode_line would
    // refuse for its shape is never put on the wire.
    OZRA_TRY(envelope.validate_shape());
    std::string line;
    line += R"({"type":")";
    line += envelope.tag();
    line += R"(","payload":)";
    append_payload_json(line, envelope);
    line += '}';
    // Uses >= because the LF is still to come: at most 8,388,607 bytes of JSON pass, which with
    // the LF make exactly 8,388,608.
    if (line.size() >= P2P_LINE_LIMIT) return fail("P2P envelope exceeds wire byte limit");
    line += '\n';
    return line;
}

}  // namespace ozra::adapters::consensus_p2p
