/*
 * Writes the block detail views as compact JSON through a small writer that places the commas
 * itself. Each exported function goes through written, which fills a fresh Out with the put
 * overload for its view and moves the text out. The overloads call one another for nested views,
 * directly or through put_each for lists and optional values. Keys come in the order of the calls,
 * and an absent value is written as null, so a view always has the same keys.
 */
#include "adapters/consensus_http/views/block_detail_json.hpp"

#include <charconv>

namespace ozra::adapters::consensus_http::views {
namespace {

// Compact output of the view records. Every text these views hold is
// hexadecimal or a fixed word, so no character needs escaping; the writer
// still refuses nothing and escapes what JSON requires.
class Out {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The name goes in without escaping, so it must be a plain literal. Exactly one value has to
    // follow, since the flag set here suppresses the comma before it.
    void key(const char* name) {
        separate();
        text_ += '"';
        text_ += name;
        text_ += "\":";
        after_key_ = true;
    }
    void number(std::uint64_t value) {
        separate();
        // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. std::to_chars
        // writes no terminator, so the text is taken up to the returned end.
        char digits[20];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(digits, end);
    }
    void boolean(bool value) {
        separate();
        text_ += value ? "true" : "false";
    }
    void null() {
        separate();
        text_ += "null";
    }
    void string(const std::string& value) {
        separate();
        text_ += '"';
        for (char c : value) {
            // Where char is signed, bytes from 0x80 up are negative and would pass for control
            // characters in the test below.
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += c;
            } else if (byte < 0x20) {
                static constexpr char digits[] = "0123456789abcdef";
                text_ += "\\u00";
                text_ += digits[byte >> 4];
                text_ += digits[byte & 0x0f];
            } else {
                text_ += c;
            }
        }
        text_ += '"';
    }
    // Calls put only for a present value, so put never has to deal with absence. Either way one
    // value is written, as a preceding key requires.
    template <class T, class Put>
    void optional(const std::optional<T>& value, Put put) {
        if (value) {
            put(*this, *value);
        } else {
            null();
        }
    }
    // Keeps the order of the vector and writes [] for an empty one. The put function must write
    // one value per call for the commas to come out right.
    template <class T, class Put>
    void array(const std::vector<T>& values, Put put) {
        begin_array();
        for (const auto& value : values) put(*this, value);
        end_array();
    }

    // Callable only on an expiring writer, because it moves the text away.
    std::string take() && { return std::move(text_); }

private:
    // The separator comes first because the container is itself a value in the one around it; only
    // then does the flag start afresh for its own contents.
    void open(char bracket) {
        separate();
        text_ += bracket;
        first_ = true;
    }
    // Whatever encloses this container now has at least one element, so the flag is false for it.
    // That is why one flag is enough at any depth, without a stack.
    void close(char bracket) {
        text_ += bracket;
        first_ = false;
    }
    // A comma before every value or key but the first of its container; none after a key.
    void separate() {
        // In {"owner":"ab","value":5} the text ab follows a key and gets no comma, while the key
        // value gets one because first_ was cleared by the key owner.
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_) text_ += ',';
        first_ = false;
    }

    std::string text_;
    bool first_ = true;
    bool after_key_ = false;
};

// Free functions in the shape that optional and array call, for values that have no put overload.
void put_text(Out& out, const std::string& value) { out.string(value); }
void put_number(Out& out, std::uint64_t value) { out.number(value); }

void put(Out& out, const BlockOutputView& view) {
    out.begin_object();
    out.key("owner");
    out.string(view.owner);
    out.key("value");
    out.number(view.value);
    out.end_object();
}

// The last four keys are written even when their values are absent, as null, so a plain key spend
// has the same keys as an HTLC one.
void put(Out& out, const BlockInputView& view) {
    out.begin_object();
    out.key("transaction_id");
    out.string(view.transaction_id);
    out.key("output_index");
    out.number(view.output_index);
    out.key("public_key");
    out.string(view.public_key);
    out.key("signature");
    out.string(view.signature);
    out.key("value");
    out.optional(view.value, put_number);
    out.key("owner");
    out.optional(view.owner, put_text);
    out.key("htlc_branch");
    out.optional(view.htlc_branch, put_text);
    out.key("preimage");
    out.optional(view.preimage, put_text);
    out.end_object();
}

void put(Out& out, const FeeShareView& view) {
    out.begin_object();
    out.key("value");
    out.number(view.value);
    out.key("owner");
    out.optional(view.owner, put_text);
    out.end_object();
}

void put(Out& out, const FeeSplitView& view) {
    out.begin_object();
    out.key("heartbeat_miner");
    put(out, view.heartbeat_miner);
    out.key("ledger_winner");
    put(out, view.ledger_winner);
    out.end_object();
}

// The name put alone is ambiguous as an argument because it is overloaded; put_each<T> names one
// function. The call inside depends on T, so argument-dependent lookup also finds overloads
// declared further down.
template <class T>
void put_each(Out& out, const T& value) {
    put(out, value);
}

// Fee and fee_split are written independently; that they are null together is a matter of how the
// view was built.
void put(Out& out, const LedgerTransactionView& view) {
    out.begin_object();
    out.key("id");
    out.string(view.id);
    out.key("version");
    out.number(view.version);
    out.key("inputs");
    out.array(view.inputs, put_each<BlockInputView>);
    out.key("outputs");
    out.array(view.outputs, put_each<BlockOutputView>);
    out.key("total_output");
    out.number(view.total_output);
    out.key("fee");
    out.optional(view.fee, put_number);
    out.key("fee_split");
    out.optional(view.fee_split, put_each<FeeSplitView>);
    out.end_object();
}

void put(Out& out, const LedgerBlockView& view) {
    out.begin_object();
    out.key("candidate_hash");
    out.string(view.candidate_hash);
    out.key("candidate_signature");
    out.optional(view.candidate_signature, put_text);
    out.key("deadline_fallback");
    out.boolean(view.deadline_fallback);
    out.key("winning_ticket_id");
    out.string(view.winning_ticket_id);
    out.key("lottery_heartbeat");
    out.string(view.lottery_heartbeat);
    out.key("lottery_height");
    out.number(view.lottery_height);
    out.key("slot");
    out.number(view.slot);
    out.key("transactions");
    out.array(view.transactions, put_each<LedgerTransactionView>);
    out.end_object();
}

void put(Out& out, const RewardShareView& view) {
    out.begin_object();
    out.key("address");
    out.string(view.address);
    out.key("basis_points");
    out.number(view.basis_points);
    out.end_object();
}

void put(Out& out, const TicketPurchaseView& view) {
    out.begin_object();
    out.key("id");
    out.string(view.id);
    out.key("version");
    out.number(view.version);
    out.key("budget");
    out.number(view.budget);
    out.key("duration");
    out.number(view.duration);
    out.key("lifecycle_heartbeats");
    out.number(view.lifecycle_heartbeats);
    out.key("fee");
    out.optional(view.fee, put_number);
    out.key("fee_recipient");
    out.string(view.fee_recipient);
    out.key("mining_public_key");
    out.string(view.mining_public_key);
    out.key("lottery_seed");
    out.string(view.lottery_seed);
    out.key("inputs");
    out.array(view.inputs, put_each<BlockInputView>);
    out.key("change");
    out.optional(view.change, put_each<BlockOutputView>);
    out.end_object();
}

// The total is written as the view holds it and is not added up again from the parts.
void put(Out& out, const HeartbeatRewardView& view) {
    out.begin_object();
    out.key("total");
    out.number(view.total);
    out.key("ledger_transaction_fees");
    out.number(view.ledger_transaction_fees);
    out.key("ticket_inclusion_fees");
    out.number(view.ticket_inclusion_fees);
    out.key("expenditure");
    out.number(view.expenditure);
    out.end_object();
}

void put(Out& out, const LedgerRewardView& view) {
    out.begin_object();
    out.key("total");
    out.number(view.total);
    out.key("subsidy");
    out.number(view.subsidy);
    out.key("ledger_transaction_fees");
    out.number(view.ledger_transaction_fees);
    out.end_object();
}

void put(Out& out, const BlockDetailView& view) {
    out.begin_object();
    out.key("block_hash");
    out.string(view.block_hash);
    out.key("height");
    out.number(view.height);
    out.key("rewards");
    // The rewards have no put overload of their own, so their object is opened and closed here.
    // Its ledger key holds amounts, while the outer ledger key below holds the carried block.
    out.begin_object();
    out.key("heartbeat");
    put(out, view.rewards.heartbeat);
    out.key("ledger");
    out.optional(view.rewards.ledger, put_each<LedgerRewardView>);
    out.end_object();
    out.key("tickets");
    out.array(view.tickets, put_each<TicketPurchaseView>);
    out.key("ledger");
    out.optional(view.ledger, put_each<LedgerBlockView>);
    out.key("reward_split");
    out.array(view.reward_split, put_each<RewardShareView>);
    out.end_object();
}

template <class T>
std::string written(const T& view) {
    // A new writer for each call, so calls share nothing and the first value gets no comma.
    Out out;
    put(out, view);
    return std::move(out).take();
}

}  // namespace

// The functions below write single parts with the same overloads, so a part written alone has the
// same text as inside the whole block.
std::string block_detail_json(const BlockDetailView& view) { return written(view); }
std::string ledger_transaction_json(const LedgerTransactionView& view) { return written(view); }
std::string block_input_json(const BlockInputView& view) { return written(view); }
std::string ledger_block_json(const LedgerBlockView& view) { return written(view); }
std::string reward_share_json(const RewardShareView& view) { return written(view); }

}  // namespace ozra::adapters::consensus_http::views
