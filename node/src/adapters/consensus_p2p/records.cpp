/*
 * Each payload type gets one json_record overload, whose pointer argument serves only to select it
 * and is never read. The record is a function-local static, built on the first call and shared by
 * later ones, so the returned reference stays valid and the fields must not depend on any one
 * message. The bounded lists replace the field's usual reader with read_capped, while their names,
 * presence and writing stay those of the ordinary field.
 */
#include "adapters/consensus_p2p/records.hpp"

#include "consensus/json_forms.hpp"

namespace ozra::adapters::consensus_p2p {

namespace {

using json::Container;
using json::Presence;
using json::Reader;

// A JSON array read element by element like json::read_list; elements past
// `keep` are read into a scratch value and dropped.
template <class T>
bool read_capped(Reader& r, std::vector<T>& out, std::size_t keep) {
    // With keep at 9, a list of 12 blocks leaves 9 in out while the last three are still parsed
    // and dropped. The shape check then sees 9 against a limit of 8 and refuses, and a syntax
    // error in a dropped element is still found.
    out.clear();
    Container opened;
    if (!r.open("a sequence", true, false, opened)) return false;
    T scratch{};
    for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (!r.next_element(more)) return r.abandon(Container::Array);
        if (!more) break;
        // Points into out only for this round, since a later emplace_back may move the elements.
        T* slot = &scratch;
        if (out.size() < keep) {
            slot = &out.emplace_back();
        } else {
            // Clears what the previous dropped element left, so that members absent from the next
            // one do not keep old values and lists do not pile up.
            scratch = T{};
        }
        // Gives the element's position to an error raised inside it; each push is matched by a pop
        // on both the failing and the normal way out.
        r.push_index(i);
        if (!json::read(r, *slot)) {
            r.pop_path();
            return r.abandon(Container::Array);
        }
        r.pop_path();
    }
    return r.close(Container::Array);
}

// Keep has to be above the shape limit, as it is in the calls below with limit + 1. Were it equal,
// a list that is too long would be cut to a valid length and accepted.
template <auto Member, std::size_t Keep>
auto capped_list(std::string_view name, Presence presence = Presence::Required) {
    using Owner = typename json::member_pointer<decltype(Member)>::owner;
    auto f = json::field<Member>(name, presence);
    // Member and Keep are template parameters, so the lambda captures nothing; o must point to an
    // Owner, the type that holds the member.
    f.core.read = [](Reader& r, void* o) { return read_capped(r, static_cast<Owner*>(o)->*Member, Keep); };
    return f;
}

// Members that may be left out: absent or null reads as none (an empty list),
// and none is not written.
template <auto Member, std::size_t Keep>
auto omitted_capped_list(std::string_view name) {
    using Owner = typename json::member_pointer<decltype(Member)>::owner;
    // Starts from the omitting field, which keeps its rule for writing, and changes only how a
    // list that is there gets read.
    auto f = json::field_omitted_when_default<Member>(name);
    f.core.read = [](Reader& r, void* o) { return read_capped(r, static_cast<Owner*>(o)->*Member, Keep); };
    return f;
}

// Shared by the payloads named as variants of Envelope; Hello and CompactBlock are described as
// records in their own right.
constexpr json::RecordOptions variant_options{json::RecordKind::StructVariant, false, false};

}  // namespace

// Keeps up to 9 known peers against a limit of 8. The listen address, the peer list and the nonce
// are left out of the JSON when they hold their defaults.
const json::Record<Hello>& json_record(const Hello*) {
    static const json::Record<Hello> record(
        "Hello", {json::field<&Hello::protocol_version>("protocol_version"),
                  json::field<&Hello::network_id>("network_id"), json::field<&Hello::genesis_hash>("genesis_hash"),
                  json::field<&Hello::height>("height"), json::field<&Hello::tip_hash>("tip_hash"),
                  json::field_omitted_when_default<&Hello::listen_addr>("listen_addr"),
                  omitted_capped_list<&Hello::known_peers, MAX_KNOWN_PEERS + 1>("known_peers"),
                  json::field_omitted_when_default<&Hello::node_nonce>("node_nonce")});
    return record;
}

// The tickets have no element cap here because their limit is in bytes, which
// CompactBlock::validate_shape() adds up. The short ids are kept up to 32,769.
const json::Record<CompactBlock>& json_record(const CompactBlock*) {
    static const json::Record<CompactBlock> record(
        "CompactBlock",
        {json::field<&CompactBlock::header>("header"), json::field<&CompactBlock::tickets>("tickets"),
         json::field<&CompactBlock::sidecar_header>("sidecar_header", Presence::Optional),
         capped_list<&CompactBlock::transaction_short_ids, MAX_SHORT_IDS + 1>("transaction_short_ids")});
    return record;
}

const json::Record<Inventory>& json_record(const Inventory*) {
    static const json::Record<Inventory> record(
        "Envelope::Inventory", {capped_list<&Inventory::block_hashes, MAX_INVENTORY_HASHES + 1>("block_hashes")},
        variant_options);
    return record;
}

// Only the locator is capped, at 33 hashes; the limit is a plain number whose range is left to the
// shape check.
const json::Record<GetBlocks>& json_record(const GetBlocks*) {
    static const json::Record<GetBlocks> record(
        "Envelope::GetBlocks",
        {capped_list<&GetBlocks::locator, MAX_LOCATOR_HASHES + 1>("locator"), json::field<&GetBlocks::limit>("limit")},
        variant_options);
    return record;
}

const json::Record<Blocks>& json_record(const Blocks*) {
    static const json::Record<Blocks> record("Envelope::Blocks",
                                             {capped_list<&Blocks::blocks, MAX_BLOCKS + 1>("blocks")}, variant_options);
    return record;
}

// The ids travel as JSON numbers of up to 64 bits, the same form as in CompactBlock.
const json::Record<GetTransactions>& json_record(const GetTransactions*) {
    static const json::Record<GetTransactions> record(
        "Envelope::GetTransactions",
        {json::field<&GetTransactions::block_hash>("block_hash"),
         capped_list<&GetTransactions::short_ids, MAX_SHORT_IDS + 1>("short_ids")},
        variant_options);
    return record;
}

const json::Record<Transactions>& json_record(const Transactions*) {
    static const json::Record<Transactions> record(
        "Envelope::Transactions",
        {capped_list<&Transactions::transactions, MAX_RELAY_TRANSACTIONS + 1>("transactions")}, variant_options);
    return record;
}

const json::Record<Tickets>& json_record(const Tickets*) {
    static const json::Record<Tickets> record(
        "Envelope::Tickets", {capped_list<&Tickets::tickets, MAX_RELAY_TICKETS + 1>("tickets")}, variant_options);
    return record;
}

// Caps the number of candidates at 9, not their size; the bytes of each are measured in the shape
// check.
const json::Record<Candidates>& json_record(const Candidates*) {
    static const json::Record<Candidates> record(
        "Envelope::Candidates", {capped_list<&Candidates::candidates, MAX_RELAY_CANDIDATES + 1>("candidates")},
        variant_options);
    return record;
}

}  // namespace ozra::adapters::consensus_p2p
