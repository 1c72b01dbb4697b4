// Raw reply lines of the pool, byte for byte, over a real loopback socket on
// a chain below the Stratum activation height (no jobs yet).

#include <gtest/gtest.h>

#include "stratum_pool/pool_rig.hpp"
#include "stratum_pool/stratum_client.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

using stratum_client::Client;


// Sends requests over loopback and compares complete reply lines, so key order, number format and
// error codes are all fixed by the expected texts. Pairing a request with the next line read works
// because the chain stands at height 30, where no job is pushed in between. A session's state
// builds up along a test: it has to subscribe before it can authorize, and to be authorized before
// the content of a share is judged. A missing reply turns into a marker text, so it shows up in
// the failed comparison.
std::string ask(Client& client, const std::string& line) {
    EXPECT_TRUE(client.send_line(line));
    return client.read_line().value_or("<nothing>");
}

// The extranonce1 text of a subscribe reply.
std::string subscribe(Client& client) {
    const auto reply = ask(client, R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.12"]})");
    const auto parsed = nlohmann::json::parse(reply);
    // The second element of the result is the extranonce1. Tests that only need a subscribed
    // session ignore it.
    return parsed["result"][1].get<std::string>();
}

TEST(StratumReplies, SubscribeConfigureAndPlainMethods) {
    PoolRig rig;
    Client client(rig.port);
    const auto reply = ask(client, R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.12"]})");
    // The extranonce is chosen by the pool, so it is taken from the reply and put into the
    // expected text; the rest of the line is still compared exactly.
    const std::string en1 = nlohmann::json::parse(reply)["result"][1].get<std::string>();
    // Eight hex characters are four bytes. The 4 at the end of the reply is the size in bytes of
    // the extranonce2 that the miner adds.
    ASSERT_EQ(en1.size(), 8u);
    EXPECT_EQ(reply, R"({"error":null,"id":1,"result":[[["mining.set_difficulty","1"],["mining.notify","1"]],")" +
                         en1 + R"(",4]})");
    // Subscribing again gives the same answer.
    EXPECT_EQ(ask(client, R"({"id":1,"method":"mining.subscribe","params":[]})"), reply);
    // The row still names the agent from the first subscribe, although the second one sent none.
    EXPECT_TRUE(eventually([&] {
        const auto view = rig.pool.view();
        return view.miners.size() == 1 && view.miners[0].user_agent == "cgminer/4.12";
    }));

    // The granted mask is the requested one ANDed with 1fffe000: ffffffff gives 1fffe000, 00ff0000
    // lies wholly inside and stays, and 1 gives 00000000. A mask that cannot be read as a 32-bit
    // hex text, such as one with 0x, an empty one, nine digits with the value 100000000 or a plain
    // number, counts as not given and yields the full mask. A leading plus sign and capitals are
    // accepted.
    const struct {
        // Strings of their own and not pointers, because some requests are joined with ADDRESS at
        // run time and a pointer into such a temporary would dangle.
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"]]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling","minimum-difficulty"],{"version-rolling.mask":"ffffffff"}]})",
         R"({"error":null,"id":2,"result":{"minimum-difficulty":false,"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"00ff0000"}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"00ff0000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"1"}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"00000000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"+1FFFE000"}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"0x00ff0000"}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":""}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"100000000"}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":16711680}]})",
         R"({"error":null,"id":2,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":2,"method":"mining.configure","params":"version-rolling"})", R"({"error":null,"id":2,"result":{}})"},
        {R"({"id":7,"method":"mining.extranonce.subscribe"})", R"({"error":null,"id":7,"result":true})"},
        {R"({"id":"seven","method":"mining.extranonce.subscribe","params":[]})",
         R"({"error":null,"id":"seven","result":true})"},
        {R"({"method":"mining.extranonce.subscribe","id":{"b":1,"a":[2,-3,1.5]}})",
         R"({"error":null,"id":{"a":[2,-3,1.5],"b":1},"result":true})"},
        {R"({"id":123456789012345678901234567890,"method":"mining.extranonce.subscribe"})",
         R"({"error":null,"id":1.2345678901234568e29,"result":true})"},
        {R"({"id":9,"method":"mining.Subscribe"})", R"({"error":[20,"Unsupported method",null],"id":9,"result":null})"},
        {R"({"id":9,"method":5})", R"({"error":[20,"Unsupported method",null],"id":9,"result":null})"},
        {R"([1,2,3])", R"({"error":[20,"Unsupported method",null],"id":null,"result":null})"},
        {R"(42)", R"({"error":[20,"Unsupported method",null],"id":null,"result":null})"},
        {R"({"id":4,"method":"mining.suggest_difficulty","params":[0.5]})", R"({"error":null,"id":4,"result":true})"},
        {R"({"id":4,"method":"mining.suggest_difficulty","params":["64"]})", R"({"error":null,"id":4,"result":true})"},
        {R"({"id":4,"method":"mining.suggest_difficulty","params":[1e9]})", R"({"error":null,"id":4,"result":true})"},
        {R"({"id":5,"method":"mining.authorize","params":[")" + std::string(ADDRESS.substr(1)) + R"("]})",
         R"({"error":[24,"Use your ozra address (64 hex characters) as user name, optionally followed by .worker",null],"id":5,"result":null})"},
        {R"({"id":5,"method":"mining.authorize","params":["0x)" + std::string(ADDRESS.substr(2)) + R"("]})",
         R"({"error":[24,"Use your ozra address (64 hex characters) as user name, optionally followed by .worker",null],"id":5,"result":null})"},
        {R"({"id":5,"method":"mining.authorize","params":[5]})",
         R"({"error":[24,"Use your ozra address (64 hex characters) as user name, optionally followed by .worker",null],"id":5,"result":null})"},
        {R"({"id":5,"method":"mining.authorize"})",
         R"({"error":[24,"Use your ozra address (64 hex characters) as user name, optionally followed by .worker",null],"id":5,"result":null})"},
        {R"({"id":6,"method":"mining.submit","params":["w","1","00000000","00000000","00000000"]})",
         R"({"error":[24,"Unauthorized worker",null],"id":6,"result":null})"},
        // Below the activation height no work exists: authorizing succeeds
        // and no job follows.
        {R"({"id":5,"method":"mining.authorize","params":[")" + ADDRESS + R"(.rig1","x"]})",
         R"({"error":null,"id":5,"result":true})"},
    };
    // The cases run in order on one session. The submit that expects "Unauthorized worker" has to
    // come before the last case, which authorizes the session.
    for (const auto& c : cases) EXPECT_EQ(ask(client, c.request), c.reply) << c.request;
    // A job sent after the authorization would arrive here and break the silence.
    EXPECT_TRUE(client.quiet_for(300ms));
    const auto view = rig.pool.view();
    ASSERT_EQ(view.miners.size(), 1u);
    // The user name was the address, a dot and rig1: the part after the dot becomes the worker,
    // the part before it the address checked next.
    EXPECT_EQ(view.miners[0].worker, "rig1");
    EXPECT_EQ(hex(*view.miners[0].address), ADDRESS);
    // Unauthorized submits are counted in no statistics.
    EXPECT_EQ(view.miners[0].rejected + view.miners[0].stale, 0u);
}

TEST(StratumReplies, AuthorizeBeforeSubscribe) {
    PoolRig rig;
    Client client(rig.port);
    // The address is valid, so the refusal is due only to the missing subscribe.
    EXPECT_EQ(ask(client, R"({"id":3,"method":"mining.authorize","params":[")" + ADDRESS + R"("]})"),
              R"({"error":[25,"Not subscribed",null],"id":3,"result":null})");
}

// Shares are judged in order: authorization, the parameters, then the job.
TEST(StratumReplies, MalformedAndUnknownJobShares) {
    PoolRig rig;
    Client client(rig.port);
    // Without the subscribe and the authorization after it, each share below would be refused
    // before its parameters were looked at.
    subscribe(client);
    ASSERT_EQ(ask(client, R"({"id":5,"method":"mining.authorize","params":[")" + ADDRESS + R"("]})"),
              R"({"error":null,"id":5,"result":true})");
    const std::string malformed = R"({"error":[20,"Malformed share",null],"id":8,"result":null})";
    // The delimiter x is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string early.
    const std::string stale = R"x({"error":[21,"Job not found (stale)",null],"id":8,"result":null})x";
    // The parameters are worker, job, extranonce2, time, nonce and optional version bits. The
    // extranonce2 must have exactly 8 hex digits, as the pool announced 4 bytes. The numbers are
    // judged by value: 000000001 has nine digits but is 1 and passes, while 100000000 needs 33
    // bits and is malformed. The stale cases get through these checks and fail only on the job,
    // which does not exist. The worker name w differs from the authorized user and is no reason
    // for refusal here.
    const struct {
        const char* params;
        const std::string& reply;
    } cases[] = {
        {R"(["w",1,"00000000","00000000","00000000"])", malformed},
        {R"(["w","1","000000","00000000","00000000"])", malformed},
        {R"(["w","1","0000000000","00000000","00000000"])", malformed},
        {R"(["w","1","0000000g","00000000","00000000"])", malformed},
        {R"(["w","1",12345678,"00000000","00000000"])", malformed},
        {R"(["w","1","00000000","0x000000","00000000"])", malformed},
        {R"(["w","1","00000000","00000000","100000000"])", malformed},
        {R"(["w","1","00000000","00000000",""])", malformed},
        {R"(["w","1","00000000","00000000","00000000","xyz"])", malformed},
        {R"(["w","1","00000000"])", malformed},
        {R"([])", malformed},
        // A rolled-bits number that is not a text counts as no bits.
        {R"(["w","1","00000000","00000000","00000000",536870912])", stale},
        {R"(["w","ffff","00000000","+5","000000001","00002000"])", stale},
    };
    // These 13 refusals in a row stay well below the 100 that would close the connection.
    for (const auto& c : cases)
        EXPECT_EQ(ask(client, std::string(R"({"id":8,"method":"mining.submit","params":)") + c.params + "}"),
                  c.reply)
            << c.params;
    const auto view = rig.pool.view();
    ASSERT_EQ(view.miners.size(), 1u);
    // Only the two shares with an unknown job count as stale. The 11 malformed ones appear neither
    // here nor under rejected.
    EXPECT_EQ(view.miners[0].stale, 2u);
    EXPECT_EQ(view.miners[0].rejected, 0u);
}

// Without work the board reports why, and nothing is published.
TEST(StratumReplies, WorkErrorsBelowActivationAndWithoutWallet) {
    {
        PoolRig rig;
        Client client(rig.port);
        subscribe(client);
        // An authorized miner gives the pool an address to prepare work for; only then can the
        // reason for having none show up.
        ask(client, R"({"id":5,"method":"mining.authorize","params":[")" + ADDRESS + R"("]})");
        // The reason is set apart from the reply to the miner, so it is polled for. While it is
        // absent, the comparison is simply false.
        EXPECT_TRUE(eventually([&] {
            return rig.pool.view().status.work_error == "Stratum mining starts at Heartbeat 314; the next is 31";
        }));
    }
    {
        // The same height and default settings, but the key function returns no wallet key.
        PoolRig rig(30, {}, false);
        // No miner yet: no preparation, no error.
        EXPECT_FALSE(rig.pool.view().status.work_error.has_value());
        Client client(rig.port);
        subscribe(client);
        ask(client, R"({"id":5,"method":"mining.authorize","params":[")" + ADDRESS + R"("]})");
        EXPECT_TRUE(eventually([&] {
            // The chain is below the activation height here too, so both reasons hold; the missing
            // wallet is the one reported.
            return rig.pool.view().status.work_error == "create the node wallet first: the pool's share is paid to it";
        }));
    }
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test
