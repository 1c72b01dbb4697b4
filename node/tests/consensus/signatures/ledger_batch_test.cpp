/*
 * Runs signed batches through the full batch check, the rebuild of an accepted batch and the check
 * against a pending state, and compares the outcome text or the totals. LedgerScene supplies the
 * unspent outputs and signs transactions against them, so a batch differs from a valid one just
 * where a case changes it. Some cases carry two faults at once, and their expected message fixes
 * which check comes first. Batches of several transactions go through sorted_by_id, since ids out
 * of order would hide the fault under test.
 */
#include "consensus/ledger_batch.hpp"

#include <functional>
#include <limits>

#include "consensus/encoding/golden.hpp"
#include "consensus/signatures/fixtures.hpp"

namespace ozra::consensus {
namespace {

using namespace signatures_test;
using encoding_test::filled;

// A few outputs of alice, bob and carol, and two HTLC outputs from bob to
// alice that time out 50 blocks after the version-4 height.
struct LedgerScene {
    // Members are initialized in declaration order, and timeout, htlc and htlc_scheme_1 read the
    // ones above them, so this order must stay.
    const std::uint64_t v4 = chain_params().v4_transaction_height;
    const std::uint64_t timeout = v4 + 50;
    const Hash32 preimage = filled(0x99);
    // Alice can claim by revealing the preimage of this hash; bob can take the output back from
    // the timeout height on.
    const HtlcCondition htlc{Sha256::digest(preimage), KeyRef{0, alice().public_key()},
                             KeyRef{0, bob().public_key()}, timeout};
    // Not const, because the constructor still changes the recipient's scheme in this copy.
    HtlcCondition htlc_scheme_1 = htlc;

    const OutPoint a1 = outpoint(0xa1), a2 = outpoint(0xa2), b1 = outpoint(0xb1);
    const OutPoint h1 = outpoint(0xc1), h2 = outpoint(0xc2);
    const OutPoint scheme_1 = outpoint(0xd1);
    // Amounts for the overflow cases: huge1 and huge2 hold 2^63 each and add up to 2^64, one more
    // than a 64-bit total can hold; max and ten overflow only when their fees are added.
    const OutPoint huge1 = outpoint(0xe1), huge2 = outpoint(0xe2), max = outpoint(0xe3), ten = outpoint(0xe4);
    UtxoMap utxos;

    LedgerScene() {
        // Must come before h2 is inserted below, because that output's address is derived from the
        // changed condition.
        htlc_scheme_1.recipient.scheme = 1;
        utxos.insert_or_assign(a1, Output{address_of(alice()), 1000});
        utxos.insert_or_assign(a2, Output{address_of(alice()), 2000});
        utxos.insert_or_assign(b1, Output{address_of(bob()), 500});
        // An output keeps just the address of its condition. The spending input brings the
        // condition itself, so it must be this same htlc to pass the owner check.
        utxos.insert_or_assign(h1, Output{Condition{htlc}.address(), 700});
        utxos.insert_or_assign(h2, Output{Condition{htlc_scheme_1}.address(), 700});
        utxos.insert_or_assign(scheme_1, Output{key_condition(alice(), 1).address(), 300});
        utxos.insert_or_assign(huge1, Output{address_of(carol()), std::uint64_t{1} << 63});
        utxos.insert_or_assign(huge2, Output{address_of(carol()), std::uint64_t{1} << 63});
        utxos.insert_or_assign(max, Output{address_of(carol()), U64_MAX});
        utxos.insert_or_assign(ten, Output{address_of(carol()), 10});
    }

    // Signs against the scene's own outputs and expects one signer per input. Nothing is validated
    // here, so cases can ask for a wrong version, a wrong signer or empty lists and still get a
    // signed transaction.
    Transaction tx(std::uint16_t version, std::vector<Input> inputs, std::vector<std::uint64_t> values,
                   std::vector<const TestKey*> signers) const {
        Transaction out;
        out.version = version;
        out.inputs = std::move(inputs);
        for (std::uint64_t value : values) out.outputs.push_back(Output{address_of(carol()), value});
        // Signing comes last, once version, inputs and outputs are in place.
        sign_inputs(out, utxos, signers);
        return out;
    }

    // Alice pays 900 of her 1000 to carol.
    Transaction payment() const { return tx(3, {key_input(a1, alice())}, {900}, {&alice()}); }
    Transaction payment_2() const { return tx(3, {key_input(a2, alice())}, {1500, 400}, {&alice()}); }

    // The preimage is passed apart from the condition so that a case can reveal a wrong one.
    Input claim(const OutPoint& from, const HtlcCondition& condition, const Hash32& with) const {
        return Input{from, Condition{condition}, Witness{Witness::HtlcClaim{with, {}}}};
    }
    // Uses the scheme-0 htlc condition, so among the scene's outputs it matches h1 and not h2.
    Input refund(const OutPoint& from) const {
        return Input{from, Condition{htlc}, Witness{Witness::HtlcRefund{}}};
    }
};

// Changes one bit and keeps the length, so the failure is a bad signature and not a length error.
// The transaction must be signed already, as byte 5 has to exist; the caller's copy stays as it
// was.
Transaction with_flipped_signature(Transaction tx, std::size_t input = 0) {
    std::visit([](auto& witness) { witness.signature[5] ^= 0x10; }, tx.inputs[input].witness.value);
    return tx;
}

// The batch is a function of the scene, not a ready list, so the table can be written before the
// scene exists.
struct BatchCase {
    const char* name;
    std::function<std::vector<Transaction>(const LedgerScene&)> batch;
    // Height relative to the version-4 height.
    std::int64_t height_from_v4;
    std::string expected;
};

// The cases with two faults fix this order: canonical order before shape, shape before input
// lookup, owner before signature, and signature before output values.
TEST(LedgerBatch, ChecksInOrderWithTheirMessages) {
    using S = const LedgerScene&;
    // Heights are offsets from v4. The timeout is v4 + 50, so 49 is the last height at which a
    // refund is refused and 50 the first at which it passes.
    const BatchCase cases[] = {
        {"empty batch", [](S) { return std::vector<Transaction>{}; }, 0, "ok"},
        {"one payment", [](S s) { return std::vector{s.payment()}; }, -1000, "ok"},
        {"descending ids",
         [](S s) {
             // Sorting first and then swapping gives descending ids whichever of the two is
             // smaller.
             auto txs = sorted_by_id({s.payment(), s.payment_2()});
             std::swap(txs[0], txs[1]);
             return txs;
         },
         0, "Ledger transactions are not in canonical order"},
        {"the same transaction twice", [](S s) { return std::vector{s.payment(), s.payment()}; }, 0,
         "Ledger transactions are not in canonical order"},
        {"order before shape",
         [](S s) {
             // Version 9 would fail the shape check in either transaction, so the order message
             // shows that ids are compared first.
             auto txs = sorted_by_id({s.tx(9, {key_input(s.a1, alice())}, {1}, {&alice()}),
                                      s.tx(9, {key_input(s.a2, alice())}, {1}, {&alice()})});
             std::swap(txs[0], txs[1]);
             return txs;
         },
         0, "Ledger transactions are not in canonical order"},
        {"version 2", [](S s) { return std::vector{s.tx(2, {key_input(s.a1, alice())}, {1}, {&alice()})}; }, 0,
         "invalid transaction shape"},
        {"version 5", [](S s) { return std::vector{s.tx(5, {key_input(s.a1, alice())}, {1}, {&alice()})}; }, 0,
         "invalid transaction shape"},
        {"version 3 with an HTLC input",
         [](S s) { return std::vector{s.tx(3, {s.refund(s.h1)}, {1}, {&bob()})}; }, 100,
         "invalid transaction shape"},
        {"version 3 with a scheme-1 key",
         [](S s) { return std::vector{s.tx(3, {key_input(s.scheme_1, alice(), 1)}, {1}, {&alice()})}; }, 0,
         "invalid transaction shape"},
        {"version 4 one height early",
         [](S s) { return std::vector{s.tx(4, {key_input(s.a1, alice())}, {1}, {&alice()})}; }, -1,
         "invalid transaction shape"},
        {"version 4 at the version-4 height",
         [](S s) { return std::vector{s.tx(4, {key_input(s.a1, alice())}, {1}, {&alice()})}; }, 0, "ok"},
        {"no inputs", [](S s) { return std::vector{s.tx(3, {}, {1}, {})}; }, 0, "invalid transaction shape"},
        {"no outputs", [](S s) { return std::vector{s.tx(3, {key_input(s.a1, alice())}, {}, {&alice()})}; }, 0,
         "invalid transaction shape"},
        {"shape before a missing input",
         [](S s) { return std::vector{s.tx(7, {key_input(outpoint(0x01), alice())}, {1}, {&alice()})}; }, 0,
         "invalid transaction shape"},
        {"missing input",
         [](S s) { return std::vector{s.tx(3, {key_input(outpoint(0x01), alice())}, {1}, {&alice()})}; }, 0,
         "missing Ledger input"},
        {"spending an output of the same batch",
         [](S s) {
             // Valid on its own; its output of 900 to carol is what the second transaction tries
             // to spend.
             const Transaction first = s.tx(3, {key_input(s.a1, alice())}, {900}, {&alice()});
             Transaction second;
             second.inputs.push_back(key_input(OutPoint{transaction_id(first), 0}, carol()));
             second.outputs.push_back(Output{address_of(alice()), 800});
             UtxoMap with_first = s.utxos;
             // Signing needs a map that holds the new output, or the spent value would count as 0
             // instead of 900. The check itself gets the scene's map without it, so the input is
             // missing whichever transaction sorts first.
             with_first.insert_or_assign(OutPoint{transaction_id(first), 0}, first.outputs[0]);
             sign_inputs(second, with_first, {&carol()});
             return sorted_by_id({first, second});
         },
         0, "missing Ledger input"},
        {"same output twice in one transaction",
         [](S s) {
             return std::vector{s.tx(3, {key_input(s.a1, alice()), key_input(s.a1, alice())}, {1},
                                     {&alice(), &alice()})};
         },
         0, "duplicate input in Ledger batch"},
        {"same output in two transactions",
         [](S s) {
             // Paying 10 instead of 900 gives the second spend a different id, so the batch passes
             // the order check and reaches the duplicate check.
             return sorted_by_id({s.payment(), s.tx(3, {key_input(s.a1, alice())}, {10}, {&alice()})});
         },
         0, "duplicate input in Ledger batch"},
        {"owner mismatch", [](S s) { return std::vector{s.tx(3, {key_input(s.a1, bob())}, {1}, {&bob()})}; }, 0,
         "Ledger input owner mismatch"},
        {"owner before signature",
         [](S s) { return std::vector{with_flipped_signature(s.tx(3, {key_input(s.a1, bob())}, {1}, {&bob()}))}; },
         0, "Ledger input owner mismatch"},
        {"key condition with a claim witness",
         [](S s) {
             // The condition is still alice's own, so the owner check passes and the witness kind
             // is the one fault.
             Input input = key_input(s.a1, alice());
             input.witness = Witness{Witness::HtlcClaim{s.preimage, {}}};
             return std::vector{s.tx(4, {input}, {1}, {&alice()})};
         },
         0, "input witness does not match its condition"},
        {"HTLC condition with a key witness",
         [](S s) {
             // Offset 100 is past the timeout at 50, so the refund height cannot be the reason for
             // the failure.
             Input input = s.refund(s.h1);
             input.witness = Witness{Witness::Key{}};
             return std::vector{s.tx(4, {input}, {1}, {&bob()})};
         },
         100, "input witness does not match its condition"},
        {"claim with a wrong preimage",
         [](S s) { return std::vector{s.tx(4, {s.claim(s.h1, s.htlc, filled(0x98))}, {1}, {&alice()})}; }, 0,
         "HTLC preimage does not match its hash"},
        {"claim long after the timeout",
         [](S s) { return std::vector{s.tx(4, {s.claim(s.h1, s.htlc, s.preimage)}, {700}, {&alice()})}; }, 100000,
         "ok"},
        {"claim at the version-4 height",
         [](S s) { return std::vector{s.tx(4, {s.claim(s.h1, s.htlc, s.preimage)}, {700}, {&alice()})}; }, 0, "ok"},
        {"claim signed by the refund key",
         [](S s) { return std::vector{s.tx(4, {s.claim(s.h1, s.htlc, s.preimage)}, {1}, {&bob()})}; }, 0,
         "invalid Ed25519 signature"},
        {"refund one height before the timeout",
         [](S s) { return std::vector{s.tx(4, {s.refund(s.h1)}, {1}, {&bob()})}; }, 49,
         "HTLC refund before its timeout"},
        {"refund at the timeout", [](S s) { return std::vector{s.tx(4, {s.refund(s.h1)}, {1}, {&bob()})}; }, 50,
         "ok"},
        {"refund signed by the recipient",
         [](S s) { return std::vector{s.tx(4, {s.refund(s.h1)}, {1}, {&alice()})}; }, 50,
         "invalid Ed25519 signature"},
        {"version 4 with a scheme-1 key",
         [](S s) { return std::vector{s.tx(4, {key_input(s.scheme_1, alice(), 1)}, {1}, {&alice()})}; }, 0,
         "unknown signature scheme"},
        {"claim for a scheme-1 recipient",
         [](S s) { return std::vector{s.tx(4, {s.claim(s.h2, s.htlc_scheme_1, s.preimage)}, {1}, {&alice()})}; },
         0, "unknown signature scheme"},
        {"bad signature", [](S s) { return std::vector{with_flipped_signature(s.payment())}; }, 0,
         "invalid Ed25519 signature"},
        {"63-byte signature",
         [](S s) {
             // Shortened after signing, from 64 bytes to 63, to reach the length error.
             Transaction tx = s.payment();
             std::get<Witness::Key>(tx.inputs[0].witness.value).signature.pop_back();
             return std::vector{tx};
         },
         0, "invalid Ed25519 signature length"},
        {"signatures of two inputs swapped",
         [](S s) {
             // Both signatures are alice's and belong to this transaction; only their places
             // change. The case fails because a digest is tied to its input.
             Transaction tx = s.tx(3, {key_input(s.a1, alice()), key_input(s.a2, alice())}, {1}, {&alice(), &alice()});
             std::swap(tx.inputs[0].witness, tx.inputs[1].witness);
             return std::vector{tx};
         },
         0, "invalid Ed25519 signature"},
        {"second transaction fails after the first passed",
         [](S s) { return sorted_by_id({s.payment(), with_flipped_signature(s.payment_2())}); }, 0,
         "invalid Ed25519 signature"},
        {"zero-valued output", [](S s) { return std::vector{s.tx(3, {key_input(s.a1, alice())}, {5, 0}, {&alice()})}; },
         0, "zero-valued transaction output"},
        {"signature before outputs",
         [](S s) {
             // The zero-valued output is a second fault, and it must stay unreported while the
             // signature is bad.
             return std::vector{with_flipped_signature(s.tx(3, {key_input(s.a1, alice())}, {0}, {&alice()}))};
         },
         0, "invalid Ed25519 signature"},
        {"outputs equal the inputs",
         [](S s) { return std::vector{s.tx(3, {key_input(s.a1, alice())}, {400, 600}, {&alice()})}; }, 0, "ok"},
        {"outputs one above the inputs",
         [](S s) { return std::vector{s.tx(3, {key_input(s.a1, alice())}, {401, 600}, {&alice()})}; }, 0,
         "transaction creates value"},
        {"input total overflows",
         [](S s) {
             // 2^63 + 2^63 = 2^64, which a wrapping sum would turn into 0.
             return std::vector{
                 s.tx(3, {key_input(s.huge1, carol()), key_input(s.huge2, carol())}, {1}, {&carol(), &carol()})};
         },
         0, ARITHMETIC},
        {"output total overflows",
         [](S s) {
             // A wrapped output total would be 0, below the input of 1000, and the transaction
             // would seem to pay. The overflow has to be caught while adding.
             return std::vector{s.tx(3, {key_input(s.a1, alice())}, {std::uint64_t{1} << 63, std::uint64_t{1} << 63},
                                     {&alice()})};
         },
         0, ARITHMETIC},
        {"fees overflow",
         [](S s) {
             // Each transaction is fine alone. Their fees are 2^64 - 2 and 9, and the sum 2^64 + 7
             // does not fit in 64 bits.
             return sorted_by_id({s.tx(3, {key_input(s.max, carol())}, {1}, {&carol()}),
                                  s.tx(3, {key_input(s.ten, carol())}, {1}, {&carol()})});
         },
         0, ARITHMETIC},
    };
    const LedgerScene scene;
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Transaction> batch = c.batch(scene);
        // A negative offset converts to unsigned and wraps back to the right height: -1 gives v4 -
        // 1. This needs v4 to be at least 1000, the largest step down in the table.
        const std::uint64_t height = scene.v4 + c.height_from_v4;
        EXPECT_EQ(outcome(check_ledger_batch(scene.utxos, batch, height)), c.expected);
    }
}

// Checks the contents of an accepted batch, not just that it passes, and that the rebuild without
// a height gives an equal result.
TEST(LedgerBatch, ReportsOutputsSpentOutpointsAndFees) {
    const LedgerScene scene;
    const Transaction one = scene.payment();    // fee 100
    const Transaction two = scene.payment_2();  // fee 100
    // 700 from the HTLC refund plus 500 from bob's output, less 1199 paid out, leaves 1. The
    // refund is why the batch is checked at the timeout height.
    const Transaction three =
        scene.tx(4, {scene.refund(scene.h1), key_input(scene.b1, bob())}, {1199}, {&bob(), &bob()});  // fee 1
    const std::vector<Transaction> batch = sorted_by_id({one, two, three});
    const LedgerBatch result = check_ledger_batch(scene.utxos, batch, scene.timeout).value();

    // Outputs are expected in batch order and then by index, so this list is built from the sorted
    // batch and not from one, two, three.
    std::vector<std::pair<OutPoint, Output>> expected_outputs;
    for (const Transaction& tx : batch)
        for (std::uint32_t i = 0; i < tx.outputs.size(); ++i)
            expected_outputs.emplace_back(OutPoint{transaction_id(tx), i}, tx.outputs[i]);
    EXPECT_EQ(result.outputs, expected_outputs);
    EXPECT_EQ(result.outputs.size(), 4u);
    // A set, so the order in which the inputs were spent does not matter here.
    EXPECT_EQ(result.spent, (std::set<OutPoint>{scene.a1, scene.a2, scene.h1, scene.b1}));
    EXPECT_EQ(result.fees, 201u);

    // Height 0 is enough, as an empty batch has no version or timeout to test.
    const LedgerBatch empty = check_ledger_batch(scene.utxos, {}, 0).value();
    EXPECT_EQ(empty, LedgerBatch{});
    // A batch rebuilt for a stored block says exactly what the check said.
    EXPECT_EQ(accepted_ledger_batch(scene.utxos, batch).value(), result);
    EXPECT_EQ(accepted_ledger_batch(scene.utxos, {}).value(), LedgerBatch{});
}

// Rebuilding a stored block's batch over another set of outputs than the one
// it was checked against (a store that does not match) still fails where
// the outputs or amounts do not add up, so that the restart falls back.
TEST(LedgerBatch, AcceptedBatchesStillRefuseWhatTheOutputsCannotPay) {
    // The payment is made and signed over the scene's outputs; only the map given to the rebuild
    // changes.
    const LedgerScene scene;
    UtxoMap without_a1 = scene.utxos;
    without_a1.erase(scene.a1);
    UtxoMap a1_worth_less = scene.utxos;
    // One less than the 900 that the payment pays out, the smallest shortfall.
    a1_worth_less.insert_or_assign(scene.a1, Output{address_of(alice()), 899});
    // Spends a1 like the payment but pays 50, so its id differs and the two can stand in one
    // sorted batch.
    const Transaction again = scene.tx(3, {key_input(scene.a1, alice())}, {50}, {&alice()});
    const struct {
        const char* name;
        // A reference, so the maps above must outlive the table.
        const UtxoMap& utxos;
        std::vector<Transaction> batch;
        std::string expected;
    } cases[] = {
        {"as checked", scene.utxos, {scene.payment()}, "ok"},
        {"input missing", without_a1, {scene.payment()}, "missing Ledger input"},
        {"input spent twice", scene.utxos, sorted_by_id({scene.payment(), again}), "duplicate input in Ledger batch"},
        {"input worth less than the outputs", a1_worth_less, {scene.payment()}, "transaction creates value"},
        {"fees overflow", scene.utxos,
         sorted_by_id({scene.tx(3, {key_input(scene.max, carol())}, {1}, {&carol()}),
                       scene.tx(3, {key_input(scene.ten, carol())}, {1}, {&carol()})}),
         ARITHMETIC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(accepted_ledger_batch(c.utxos, c.batch)), c.expected);
    }
}

// The pending check returns the batch's fees and also refuses a new output whose outpoint is
// already unspent in the state, unless the batch spends that outpoint. The state changes between
// the steps, so their order matters.
TEST(PendingLedgerBatch, NewOutputsMustNotLandOnUnspentOutputs) {
    LedgerScene scene;
    const Transaction payment = scene.payment();
    // The payment has one output, so index 0 is the only outpoint it creates.
    const OutPoint created{transaction_id(payment), 0};
    ConsensusState state;
    state.utxos = scene.utxos;
    // Nothing sits at the created outpoint yet, so the batch passes with its fee of 1000 - 900 =
    // 100.
    EXPECT_EQ(check_pending_ledger_batch(state, std::vector{payment}, scene.v4).value(), 100u);

    // An unspent output already sits where the payment's output would go.
    state.utxos.insert_or_assign(created, Output{address_of(carol()), 5});
    // The plain batch check accepts the same batch, so the refusal below comes from the pending
    // check alone.
    EXPECT_EQ(outcome(check_ledger_batch(state.utxos, std::vector{payment}, scene.v4)), "ok");
    EXPECT_EQ(outcome(check_pending_ledger_batch(state, std::vector{payment}, scene.v4)),
              "duplicate transaction output ID");

    // Unless the same batch spends it.
    const Transaction spender = [&] {
        // Spends the 5 already in the state, not the 900 that the payment would put at the same
        // outpoint, so it is signed over state.utxos.
        Transaction tx;
        tx.inputs.push_back(key_input(created, carol()));
        tx.outputs.push_back(Output{address_of(bob()), 5});
        sign_inputs(tx, state.utxos, {&carol()});
        return tx;
    }();
    // The spender passes on all of its 5 and adds no fee, so the total stays at 100.
    EXPECT_EQ(check_pending_ledger_batch(state, sorted_by_id({payment, spender}), scene.v4).value(), 100u);

    // Errors of the batch check come first.
    EXPECT_EQ(outcome(check_pending_ledger_batch(state, std::vector{with_flipped_signature(payment)}, scene.v4)),
              "invalid Ed25519 signature");
}

}  // namespace
}  // namespace ozra::consensus
