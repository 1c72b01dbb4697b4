// JSON form of Ledger transactions and mining tickets.

#include "consensus/json_forms.hpp"

namespace ozra::consensus {

using json::field;
using json::Presence;
using json::Record;
using json::RecordKind;
using json::RecordOptions;

// The pointer parameter is unnamed and never read: its type alone picks the overload, so no real
// OutPoint is needed. The record is a function-local static, built on the first call and returned
// by reference from then on. The other json_record functions here follow the same pattern.
const Record<OutPoint>& json_record(const OutPoint*) {
    static const Record<OutPoint> record(
        "OutPoint", {field<&OutPoint::transaction_id>("transaction_id"), field<&OutPoint::output_index>("output_index")});
    return record;
}

const Record<Output>& json_record(const Output*) {
    static const Record<Output> record("Output", {field<&Output::owner>("owner"), field<&Output::value>("value")});
    return record;
}

const Record<KeyRef>& json_record(const KeyRef*) {
    static const Record<KeyRef> record("KeyRef",
                                       {field<&KeyRef::scheme>("scheme"), field<&KeyRef::public_key>("public_key")});
    return record;
}

// recipient and refund are both KeyRefs, so each nests its own scheme and public key.
const Record<HtlcCondition>& json_record(const HtlcCondition*) {
    static const Record<HtlcCondition> record(
        "HtlcCondition", {field<&HtlcCondition::payment_hash>("payment_hash"), field<&HtlcCondition::recipient>("recipient"),
                          field<&HtlcCondition::refund>("refund"), field<&HtlcCondition::timeout_height>("timeout_height")});
    return record;
}

// ---------------------------------------------------------------- Condition

namespace {

// Reads one alternative into a tagged type. `out` is a void pointer so that readers for different
// types fit one table; it must really point to a Variant, because the cast cannot check it.
// emplace drops the old value and starts from a fresh Alternative, so a read that fails midway
// leaves the new alternative in place, not the old one.
template <class Alternative, class Variant>
bool read_alternative(json::Reader& r, void* out) {
    return json::read(r, static_cast<Variant*>(out)->value.template emplace<Alternative>());
}

}  // namespace

bool json_read(json::Reader& r, Condition& out) {
    // Each row pairs a tag with the reader for its payload and a description of that payload's
    // type. The count passed to read_tagged has to follow the number of rows.
    static const json::VariantCore variants[] = {
        {"key", read_alternative<KeyRef, Condition>, "struct KeyRef"},
        {"htlc", read_alternative<HtlcCondition, Condition>, "struct HtlcCondition"},
    };
    // Not used after the call: the reader from the table has already set the alternative in `out`.
    std::size_t chosen = 0;
    return json::read_tagged(r, &out, variants, 2, chosen);
}

// The tags written here must stay equal to those in the table of json_read, or a written condition
// could not be read back. The else branch dereferences htlc() without a test, relying on a
// condition that is not a key being an HTLC.
void json_write(json::Writer& w, const Condition& in) {
    if (const KeyRef* key = in.key()) {
        json::write_tagged(w, "key", [&](json::Writer& pw) { json::write(pw, *key); });
    } else {
        json::write_tagged(w, "htlc", [&](json::Writer& pw) { json::write(pw, *in.htlc()); });
    }
}

// ---------------------------------------------------------------- Witness

const Record<Witness::Key>& json_record(const Witness::Key*) {
    static const Record<Witness::Key> record("Witness::Key", {field<&Witness::Key::signature>("signature")},
                                             RecordOptions{.kind = RecordKind::StructVariant});
    return record;
}

const Record<Witness::HtlcClaim>& json_record(const Witness::HtlcClaim*) {
    static const Record<Witness::HtlcClaim> record(
        "Witness::HtlcClaim",
        {field<&Witness::HtlcClaim::preimage>("preimage"), field<&Witness::HtlcClaim::signature>("signature")},
        RecordOptions{.kind = RecordKind::StructVariant});
    return record;
}

const Record<Witness::HtlcRefund>& json_record(const Witness::HtlcRefund*) {
    static const Record<Witness::HtlcRefund> record("Witness::HtlcRefund",
                                                    {field<&Witness::HtlcRefund::signature>("signature")},
                                                    RecordOptions{.kind = RecordKind::StructVariant});
    return record;
}

namespace {

// Shared by reading and writing, so the two cannot drift apart. json_write indexes it with
// in.kind(), so the order must agree with the numbers kind() gives: kind 1 is written as
// "htlc_claim".
constexpr std::string_view witness_tags[] = {"key", "htlc_claim", "htlc_refund"};

}  // namespace

bool json_read(json::Reader& r, Witness& out) {
    static const json::VariantCore variants[] = {
        {witness_tags[0], read_alternative<Witness::Key, Witness>, "struct variant Witness::Key"},
        {witness_tags[1], read_alternative<Witness::HtlcClaim, Witness>, "struct variant Witness::HtlcClaim"},
        {witness_tags[2], read_alternative<Witness::HtlcRefund, Witness>, "struct variant Witness::HtlcRefund"},
    };
    std::size_t chosen = 0;
    return json::read_tagged(r, &out, variants, 3, chosen);
}

void json_write(json::Writer& w, const Witness& in) {
    // visit supplies the payload with its concrete type, which selects the matching json_record
    // overload, while the tag comes separately from kind().
    std::visit([&](const auto& payload) { json::write_tagged(w, witness_tags[in.kind()], [&](json::Writer& pw) {
                   json::write(pw, payload);
               }); },
               in.value);
}

// ---------------------------------------------------------------- Input

namespace {

// The short form of an input: a bare public key and signature, with no scheme, condition or
// witness member. It exists only while reading; json_write produces the same member names by hand.
struct KeyInputJson {
    OutPoint previous_output;
    Hash32 public_key{};
    Bytes signature;
};

// The long form, which spells out the tagged condition and witness.
struct ConditionedInputJson {
    OutPoint previous_output;
    Condition condition;
    Witness witness;
};

// deny_unknown keeps the two input forms apart: an object that mixes public_key with condition
// matches neither of them.
const Record<KeyInputJson>& key_input_record() {
    static const Record<KeyInputJson> record(
        "KeyInputJson",
        {field<&KeyInputJson::previous_output>("previous_output"), field<&KeyInputJson::public_key>("public_key"),
         field<&KeyInputJson::signature>("signature")},
        RecordOptions{.deny_unknown = true});
    return record;
}

const Record<ConditionedInputJson>& conditioned_input_record() {
    static const Record<ConditionedInputJson> record(
        "ConditionedInputJson",
        {field<&ConditionedInputJson::previous_output>("previous_output"),
         field<&ConditionedInputJson::condition>("condition"), field<&ConditionedInputJson::witness>("witness")},
        RecordOptions{.deny_unknown = true});
    return record;
}

// Parses into a local form and touches `out` only after success, so a failed attempt leaves
// nothing behind for the next reader in the list.
bool read_key_form(json::Reader& r, Input& out) {
    KeyInputJson form;
    if (!key_input_record().read(r, form)) return false;
    out.previous_output = form.previous_output;
    // The short form carries no scheme, so scheme 0 is filled in, the one value that
    // check_transaction accepts.
    out.condition.value = KeyRef{0, form.public_key};
    out.witness.value = Witness::Key{std::move(form.signature)};
    return true;
}

// A key condition is accepted in this form as well. Which form was read is not remembered:
// json_write decides again from is_plain_key().
bool read_condition_form(json::Reader& r, Input& out) {
    ConditionedInputJson form;
    if (!conditioned_input_record().read(r, form)) return false;
    out.previous_output = form.previous_output;
    out.condition = std::move(form.condition);
    out.witness = std::move(form.witness);
    return true;
}

}  // namespace

bool json_read(json::Reader& r, Input& out) {
    // There is no tag to choose by, so the forms are candidates in this order, and the message is
    // for input that fits neither.
    return json::read_untagged<Input>(r, out, {read_key_form, read_condition_form},
                                      "data did not match any variant of untagged enum InputJson");
}

void json_write(json::Writer& w, const Input& in) {
    w.begin_object();
    w.key("previous_output");
    json::write(w, in.previous_output);
    // The short form drops the scheme, so it may be used only where reading back scheme 0 gives
    // the same input. The dereference of condition.key() below also depends on is_plain_key()
    // being true only for key conditions.
    if (in.is_plain_key()) {
        w.key("public_key");
        json::write(w, in.condition.key()->public_key);
        w.key("signature");
        json::write(w, in.witness.signature());
    } else {
        w.key("condition");
        json::write(w, in.condition);
        w.key("witness");
        json::write(w, in.witness);
    }
    w.end_object();
}

// ---------------------------------------------------------------- Transactions and tickets

const Record<Transaction>& json_record(const Transaction*) {
    static const Record<Transaction> record("Transaction", {field<&Transaction::version>("version"),
                                                          field<&Transaction::inputs>("inputs"),
                                                          field<&Transaction::outputs>("outputs")});
    return record;
}

// Ticket inputs have just the key members and no condition or witness, so they go through a plain
// record instead of the two-form reader that Input needs.
const Record<TicketInput>& json_record(const TicketInput*) {
    static const Record<TicketInput> record(
        "TicketInput", {field<&TicketInput::previous_output>("previous_output"),
                        field<&TicketInput::public_key>("public_key"), field<&TicketInput::signature>("signature")});
    return record;
}

// change is the one member marked optional; the others keep the default presence.
const Record<TicketTransaction>& json_record(const TicketTransaction*) {
    static const Record<TicketTransaction> record(
        "TicketTransaction",
        {field<&TicketTransaction::version>("version"), field<&TicketTransaction::inputs>("inputs"),
         field<&TicketTransaction::budget>("budget"), field<&TicketTransaction::duration>("duration"),
         field<&TicketTransaction::mining_public_key>("mining_public_key"),
         field<&TicketTransaction::lottery_seed>("lottery_seed"),
         field<&TicketTransaction::change>("change", Presence::Optional)});
    return record;
}

// Writes a key and its value but opens no object, so the caller must already be inside one and
// must close it.
void write_transactions_member(json::Writer& w, const std::vector<Transaction>& transactions) {
    w.key("transactions");
    json::write(w, transactions);
}

void write_tickets_member(json::Writer& w, const std::vector<TicketTransaction>& tickets) {
    w.key("tickets");
    json::write(w, tickets);
}

// These members only forward to json::append; the type of *this decides which form is written.
void OutPoint::serialize(std::string& out) const { json::append(out, *this); }
void Output::serialize(std::string& out) const { json::append(out, *this); }
void KeyRef::serialize(std::string& out) const { json::append(out, *this); }
void Transaction::serialize(std::string& out) const { json::append(out, *this); }
void TicketTransaction::serialize(std::string& out) const { json::append(out, *this); }

Result<Transaction, json::Error> Transaction::deserialize(json::Reader& r) { return deserialize_record<Transaction>(r); }
Result<TicketTransaction, json::Error> TicketTransaction::deserialize(json::Reader& r) {
    return deserialize_record<TicketTransaction>(r);
}

}  // namespace ozra::consensus
