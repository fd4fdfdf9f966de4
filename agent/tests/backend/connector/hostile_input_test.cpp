// Messages built to cost the agent time, log space or correctness: each must cost no more than an
// ordinary one and leave a clear log line.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "backend/diagnostics/log_text.hpp"
#include "backend/messages/messages.hpp"
#include "connector_test_support.hpp"
#include "log_capture.hpp"

namespace vx::network {
namespace {

// Text of `size` bytes of which only the first page can be read: touching anything after it
// ends the test with a fault, so a reader that finishes has looked at the first page alone.
class GuardedText {
  public:
    GuardedText(std::string_view head, std::size_t size)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), size_(size) {
        mapped_ = (size_ + page_ - 1) / page_ * page_;
        void* p =
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<char*>(p);
        std::memcpy(base_, head.data(), std::min(head.size(), page_));
        EXPECT_EQ(mprotect(base_ + page_, mapped_ - page_, PROT_NONE), 0);
    }
    ~GuardedText() { munmap(base_, mapped_); }
    std::string_view view() const { return {base_, size_}; }

  private:
    std::size_t page_;
    std::size_t size_;
    std::size_t mapped_ = 0;
    char* base_ = nullptr;
};

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) {
        out.append(piece);
    }
    return out;
}

TEST(LogExcerpt, ReadsOnlyTheExcerptOfAHugeMessage) {
    const std::string head = repeated(R"("password" "credential":1,)", 4096);
    const GuardedText text(head, 1 << 20);
    EXPECT_EQ(log_excerpt(text.view(), kLongExcerpt),
              log_text::redact_secrets(head.substr(0, kLongExcerpt)));
}

TEST(LogExcerpt, NoCutBaresAnyByteOfASecret) {
    const std::string text =
        R"({"type":"prepare_session","encryption_key" : "ZZZZ\"ZZZ","control":{"credential":)"
        R"("ZZ","password":"Z"},"x":"password","y":"\"password\":"})";
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        const std::string excerpt = log_excerpt(text, limit);
        EXPECT_EQ(excerpt.find('Z'), std::string::npos) << limit << ": " << excerpt;
    }
    EXPECT_EQ(log_excerpt(text, 200),
              R"({"type":"prepare_session","encryption_key" : "[REDACTED]","control":)"
              R"({"credential":"[REDACTED]","password":"[REDACTED]"},"x":"password","y":"\")"
              R"(password\":"[REDACTED]")");
    // A cut right after a value's opening quote still marks the value.
    EXPECT_EQ(log_excerpt(R"({"password":"abc"})", 13), R"({"password":"[REDACTED]")");
}

// A URL's user-info or a bearer token that the cut shortens has no "@" or no full length left to
// tell what it is: what the cut left of it goes all the same.
TEST(LogExcerpt, NoCutBaresAUrlPasswordOrABearerToken) {
    const std::string text =
        R"({"turn":{"urls":["turn:alice:ZZZZZZZZ@relay.example:3478"]},"why":"refused )"
        R"(Bearer ZZZZZZZZ","link":"wss://bob:ZZZZ@api.example/x"})";
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        const std::string excerpt = log_excerpt(text, limit);
        EXPECT_EQ(excerpt.find('Z'), std::string::npos) << limit << ": " << excerpt;
    }
    EXPECT_EQ(log_excerpt(text, 200),
              R"({"turn":{"urls":["turn:[REDACTED]@relay.example:3478"]},"why":"refused )"
              R"(Bearer [REDACTED]","link":"wss://[REDACTED]@api.example/x"})");
    // Only what reaches the cut: an address that ends before it keeps its host.
    EXPECT_EQ(log_excerpt("turn:alice@relay.example:3478 and more", 33),
              "turn:[REDACTED]@relay.example:3478 and");
}

TEST(LogExcerpt, NeverEndsInsideACharacter) {
    const std::string text =
        "ab\xD0\xB6\xE2\x82\xAC"
        "cd";  // "ab", U+0436, U+20AC, "cd"
    EXPECT_EQ(log_excerpt(text, 3), "ab");
    EXPECT_EQ(log_excerpt(text, 4), "ab\xD0\xB6");
    EXPECT_EQ(log_excerpt(text, 6), "ab\xD0\xB6");
    EXPECT_EQ(log_excerpt(text, 7), "ab\xD0\xB6\xE2\x82\xAC");
    EXPECT_EQ(log_excerpt(text, 100), text);
}

// A received value stands in a log line under the one quoting rule, cut at kFieldExcerpt.
TEST(LogField, DefusedAndCut) {
    EXPECT_EQ(log_field("s1\x1b]0;x\x07\r\n\xc2\x9b"), "s1?]0;x?\\r\\n?");
    EXPECT_EQ(log_field(std::string(1 << 20, 'i')), std::string(kFieldExcerpt, 'i') + "...");
}

// A megabyte of keys without values once cost a search of the whole rest of the message per key
// (minutes of a stalled connection thread); every refusal path now logs a short excerpt.
TEST(HostileMessage, AMegabyteRefusedOnEveryPathLogsAShortRedactedExcerpt) {
    test::LogCapture log;
    test::ConnectorRig rig;
    rig.connector.set_on_prepare_session([](const PrepareSessionParams&) {});
    const std::string keys = repeated(R"("password","encryption_key",)", 1 << 20);
    const std::string secret = R"("password":"Zsecret",)";
    for (const std::string& text : {
             "{" + secret + keys,  // invalid JSON
             "[" + keys + "0]",    // not an object
             R"({"type":"observed_ip","public_ip":7,)" + secret + R"("a":[)" + keys + "0]}",
             R"({"type":"prepare_session","max_duration_sec":"x",)" + secret + R"("a":[)" + keys +
                 "0]}",
         }) {
        rig.connector.handle_message(text);
    }
    const auto lines = log.lines();
    ASSERT_EQ(log.problems(), 4u);
    for (const auto& line : lines) {
        EXPECT_LT(line.text.size(), 400u) << line.text.substr(0, 400);
        EXPECT_EQ(line.text.find('Z'), std::string::npos) << line.text;
    }
}

// A megabyte of empty relay entries once wrote a warning per entry (hundreds of thousands of
// lines, enough to rotate the whole log away); received ids in log lines are cut short too.
TEST(HostileMessage, FloodsOfBadEntriesAndHugeIdsCostAFewShortLines) {
    test::LogCapture log;
    test::ConnectorRig rig;
    rig.connector.set_on_prepare_session([](const PrepareSessionParams&) {});
    rig.connector.handle_message(R"({"type":"relay_list","relays":[)" + repeated("{},", 1 << 20) +
                                 R"({"id":"x","host":"h","port":0}]})");
    const std::string huge(1 << 20, 'i');
    rig.connector.handle_message(R"({"type":"prepare_session","session_id":")" + huge + R"("})");
    rig.connector.handle_message(R"({"type":"client_candidate","session_id":")" + huge + R"(x"})");
    rig.connector.handle_message(R"({"type":"observed_ip","public_ip":")" + huge + R"("})");
    rig.connector.handle_message(R"({"type":")" + huge + R"("})");
    const auto lines = log.lines();
    EXPECT_LE(lines.size(), 8u);
    for (const auto& line : lines) {
        EXPECT_LT(line.text.size(), 400u) << line.text.substr(0, 400);
    }
    EXPECT_EQ(log.count("relay_list entry without id/host — skipped (349527 invalid entries in "
                        "this list: 349526 without id/host, 1 with an invalid port)"),
              1u);
    EXPECT_EQ(log.count("client_candidate for foreign session '" + std::string(80, 'i') +
                        "...' (active '" + std::string(80, 'i') + "...')"),
              1u);
}

}  // namespace
}  // namespace vx::network
