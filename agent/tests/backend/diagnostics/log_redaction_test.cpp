#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "backend/diagnostics/log_text.hpp"
#include "backend/diagnostics/url_userinfo.hpp"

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
        // The TURN credentials reader takes "pass" for the password as well.
        {"turn password under its short name",
         R"({"urls":"turn:relay.example","user":"alice","pass":"p4ss"} Pass: p4ss)",
         R"({"urls":"turn:relay.example","user":"alice","pass":"[REDACTED]"} Pass: [REDACTED])"},
        {"session master key", R"("encryption_key":"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8w=")",
         R"("encryption_key":"[REDACTED]")"},
        {"json inside a json string", R"("turn":"{\"username\":\"u\",\"credential\":\"p\\\"w\"}")",
         R"("turn":"{\"username\":\"u\",\"credential\":\"[REDACTED]\"}")"},
        // A TURN password written into the server URL, as the TURN client quoted it.
        {"turn url with a password",
         "TURN: invalid port in server URL 'turn:alice:PASSWORD@host' - session s1 goes on "
         "without a relay (direct path only)",
         "TURN: invalid port in server URL 'turn:[REDACTED]@host' - session s1 goes on without a "
         "relay (direct path only)"},
        {"host with user and password", "TURN: cannot resolve 'alice:PASSWORD@host:3478': failed",
         "TURN: cannot resolve 'alice:[REDACTED]@host:3478': failed"},
        {"url after slashes", "ws://bob:hunter2@api.example:8080/agent?x=1",
         "ws://[REDACTED]@api.example:8080/agent?x=1"},
        {"url with a user only", "turn:alice@relay.example https://bob@example.com/x",
         "turn:[REDACTED]@relay.example https://[REDACTED]@example.com/x"},
        {"user name with a colon of its own", "turn:1700000000:s1:Zm9vYmFy@10.0.0.1:3478",
         "turn:[REDACTED]@10.0.0.1:3478"},
        {"url in a json array",
         R"({"urls":["stun:10.0.0.1","turn:alice:p4ss@relay.example:3478?transport=udp"]})",
         R"({"urls":["stun:10.0.0.1","turn:[REDACTED]@relay.example:3478?transport=udp"]})"},
        {"url option", "--turn-url turn:alice:s3cr3t@relay.example --turn-user alice",
         "--turn-url turn:[REDACTED]@relay.example --turn-user alice"},
        {"address after a scheme", "mailto:alice@example.com", "mailto:[REDACTED]@example.com"},
        // After a key, an array or an object is the value, whole.
        {"array value", R"({"credential":["SECRET"],"n":1})", R"({"credential":[REDACTED],"n":1})"},
        {"nested brackets and an object", R"({"password":[["a","b"],{"c":"d"}],"n":1})",
         R"({"password":[REDACTED],"n":1})"},
        {"brackets and escaped quotes inside strings", R"({"secret":["a]\"b}",'c]'],"n":1})",
         R"({"secret":[REDACTED],"n":1})"},
        {"object value", "credentials={'username': 'u', 'password': 'p'} next",
         "credentials=[REDACTED] next"},
        {"array cut off at the end of the line", "token=[\"abc\", \"de\r\nnext line",
         "token=[REDACTED]\r\nnext line"},
        {"array cut off at the end of the text", R"("token":["abc",{"x":"de)",
         R"("token":[REDACTED])"},
        {"array in a json string", R"("turn":"{\"credential\":[\"p]\\\"]w\"],\"n\":1}")",
         R"("turn":"{\"credential\":[REDACTED],\"n\":1}")"},
        // Keys in camelCase and in the plural.
        {"camel case keys", R"({"sessionToken":"abc","accessToken":"d","apiKey":"e"})",
         R"({"sessionToken":"[REDACTED]","accessToken":"[REDACTED]","apiKey":"[REDACTED]"})"},
        {"plural keys", "credentials: abc&Passwords=def&refreshTokens=ghi&secrets=jkl",
         "credentials: [REDACTED]&Passwords=[REDACTED]&refreshTokens=[REDACTED]&secrets="
         "[REDACTED]"},
        {"camel case and plural together", "clientSecrets=abc apiKeys=[\"k1\",\"k2\"]",
         "clientSecrets=[REDACTED] apiKeys=[REDACTED]"},
        // Cookies are credentials whole: every pair, up to the header's end.
        {"set-cookie header then the next one",
         "Set-Cookie: sid=abc123; Path=/; HttpOnly\r\nHost: api.example",
         "Set-Cookie: [REDACTED]\r\nHost: api.example"},
        {"cookie member", R"({"Cookie":"a=b; c=d","Host":"x"})",
         R"({"Cookie":"[REDACTED]","Host":"x"})"},
        {"camel case set-cookie", "setCookie=a=b; c=d", "setCookie=[REDACTED]"},
        {"cookies in the plural", R"(cookies={"sid":"abc","theme":"dark"} ok)",
         "cookies=[REDACTED] ok"},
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
        {"cookie", "Cookie: session_token=abc; Path=/", "Cookie: [REDACTED]"},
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
        // Text that only looks like a URL user-info, or like a key, stays as it is.
        {"address without a scheme", "mail to alice@example.com or Contact: bob@example.com",
         "mail to alice@example.com or Contact: bob@example.com"},
        {"turn url without credentials", "turn:10.0.0.1:3478?transport=udp user@x",
         "turn:10.0.0.1:3478?transport=udp user@x"},
        {"longer words than a key",
         "tokenizer=abc secretary: bob cookies_enabled=1 passes=3 bypass=on pass-through",
         "tokenizer=abc secretary: bob cookies_enabled=1 passes=3 bypass=on pass-through"},
    });
}

// A password may hold "/", "?", "#", "[" and "@" (TURN REST passwords are base64, with "/" and
// "+"): the user-info runs from the scheme to the last "@" of the URL, which ends where the token
// does (a blank, a quote, a control character or the end of the text). An "@" later in the path
// or query is redacted with it: too much is the safe side.
TEST(RedactSecrets, UserinfoRunsToTheLastAtSign) {
    expect_table({
        {"slash in the password", "turn:alice:ab/SECRET@host", "turn:[REDACTED]@host"},
        {"second at sign", "turn:alice:ab@SECRET@host", "turn:[REDACTED]@host"},
        {"question mark, hash and bracket", "turns:bob:a?b#c[d]e@relay.example:5349 next",
         "turns:[REDACTED]@relay.example:5349 next"},
        {"turn rest credential",
         R"({"urls":["turn:1700000000:s1:Zm9v/YmF+ci8=@10.0.0.1:3478?transport=udp"]})",
         R"({"urls":["turn:[REDACTED]@10.0.0.1:3478?transport=udp"]})"},
        {"after slashes", "ws://u:p/a?b#c@api.example/agent", "ws://[REDACTED]@api.example/agent"},
        {"each url its own", "turn:a:b/c@h1 turn:d:e?f@h2",
         "turn:[REDACTED]@h1 turn:[REDACTED]@h2"},
        {"escaped quote ends the token", R"("{\"urls\":\"turn:a:b/c@h\"}")",
         R"("{\"urls\":\"turn:[REDACTED]@h\"}")"},
        // Over-redacted on purpose: an "@" in a path or after an address in brackets.
        {"at sign in a path", "SaasConnector: connecting to http://api.example:8080/agent@v1",
         "SaasConnector: connecting to http://[REDACTED]@v1"},
        {"ipv6 host", "turn:[::1]:3478@x", "turn:[REDACTED]@x"},
    });
}

// A key whose last word (camelCase, snake_case, kebab-case, plural) is a secret key is redacted
// as that key; a secret word inside a longer word, or followed by another word, is not.
TEST(RedactSecrets, KeysByTheirLastWord) {
    for (const char* key :
         {"turnPassword", "turnCredential", "turn_password", "TURN_PASSWORD", "clientSecret",
          "client-secret", "my_password", "my_sessionToken", "csrfToken", "X-Turn-Credential",
          "webhookSecrets", "refresh_tokens", "dbPasswd", "userPass", "HTTPAuthToken"}) {
        expect_table({
            {key, std::string(key) + "=abc next", std::string(key) + "=[REDACTED] next"},
            {key, "{\"" + std::string(key) + "\":\"abc\"}",
             "{\"" + std::string(key) + "\":\"[REDACTED]\"}"},
        });
    }
    for (const char* key :
         {"session_id",  "sessionId",       "keyframe",           "passes",
          "monkey",      "password_length", "passwordLength",     "tokenizer",
          "token_count", "tokenCount",      "sessionTokenSha256", "session_token_sha256",
          "secretary",   "bypass",          "publicKey",          "compass",
          "passthrough", "mytoken",         "cookies_enabled",    "pass-through"}) {
        const std::string text = std::string(key) + "=abc next";
        EXPECT_EQ(redact_secrets(text), text) << key;
    }
}

// The logger writes a line end as "\n" or "\r": the key or token right after it is still found.
TEST(RedactSecrets, AfterAnEscapedLineBreak) {
    expect_table({
        {"key after \\n", "HTTP/1.1 401\\r\\npassword: abc",
         "HTTP/1.1 401\\r\\npassword: [REDACTED]"},
        {"bearer after \\n", "hdrs\\nbearer abcdefgh", "hdrs\\nbearer [REDACTED]"},
        {"web token after \\t", "x\\teyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9", "x\\t[REDACTED]"},
        {"url after \\n", "a\\nturn:u:p@h", "a\\nturn:[REDACTED]@h"},
        {"a word that only starts with n stays", "\\nonce=1 \\ntoken", "\\nonce=1 \\ntoken"},
    });
}

// The start of a longer text: what reaches its end may have lost the "@" or the length that would
// mark it. Redacted once, such a text stays as it is when redacted again.
TEST(RedactCutSecrets, WhatReachesTheCut) {
    const std::vector<Case> cases{
        {"user-info without its @", "via turn:alice:s3cr", "via turn:[REDACTED]"},
        {"short bearer token", "sent Bearer abc", "sent Bearer [REDACTED]"},
        {"nothing after the bearer yet", "sent Bearer ", "sent Bearer "},
        {"user-info that ended before the cut", "turn:alice@relay.example:3478 and",
         "turn:[REDACTED]@relay.example:3478 and"},
        // The cut may have taken a later "@" of the same password.
        {"at sign before the cut", "turn:alice:ab@SECR", "turn:[REDACTED]"},
        // The web token goes first; what follows it has no scheme left to be user-info of.
        {"web token inside a scheme", "x bGciOiJIUz9.eyJzdWIiOiIjI.eyJz:0.wig",
         "x bGciOiJIUz9.[REDACTED]:0.wig"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_cut_secrets(c.in), c.out) << c.name;
        EXPECT_EQ(redact_cut_secrets(c.out), c.out) << c.name << " (again)";
    }
}

// The user-info search reads each byte a bounded number of times however many schemes and "@"
// the text holds: counted, not timed, so a loaded machine cannot hide a search that starts over
// at every scheme (a quarter of the text per start: millions of reads here).
TEST(UserinfoFinder, ReadsEachByteABoundedNumberOfTimes) {
    for (const bool cut_off : {false, true}) {
        for (const char* unit :
             {"a.", "a:b:", "x:y ", "ws://a:b/", "a.b.c:d?e#f[", "turn:a@b:", "@a:"}) {
            std::string text;
            while (text.size() < 16 * 1024) {
                text += unit;
            }
            text += " @";  // an "@" after the last scheme: no line is passed over for want of one
            UserinfoFinder finder(text, cut_off);
            // Every place a rule may start, as the redaction walks: a letter no identifier byte
            // precedes; after a match the walk goes on at its "@".
            for (std::size_t i = 0; i < text.size(); ++i) {
                const bool letter = std::isalpha(static_cast<unsigned char>(text[i])) != 0;
                const bool boundary =
                    i == 0 ||
                    !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
                if (letter && boundary) {
                    if (const auto span = finder.at(i)) {
                        i = span->end;
                    }
                }
            }
            EXPECT_LE(finder.bytes_read(), 4 * text.size()) << unit << " cut_off=" << cut_off;
        }
    }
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
    // Schemes, user-info and brackets that never close, each from many starts.
    for (const char* unit : {"a.", "x:y", "ws://a:", "token=[[", "token={\"", "a:b:c ", "x:y@z:"}) {
        std::string text;
        while (text.size() < 256 * 1024) {
            text += unit;
        }
        text += " @";
        const std::string once = redact_secrets(text);
        EXPECT_EQ(redact_secrets(once), once) << unit;
        EXPECT_LE(once.size(), text.size() + 16) << unit;
        // And as the start of a longer text, which has no "@" to bound the user-info.
        const std::string cut = redact_cut_secrets(text);
        EXPECT_EQ(redact_cut_secrets(cut), cut) << unit;
    }
}

}  // namespace
}  // namespace vx::network::log_text
