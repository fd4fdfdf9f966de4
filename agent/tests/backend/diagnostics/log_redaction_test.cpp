#include <gtest/gtest.h>

#include <string>

#include "backend/diagnostics/log_text.hpp"

namespace vx::network::log_text {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

void expect_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(redact_secrets(c.in), c.out) << c.name;
        EXPECT_EQ(redact_secrets(c.out), c.out) << c.name << " (again)";
    }
}

TEST(RedactSecrets, KeysAndValuesAsWritten) {
    expect_table({
        {"header with bearer", "Authorization: Bearer abc123xyz",
         "Authorization: Bearer [REDACTED]"},
        {"key at the end with its separator", "authorization=", "authorization="},
        {"key without a separator", "token expired", "token expired"},
        {"json member", R"({"password":"hunter2","user":"bob"})",
         R"({"password":"[REDACTED]","user":"bob"})"},
        {"single quotes and blanks", "password : 'hunter2' ok", "password : '[REDACTED]' ok"},
        {"quoted key with blanks", R"({"secret" :  "x y"})", R"({"secret" :  "[REDACTED]"})"},
        {"identifier byte before the key", "my_password=abc", "my_password=abc"},
        {"hyphen matches underscore", "X-Api-Key: abc123", "X-Api-Key: [REDACTED]"},
        {"letter case", "PASSWD=Abc", "PASSWD=[REDACTED]"},
        {"longer key name is another key", "session_token_sha256=ab12",
         "session_token_sha256=ab12"},
        {"already redacted", "password=[REDACTED]", "password=[REDACTED]"},
        {"redacted then more", "password=[REDACTED]tail", "password=[REDACTED]tail"},
        {"unquoted value ends at a terminator", "pwd=abc;x=1 api_key=k&apikey=z)",
         "pwd=[REDACTED];x=1 api_key=[REDACTED]&apikey=[REDACTED])"},
        {"empty unquoted value", "token=;", "token=;"},
        {"quoted value cut off", R"({"passphrase":"abc)", R"({"passphrase":"[REDACTED]")"},
        {"bearer after another key", "token: bearer abcdef", "token: bearer [REDACTED]"},
    });
}

TEST(RedactSecrets, BearerAndWebTokens) {
    expect_table({
        {"five-byte bearer token kept", "bearer abcde", "bearer abcde"},
        {"six-byte bearer token", "bearer abcdef", "bearer [REDACTED]"},
        {"bearer keeps its case", "sent BeArEr a+b/c=d~e_f.g- now", "sent BeArEr [REDACTED] now"},
        {"bearer inside a word", "xbearer abcdefgh", "xbearer abcdefgh"},
        {"web token with a dot", "eyJabcdefghijk.m", "[REDACTED]"},
        {"web token without a dot", "eyJabcdefghijklmn", "eyJabcdefghijklmn"},
        {"web token too short", "eyJabc.defghijk", "eyJabc.defghijk"},
        {"web token inside a word", "xeyJabcdefghijk.mnop", "xeyJabcdefghijk.mnop"},
        {"web token after a key without separator", "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln",
         "token [REDACTED]"},
    });
}

// Faults of the plain rules, mended: each of these uploaded a credential.
TEST(RedactSecrets, MendedLeaks) {
    expect_table({
        {"escaped quote inside a quoted value", R"({"password":"ab\"cd","n":1})",
         R"({"password":"[REDACTED]","n":1})"},
        {"escaped backslash before the closing quote", R"({"password":"ab\\","n":"x"})",
         R"({"password":"[REDACTED]","n":"x"})"},
        {"basic scheme", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
        {"digest scheme, proxy header", "Proxy-Authorization: Digest abc",
         "Proxy-Authorization: Digest [REDACTED]"},
        {"token scheme", "authorization=Token t0k3n", "authorization=Token [REDACTED]"},
        {"no scheme word", "Authorization: dXNlcjpwYXNz", "Authorization: [REDACTED]"},
        {"option and value", "--agent-token 0123abcd --server-id srv",
         "--agent-token [REDACTED] --server-id srv"},
        {"turn password option, user kept", "--turn-pass s3cr3t --turn-user alice",
         "--turn-pass [REDACTED] --turn-user alice"},
        {"option with a quoted value", R"(--agent-token "a b" -v)",
         R"(--agent-token "[REDACTED]" -v)"},
        {"option with an equals sign", "--agent-token=abc", "--agent-token=[REDACTED]"},
        {"webrtc credential", R"({"username":"u","credential":"p4ss"})",
         R"({"username":"u","credential":"[REDACTED]"})"},
        {"session master key", R"("encryption_key":"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8w=")",
         R"("encryption_key":"[REDACTED]")"},
        {"json inside a json string", R"("turn":"{\"username\":\"u\",\"credential\":\"p\\\"w\"}")",
         R"("turn":"{\"username\":\"u\",\"credential\":\"[REDACTED]\"}")"},
    });
}

TEST(RedactSecrets, RealisticLines) {
    expect_table({
        {"order excerpt",
         R"([2024-05-01 10:00:00.123] [error] [812] SaasConnector: error processing prepare_session: bad turn raw={"type":"prepare_session","session_id":"s1","encryption_key":"q83vEjRWeJq83vEjRWeJq8w=","session_token_sha256":"ab12","turn":{"urls":["turn:10.0.0.1:3478?transport=udp"],"username":"1700000000:s1","credential":"Zm9vYmFy"}})",
         R"([2024-05-01 10:00:00.123] [error] [812] SaasConnector: error processing prepare_session: bad turn raw={"type":"prepare_session","session_id":"s1","encryption_key":"[REDACTED]","session_token_sha256":"ab12","turn":{"urls":["turn:10.0.0.1:3478?transport=udp"],"username":"1700000000:s1","credential":"[REDACTED]"}})"},
        {"relay list",
         R"({"relays":[{"id":"r1","host":"1.2.3.4","port":3478,"control":{"username":"u","credential":"c1","ttl":600}}]})",
         R"({"relays":[{"id":"r1","host":"1.2.3.4","port":3478,"control":{"username":"u","credential":"[REDACTED]","ttl":600}}]})"},
        {"upgrade request",
         "GET /agent/connect HTTP/1.1\r\nHost: api.example\r\nagent-token: 5f1c2e9a\r\n",
         "GET /agent/connect HTTP/1.1\r\nHost: api.example\r\nagent-token: [REDACTED]\r\n"},
        {"url query", "GET /ws?token=abc123&x=1 HTTP/1.1", "GET /ws?token=[REDACTED]&x=1 HTTP/1.1"},
        {"cookie", "Cookie: session_token=abc; Path=/", "Cookie: session_token=[REDACTED]; Path=/"},
        {"form body",
         "grant_type=client_credentials&client_secret=s3&refresh_token=r1&access_token=a1",
         "grant_type=client_credentials&client_secret=[REDACTED]&refresh_token=[REDACTED]&access_"
         "token=[REDACTED]"},
        {"command line",
         "Command line: --saas-host api.example --agent-token tok_live_123 --turn-pass p@ss "
         "--turn-user bob",
         "Command line: --saas-host api.example --agent-token [REDACTED] --turn-pass [REDACTED] "
         "--turn-user bob"},
        {"bearer with a web token", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln",
         "Authorization: Bearer [REDACTED]"},
        {"agent line about a refused token",
         "[2024-05-01 10:00:01.000] [warning] [812] SaasConnector: the backend refused the agent "
         "token (HTTP 401)",
         "[2024-05-01 10:00:01.000] [warning] [812] SaasConnector: the backend refused the agent "
         "token (HTTP 401)"},
        {"agent line about a replaced agent",
         "SaasConnector: another agent with the same server token connected (4009)",
         "SaasConnector: another agent with the same server token connected (4009)"},
        {"turn error text",
         "TURN: credentials JSON is missing username/password for turn:1.2.3.4:3478",
         "TURN: credentials JSON is missing username/password for turn:1.2.3.4:3478"},
        {"plain text", "Session established \xE2\x80\x94 keys ready",
         "Session established \xE2\x80\x94 keys ready"},
    });
}

// A redaction rule that searched again from every position would take minutes on these.
TEST(RedactSecrets, LongRunsStayLinear) {
    std::string runs;
    while (runs.size() < 256 * 1024) {
        runs += "eyJ-";
    }
    EXPECT_EQ(redact_secrets(runs), runs);
    std::string keys;
    while (keys.size() < 256 * 1024) {
        keys += "password ";
    }
    EXPECT_EQ(redact_secrets(keys), keys);
    const std::string open = "password=\"" + std::string(256 * 1024, 'x');
    EXPECT_EQ(redact_secrets(open), "password=\"[REDACTED]\"");
}

}  // namespace
}  // namespace vx::network::log_text
