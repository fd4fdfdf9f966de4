#include "traversal/turn/turn_client.hpp"

#include <gtest/gtest.h>

#include "fake_turn_server.hpp"
#include "support/fake_clock.hpp"
#include "traversal/turn/turn_url.hpp"

#include <chrono>
#include <thread>

namespace vx::network {
namespace {

using test::Bytes;

struct TurnFixture {
    test::FakeTurnLogic logic;
    test::ScriptedUdpPeer server{
        [this](const Bytes& b, const asio::ip::udp::endpoint&) { return logic.handle(b); }};
    test::FakeClock clock;
    TurnClient client{TurnTiming{clock.fn(), 20}};

    TurnConfig config(std::int32_t timeout_ms = 100, std::int32_t attempts = 3) {
        TurnConfig c;
        c.server = "turn:127.0.0.1:" + std::to_string(server.port()) + "?transport=udp";
        c.username = logic.user;
        c.password = logic.pass;
        c.timeout_ms = timeout_ms;
        c.attempts = attempts;
        return c;
    }
    std::vector<StunMessage> requests(std::vector<Bytes>& storage) {
        storage.clear();
        for (const auto& r : server.received())
            storage.push_back(r.bytes);
        std::vector<StunMessage> out;
        for (const auto& b : storage) {
            StunMessage m;
            parse_stun_message(b.data(), b.size(), m);
            out.push_back(m);
        }
        return out;
    }
};

TEST(TurnServerText, UrlRules) {
    TurnServerAddress a;
    std::string err;
    EXPECT_FALSE(parse_turn_server("turns:relay.example:5349", 3478, a, err));
    EXPECT_EQ(err, "TURN: turns: (TLS) is not supported; use turn:HOST:PORT?transport=udp");
    EXPECT_FALSE(parse_turn_server("turn:h:3478?transport=tcp", 3478, a, err));
    EXPECT_EQ(err, "TURN: only UDP TURN transport is supported (got 'tcp')");
    for (const char* bad : {"turn:h:0", "turn:h:65536", "turn:h:12ab"}) {
        EXPECT_FALSE(parse_turn_server(bad, 3478, a, err)) << bad;
        EXPECT_EQ(err, std::string("TURN: invalid port in server URL '") + bad + "'");
    }
    ASSERT_TRUE(parse_turn_server(" turn:Relay.Example:3479/ ", 3478, a, err));
    EXPECT_EQ(a.host, "Relay.Example");
    EXPECT_EQ(a.port, 3479);
    ASSERT_TRUE(parse_turn_server("TURN:h?TRANSPORT=UDP", 0, a, err));
    EXPECT_EQ(a.port, 3478);
    ASSERT_TRUE(parse_turn_server("10.1.2.3", 4000, a, err));
    EXPECT_EQ(a.host, "10.1.2.3");
    EXPECT_EQ(a.port, 4000);
    ASSERT_TRUE(parse_turn_server("10.1.2.3:5000", 4000, a, err));
    EXPECT_EQ(a.port, 5000);
    EXPECT_FALSE(parse_turn_server("turn:", 3478, a, err));
    EXPECT_EQ(err, "TURN: empty TURN server host");
    EXPECT_EQ(parse_transport_param("turn:h?x=1&transport=UDP&y"), "udp");
    EXPECT_EQ(parse_transport_param("turn:h?t=1"), "");
    // Credentials written into the URL stay out of the error text.
    for (const auto& [bad, quoted] : {std::pair{"turn:alice:PASSWORD@host", "turn:[REDACTED]@host"},
                                      std::pair{"turn:alice@host:0", "turn:[REDACTED]@host:0"}}) {
        EXPECT_FALSE(parse_turn_server(bad, 3478, a, err)) << bad;
        EXPECT_EQ(err, std::string("TURN: invalid port in server URL '") + quoted + "'");
    }
}

// How error and log texts quote a server: everything before its last "@" is user-info, whatever
// else the URL gets wrong (a password may hold "/", "?", "#", "[" and "@": better too much
// redacted than a part of it shown); the rest is outside text, quoted defused and cut.
TEST(TurnServerText, QuotedWithoutUserInfo) {
    const std::pair<std::string, std::string> cases[] = {
        {"turn:alice:PASSWORD@host", "turn:[REDACTED]@host"},
        {"TURN://alice:PASSWORD@host:3478", "TURN://[REDACTED]@host:3478"},
        {"turns:1700000000:s1:pw@relay.example", "turns:[REDACTED]@relay.example"},
        {"alice:PASSWORD@host:3478", "[REDACTED]@host:3478"},
        {"turn:a@b:c@host?transport=udp", "turn:[REDACTED]@host?transport=udp"},
        {"turn:alice:Zm9v/Y?m+#F[y@@host:3478", "turn:[REDACTED]@host:3478"},
        {"turn:host:3478?x=a@b", "turn:[REDACTED]@b"},
        {"turn:relay\x1b]0;x\x07.example\r\n", "turn:relay?]0;x?.example\\r\\n"},
        {"turn:" + std::string(100'000, 'h'), "turn:" + std::string(195, 'h') + "..."},
        {"turn:10.0.0.1:3478?transport=udp", "turn:10.0.0.1:3478?transport=udp"},
        {"relay.example", "relay.example"},
    };
    for (const auto& [server, quoted] : cases) {
        EXPECT_EQ(server_text_for_messages(server), quoted) << server;
    }
}

TEST(TurnClientScripted, ChallengeThenAuthenticatedAllocate) {
    TurnFixture f;
    // The server echoes; the LIFETIME sent was 600.
    f.logic.set([](test::FakeTurnLogic& l) { l.granted_lifetime = 0; });
    std::string err;
    TurnConfig c = f.config();
    c.lifetime = 0;
    ASSERT_TRUE(f.client.allocate(c, err)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(f.client.is_allocated());
    EXPECT_EQ(f.client.relayed_endpoint(), "127.0.0.1:50000");
    EXPECT_EQ(f.client.allocation_lifetime(), 600u);
    std::vector<Bytes> storage;
    auto requests = f.requests(storage);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find(kAttrUsername), nullptr);
    EXPECT_EQ(requests[0].find(kAttrMessageIntegrity), nullptr);
    ASSERT_EQ(requests[1].attributes.size(), 6u);
    EXPECT_EQ(requests[1].attributes[2].type, kAttrUsername);
    EXPECT_EQ(requests[1].attributes[5].type, kAttrMessageIntegrity);
    EXPECT_NE(requests[0].transaction_id, requests[1].transaction_id);

    f.client.close();
    EXPECT_FALSE(f.client.is_allocated());
    ASSERT_TRUE(f.server.wait_for(3));
    requests = f.requests(storage);
    EXPECT_EQ(requests.back().method(), kMethodRefresh);
    std::uint32_t lifetime = 1;
    ASSERT_TRUE(read_u32_attribute(requests.back(), kAttrLifetime, lifetime));
    EXPECT_EQ(lifetime, 0u);
}

TEST(TurnClientScripted, RetransmissionKeepsBytesAndTransactionId) {
    TurnFixture f;
    f.logic.drop_authenticated = 2;
    std::string err;
    ASSERT_TRUE(f.client.allocate(f.config(50, 3), err)) << err;
    std::vector<Bytes> storage;
    f.requests(storage);
    ASSERT_EQ(storage.size(), 4u);
    EXPECT_EQ(storage[1], storage[2]);
    EXPECT_EQ(storage[2], storage[3]);
}

TEST(TurnClientScripted, SilentServerFailsAfterAttempts) {
    test::ScriptedUdpPeer silent(
        [](const Bytes&, const asio::ip::udp::endpoint&) { return std::vector<Bytes>{}; });
    TurnClient client;
    TurnConfig c;
    c.server = "127.0.0.1:" + std::to_string(silent.port());
    c.username = "u";
    c.password = "p";
    c.timeout_ms = 30;
    c.attempts = 3;
    std::string err;
    EXPECT_FALSE(client.allocate(c, err));
    EXPECT_EQ(err, "TURN: no response from 127.0.0.1:" + std::to_string(silent.port()) +
                       " for method 0x003 after 3 attempt(s)");
    const auto got = silent.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, got[2].bytes);
    EXPECT_EQ(client.local_port(), 0);  // the socket was closed again
}

TEST(TurnClientScripted, ErrorResponsesAndChallenges) {
    {
        TurnFixture f;
        f.logic.error_code = 486;
        f.logic.set(
            [](test::FakeTurnLogic& l) { l.error_phrase = std::string("quota\r\n\0reached", 16); });
        std::string err;
        EXPECT_FALSE(f.client.allocate(f.config(), err));
        EXPECT_EQ(err,
                  "TURN: method 0x003 failed with error 486 (Allocation Quota Reached): "
                  "quotareached");
    }
    {
        TurnFixture f;
        TurnConfig c = f.config();
        c.password = "wrong";
        std::string err;
        EXPECT_FALSE(f.client.allocate(c, err));
        EXPECT_EQ(err,
                  "TURN: authentication rejected (401 Unauthorized); check the TURN "
                  "username/password/realm");
    }
    {
        TurnFixture f;
        f.logic.stale_nonce_answers = 2;
        std::string err;
        EXPECT_TRUE(f.client.allocate(f.config(), err)) << err;
    }
    {
        TurnFixture f;
        f.logic.stale_nonce_answers = 10;
        std::string err;
        EXPECT_FALSE(f.client.allocate(f.config(), err));
        EXPECT_EQ(err, "TURN: too many authentication challenges (last error 438 Stale Nonce)");
    }
}

TEST(TurnClientScripted, ResponseIntegrityAndProtectedAttributes) {
    {
        TurnFixture f;
        f.logic.omit_integrity = true;
        std::string err;
        EXPECT_FALSE(f.client.allocate(f.config(), err));
        EXPECT_EQ(err,
                  "TURN: MESSAGE-INTEGRITY verification failed on the response (possible "
                  "spoofing or a wrong password)");
    }
    {
        // A relayed address appended after MESSAGE-INTEGRITY is not protected and not used.
        TurnFixture f;
        f.logic.relayed_after_integrity = true;
        std::string err;
        EXPECT_FALSE(f.client.allocate(f.config(), err));
        EXPECT_EQ(err, "TURN: Allocate success without XOR-RELAYED-ADDRESS");
        EXPECT_FALSE(f.client.is_allocated());
    }
}

TEST(TurnClientScripted, ChannelNumbersReuseExpiredRowsOnlyWhenFull) {
    TurnFixture f;
    std::string err;
    ASSERT_TRUE(f.client.allocate(f.config(), err)) << err;
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(f.client.bind_channel("127.0.0." + std::to_string(10 + i), 7000, err)) << err;
    }
    f.clock.advance_ms(500'000);
    for (int i = 0; i < 15; ++i) {
        if (i != 5) {
            ASSERT_TRUE(f.client.bind_channel("127.0.0." + std::to_string(10 + i), 7000, err));
        }
    }
    f.clock.advance_ms(200'000);  // row 0x4005 has expired, the others have not
    ASSERT_TRUE(f.client.bind_channel("127.0.1.1", 7000, err));
    auto rows = f.client.channels();
    EXPECT_EQ(rows.back().channel, 0x400F);  // 15 rows: nothing is swept
    ASSERT_TRUE(f.client.bind_channel("127.0.1.2", 7000, err));
    rows = f.client.channels();
    EXPECT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows.back().channel, 0x4005);  // 16 rows: the expired number is reused
}

TEST(TurnClientScripted, RelayedDataAndSendPaths) {
    TurnFixture f;
    std::string err;
    ASSERT_TRUE(f.client.allocate(f.config(), err)) << err;
    ASSERT_TRUE(f.client.create_permission("127.0.0.9", err)) << err;
    ASSERT_TRUE(f.client.bind_channel("127.0.0.9", 9000, err)) << err;

    const std::uint8_t payload[3] = {1, 2, 3};
    const Bytes big(1401, 0);
    EXPECT_FALSE(f.client.send("127.0.0.9", 9000, big.data(), big.size()));
    ASSERT_TRUE(f.client.send("127.0.0.9", 9000, payload, 3));
    f.clock.advance_ms(601'000);  // the channel expired: a Send indication goes out
    ASSERT_TRUE(f.client.send("127.0.0.9", 9000, payload, 3));
    ASSERT_TRUE(f.server.wait_for(6));
    const auto got = f.server.received();
    EXPECT_EQ(got[got.size() - 2].bytes, (Bytes{0x40, 0x00, 0x00, 0x03, 1, 2, 3}));
    StunMessage indication;
    ASSERT_TRUE(parse_stun_message(got.back().bytes.data(), got.back().bytes.size(), indication));
    EXPECT_EQ(indication.type, 0x0016);
    EXPECT_EQ(f.client.bytes_sent(), 6u);

    // Relayed data from the server: ChannelData on the bound number, a Data indication.
    const asio::ip::udp::endpoint client_ep(asio::ip::make_address("127.0.0.1"),
                                            f.client.local_port());
    f.server.send_to(Bytes{0x40, 0x00, 0x00, 0x02, 7, 8, 0, 0}, client_ep);
    const Bytes peer = test::xor_address_value({127, 0, 0, 5}, 5555);
    f.server.send_to(test::build_stun(0x0017, StunTransactionId{},
                                      [&](Bytes& out) {
                                          append_stun_attribute(out, kAttrXorPeerAddress,
                                                                peer.data(), peer.size());
                                          append_stun_attribute(out, kAttrData, "data!");
                                      }),
                     client_ep);
    std::uint8_t buf[64];
    std::string from;
    std::uint16_t port = 0;
    ASSERT_EQ(f.client.receive(buf, sizeof buf, from, port, 2000), 2);
    EXPECT_EQ(from, "127.0.0.9");
    EXPECT_EQ(port, 9000);
    ASSERT_EQ(f.client.receive(buf, sizeof buf, from, port, 2000), 5);
    EXPECT_EQ(from, "127.0.0.5");
    EXPECT_EQ(port, 5555);
    EXPECT_EQ(f.client.receive(buf, sizeof buf, from, port, 0), 0);

    // From anyone but the server nothing is delivered.
    test::ScriptedUdpPeer stranger(
        [](const Bytes&, const asio::ip::udp::endpoint&) { return std::vector<Bytes>{}; });
    stranger.send_to(Bytes{0x40, 0x00, 0x00, 0x02, 7, 8}, client_ep);
    EXPECT_EQ(f.client.receive(buf, sizeof buf, from, port, 50), 0);
    EXPECT_EQ(f.client.counters().foreign, 1u);
}

TEST(TurnClientScripted, QueueDropsOldestAndOversized) {
    TurnFixture f;
    std::string err;
    ASSERT_TRUE(f.client.allocate(f.config(), err)) << err;
    ASSERT_TRUE(f.client.bind_channel("127.0.0.9", 9000, err)) << err;
    const asio::ip::udp::endpoint client_ep(asio::ip::make_address("127.0.0.1"),
                                            f.client.local_port());
    std::uint8_t buf[4];
    std::string from;
    std::uint16_t port = 0;
    // A datagram larger than the caller's buffer is dropped and the next one returned.
    f.server.send_to(Bytes{0x40, 0x00, 0x00, 0x08, 1, 1, 1, 1, 1, 1, 1, 1}, client_ep);
    f.server.send_to(Bytes{0x40, 0x00, 0x00, 0x02, 9, 9}, client_ep);
    ASSERT_EQ(f.client.receive(buf, sizeof buf, from, port, 2000), 2);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(f.client.counters().dropped, 1u);

    // 300 datagrams ahead of a transaction's response all land in the queue during its wait;
    // the queue keeps the newest 256.
    for (int i = 0; i < 300; ++i) {
        f.server.send_to(Bytes{0x40, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)},
                         client_ep);
    }
    ASSERT_TRUE(f.client.create_permission("127.0.0.9", err)) << err;
    std::vector<int> values;
    for (int i = 0; i < 300; ++i) {
        if (f.client.receive(buf, sizeof buf, from, port, 0) != 2)
            break;
        values.push_back(buf[0] << 8 | buf[1]);
    }
    ASSERT_EQ(values.size(), 256u);
    EXPECT_EQ(values.front(), 44);
    EXPECT_EQ(values.back(), 299);
}

TEST(TurnClientScripted, MaintainRefreshesNearExpiryAndZeroLifetimeEndsAllocation) {
    TurnFixture f;
    f.logic.set([](test::FakeTurnLogic& l) { l.granted_lifetime = 70; });
    std::string err;
    EXPECT_FALSE(f.client.maintain(err));
    EXPECT_EQ(err, "TURN: no allocation to maintain");
    ASSERT_TRUE(f.client.allocate(f.config(), err)) << err;
    ASSERT_TRUE(f.client.create_permission("127.0.0.9", err));
    const auto before = f.server.received().size();
    f.clock.advance_ms(5'000);  // 65 s left: outside the 60 s margin
    ASSERT_TRUE(f.client.maintain(err)) << err;
    EXPECT_EQ(f.server.received().size(), before);
    f.clock.advance_ms(6'000);  // 59 s left: refresh; permission has 289 s: untouched
    ASSERT_TRUE(f.client.maintain(err)) << err;
    ASSERT_EQ(f.server.received().size(), before + 1);
    StunMessage m;
    const auto last = f.server.received().back().bytes;
    ASSERT_TRUE(parse_stun_message(last.data(), last.size(), m));
    EXPECT_EQ(m.method(), kMethodRefresh);
    EXPECT_TRUE(f.client.is_allocated());
    EXPECT_EQ(f.client.allocation_lifetime(), 600u);  // the server echoed the configured 600
    f.clock.advance_ms(280'000);                      // permission within 30 s of expiry
    ASSERT_TRUE(f.client.maintain(err)) << err;
    const auto renewed = f.server.received().back().bytes;
    ASSERT_TRUE(parse_stun_message(renewed.data(), renewed.size(), m));
    EXPECT_EQ(m.method(), kMethodCreatePermission);
}

TEST(TurnClientScripted, DefaultsAndOperationsBeforeAllocate) {
    TurnClient client;
    std::string err;
    EXPECT_FALSE(client.create_permission("1.2.3.4", err));
    EXPECT_EQ(err, "TURN: allocate() must succeed before create_permission()");
    EXPECT_FALSE(client.bind_channel("1.2.3.4", 1, err));
    EXPECT_EQ(err, "TURN: allocate() must succeed before bind_channel()");
    const std::uint8_t b = 0;
    EXPECT_FALSE(client.send("1.2.3.4", 1, &b, 1));
    std::uint8_t buf[4];
    std::string peer;
    std::uint16_t port = 0;
    EXPECT_EQ(client.receive(buf, sizeof buf, peer, port, 0), -1);
    EXPECT_EQ(client.receive(nullptr, 4, peer, port, 0), -1);
    TurnConfig c;
    EXPECT_FALSE(client.allocate(c, err));
    EXPECT_EQ(err, "TURN: no server address configured");
    c.server = "turns:x";
    EXPECT_FALSE(client.allocate(c, err));
    EXPECT_EQ(err, "TURN: long-term credentials require a username and password");
    c.username = "u";
    c.password = "p";
    EXPECT_FALSE(client.allocate(c, err));
    EXPECT_EQ(err, "TURN: turns: (TLS) is not supported; use turn:HOST:PORT?transport=udp");
    c.server = "::1";
    EXPECT_FALSE(client.allocate(c, err));
    EXPECT_EQ(err, "TURN: IPv6 server addresses are not supported");
    client.close();
    client.close();
}

}  // namespace
}  // namespace vx::network

namespace vx::network {
namespace {

// Media sends and a receiving poller keep running while transactions hold the operation mutex.
TEST(TurnClientScripted, SendAndReceiveFromOtherThreadsDuringTransactions) {
    test::FakeTurnLogic logic;
    test::ScriptedUdpPeer server([&](const Bytes& b, const asio::ip::udp::endpoint& from) {
        auto replies = logic.handle(b);
        StunMessage m;
        if (parse_stun_message(b.data(), b.size(), m) && m.type == 0x0016) {
            // Echo every Send indication's data back as a Data indication.
            const auto* data = m.find(kAttrData);
            const auto* peer = m.find(kAttrXorPeerAddress);
            if (data != nullptr && peer != nullptr) {
                const auto d = m.value(*data);
                const auto p = m.value(*peer);
                replies.push_back(test::build_stun(0x0017, StunTransactionId{}, [&](Bytes& out) {
                    append_stun_attribute(out, kAttrXorPeerAddress, p.data(), p.size());
                    append_stun_attribute(out, kAttrData, d.data(), d.size());
                }));
            }
        }
        (void)from;
        return replies;
    });
    TurnClient client;
    TurnConfig c;
    c.server = "127.0.0.1:" + std::to_string(server.port());
    c.username = logic.user;
    c.password = logic.pass;
    c.timeout_ms = 1000;  // a loaded machine may hold the server's thread off for a while
    std::string err;
    ASSERT_TRUE(client.allocate(c, err)) << err;

    std::atomic<bool> done{false};
    std::atomic<int> received{0};
    // The poller keeps reading until the rest is over and an echo has come: on a loaded machine
    // it may not get to run before the transactions end, with every echo still queued.
    std::thread poller([&] {
        std::uint8_t buf[64];
        std::string peer;
        std::uint16_t port = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!done || received == 0) && std::chrono::steady_clock::now() < limit) {
            if (client.receive(buf, sizeof buf, peer, port, 100) > 0)
                ++received;
        }
    });
    std::thread sender([&] {
        const std::uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int i = 0; i < 200; ++i) {
            client.send("127.0.0.7", 7000, payload, sizeof payload);
            (void)client.is_allocated();
            (void)client.relayed_endpoint();
        }
    });
    for (int i = 0; i < 20; ++i) {
        std::string e;
        EXPECT_TRUE(client.create_permission("127.0.0.7", e)) << e;
        EXPECT_TRUE(client.maintain(e)) << e;
    }
    sender.join();
    done = true;
    poller.join();
    EXPECT_GT(received.load(), 0);
    EXPECT_EQ(client.bytes_sent(), 200u * 8u);
    client.close();
}

// A relay poller sleeps in receive() while a transaction waits on the same socket: whichever
// thread reads the response, the transaction's wait ends with it, never by its time-out (which
// would send the request again).
TEST(TurnClientScripted, AResponseTheReceivingThreadReadsStillEndsTheTransaction) {
    TurnFixture f;
    std::string err;
    ASSERT_TRUE(f.client.allocate(f.config(2000, 3), err)) << err;
    std::atomic<bool> done{false};
    std::thread poller([&] {
        std::uint8_t buf[64];
        std::string peer;
        std::uint16_t port = 0;
        while (!done) {
            f.client.receive(buf, sizeof buf, peer, port, 1000);
        }
    });
    constexpr int kPermissions = 30;
    for (int i = 0; i < kPermissions; ++i) {
        EXPECT_TRUE(f.client.create_permission("127.0.0.7", err)) << err;
    }
    done = true;
    poller.join();
    std::vector<Bytes> storage;
    int sent = 0;
    for (const StunMessage& m : f.requests(storage)) {
        sent += m.method() == kMethodCreatePermission ? 1 : 0;
    }
    EXPECT_EQ(sent, kPermissions) << "a transaction sat out its wait and sent again";
}

}  // namespace
}  // namespace vx::network
