// Cleaning a realistic 8 MiB agent log (redaction, UTF-8 sanitising) next to a plain copy, and
// the time to make a full report ready for upload: assembled, split, capped and serialised.
// Target: a full 1,945,344-byte report in under 50 ms, so a session's end never waits on it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/diagnostics/log_part_message.hpp"
#include "backend/diagnostics/log_report.hpp"
#include "backend/diagnostics/log_text.hpp"

namespace {

using namespace vx::network;

// Lines in the shape the agent writes them, with the credentials and UTF-8 the cleaning meets.
std::vector<std::string> realistic_log(std::size_t bytes) {
    const std::vector<std::string> messages{
        "SaasConnector: queueing heartbeat",
        "UdpSender: 1843 packets (2.1 MB) to 203.0.113.5:48002 in the last 1000 ms, 0 dropped",
        "SaasConnector: prepare_session id=5f0c3a codec=h264 res=1920x1080 fps=60 "
        "bitrate=15000kbps hide_desktop=false launch_steam=true steam_app_id=570",
        "SaasConnector: error processing prepare_session: bad turn raw={\"type\":\"prepare_"
        "session\",\"session_id\":\"5f0c3a\",\"encryption_key\":\"q83vEjRWeJq83vEjRWeJq83vEjRWeJ"
        "q83vEjRWeJq8w=\",\"turn\":{\"username\":\"1700000000:5f0c3a\",\"credential\":\"Zm9vYmFy"
        "\"}}",
        "TcpControlServer: launcher connection from 198.51.100.7:50211 - waiting for auth",
        "ws: GET /agent/connect?token=abcdef1234567890 HTTP/1.1 agent-token: 0a1b2c3d4e5f",
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl",
        "Статус: подключено к платформе, сеанс 5f0c3a, задержка 12 мс",
        "Media: path direct rtt=11.8ms loss=0.02% rate=14.7Mbit/s fps=60.0",
        "Direct path: router WAN address is 198.51.100.23 (via UPnP IGD)",
        "TURN: allocating on turn:1700000000:5f0c3a:Zm9v/YmF+ci8=@203.0.113.9:3478?transport=udp "
        "for session 5f0c3a",
    };
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (std::size_t k = 0; total < bytes; ++k) {
        const char* level = k % 50 == 0 ? "warning" : "info";
        std::string line = "[2024-05-01 10:" + std::to_string(10 + k / 60000 % 50) + ":" +
                           std::to_string(10 + k / 1000 % 50) + "." +
                           std::to_string(100 + k % 900) + "] [" + level + "] [4312] " +
                           messages[k % messages.size()];
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

const std::vector<std::string>& eight_mib_log() {
    static const std::vector<std::string> lines = realistic_log(8u * 1024 * 1024);
    return lines;
}

std::int64_t bytes_of(const std::vector<std::string>& lines) {
    std::int64_t bytes = 0;
    for (const std::string& line : lines) {
        bytes += static_cast<std::int64_t>(line.size());
    }
    return bytes;
}

void BM_PlainCopy(benchmark::State& state) {
    std::string joined;
    for (const std::string& line : eight_mib_log()) {
        joined += line;
    }
    std::string out(joined.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), joined.data(), joined.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(joined.size()));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

template <std::string (*Clean)(std::string_view)>
void BM_CleanEachLine(benchmark::State& state) {
    const auto& lines = eight_mib_log();
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(Clean(line));
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes_of(lines));
}
BENCHMARK_TEMPLATE(BM_CleanEachLine, log_text::redact_secrets)
    ->Name("BM_RedactSecrets")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_CleanEachLine, log_text::sanitize_utf8)
    ->Name("BM_SanitizeUtf8")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_CleanEachLine, clean_log_line)
    ->Name("BM_CleanLogLine")
    ->Unit(benchmark::kMillisecond);

// A session window of arg(0) bytes of log: assembled (trimmed to the budget when larger), split,
// capped and serialised into its part messages.
void BM_FullReportReady(benchmark::State& state) {
    vx::diag::LogSnapshot snapshot;
    snapshot.head_lines = realistic_log(40 * 1024);
    snapshot.omitted = 1234;
    snapshot.lines = realistic_log(static_cast<std::size_t>(state.range(0)));
    const ReportIdentity identity{"0.4.448",    "0.4.448 (4792e94)", "srv-1",
                                  "NVIDIA RTX", "AMD Ryzen 7",       "Windows 11"};
    std::size_t parts_count = 0;
    std::uint64_t report_bytes = 0;
    for (auto _ : state) {
        const LogReport report = assemble_report(
            snapshot, build_report_header(identity, "session s ended: pipeline_ended"),
            "session s ended: pipeline_ended");
        std::vector<std::string> parts = split_report(report.content);
        cap_parts(parts);
        const auto messages =
            build_log_part_messages({"0001020304050607", "session", "s", "0.4.448"}, report, parts);
        benchmark::DoNotOptimize(messages.data());
        parts_count = parts.size();
        report_bytes = report.bytes;
    }
    state.counters["parts"] = static_cast<double>(parts_count);
    state.counters["report_bytes"] = static_cast<double>(report_bytes);
}
BENCHMARK(BM_FullReportReady)
    ->Arg(1'900'000)         // a window just within the budget
    ->Arg(8u * 1024 * 1024)  // the whole ring, trimmed in the middle
    ->Unit(benchmark::kMillisecond);

}  // namespace
