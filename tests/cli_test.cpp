// The command-line contract: argument lists against exact output bytes and
// exit status. The same table runs against the native build and, under Wine,
// against the Windows build (where every line ends in CR LF).
//
//   cli_test --exe PATH [--runner PATH] [--crlf] [--binfmt ENTRY]
//
// With --binfmt, the exe is built for another machine and runs through the
// emulator that binfmt_misc entry starts for it; the suite says which. Each
// row of the contract is a test, contract/row.holds/NAME.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"

namespace {

std::string exe_path;
std::string runner_path;
std::string binfmt_entry;
std::string eol = "\n";

const char usage_line[] = "Usage: sordvane <host/ip> <port>";

// How long the tool's socket may wait for an answer that never comes: the
// 5 s limit, and what the runner adds to the wait. A limit of 6 s must not
// fit.
constexpr double silent_host_bound_s = 5.75;

run_result run_tool(const std::vector<std::string>& args, const std::string& cwd = "",
                    stdout_reader reader = stdout_reader::present, double limit_s = 30)
{
    std::vector<std::string> argv;
    if (!runner_path.empty())
        argv.push_back(runner_path);
    argv.push_back(exe_path);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, reader, limit_s);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct contract_case {
    const char* name;               // the row's test: contract/row.holds/NAME
    std::vector<std::string> args;  // "{P}" stands for a refusing port
    std::string out;                // one line, without its line ending
    int status;
};

// Ports that must be accepted point at a port that refuses, so each probe
// settles at once with 0 and the exit status shows the port was accepted.
const contract_case contract[] = {
    // usage
    {"usage_none", {}, usage_line, 1},
    {"usage_host_only", {"127.0.0.1"}, usage_line, 1},
    {"usage_empty_host", {""}, usage_line, 1},
    // rejected ports: out of range
    {"port_0", {"127.0.0.1", "0"}, "0", 1},
    {"port_minus_1", {"127.0.0.1", "-1"}, "0", 1},
    {"port_65536", {"127.0.0.1", "65536"}, "0", 1},
    {"port_int_max", {"127.0.0.1", "2147483647"}, "0", 1},
    {"port_int_min", {"127.0.0.1", "-2147483648"}, "0", 1},
    {"port_past_int_max", {"127.0.0.1", "2147483648"}, "0", 1},
    {"port_past_int_min", {"127.0.0.1", "-2147483649"}, "0", 1},
    {"port_26_digits", {"127.0.0.1", "99999999999999999999999999"}, "0", 1},
    {"port_hexadecimal", {"127.0.0.1", "0x50"}, "0", 1},
    // rejected ports: no digits
    {"port_empty", {"127.0.0.1", ""}, "0", 1},
    {"port_letters", {"127.0.0.1", "abc"}, "0", 1},
    {"port_plus", {"127.0.0.1", "+"}, "0", 1},
    {"port_minus", {"127.0.0.1", "-"}, "0", 1},
    {"port_plus_space", {"127.0.0.1", "+ 80"}, "0", 1},
    {"port_plus_minus", {"127.0.0.1", "+-80"}, "0", 1},
    {"port_minus_minus", {"127.0.0.1", "--80"}, "0", 1},
    {"port_space", {"127.0.0.1", " "}, "0", 1},
    {"port_letter_first", {"127.0.0.1", "x80"}, "0", 1},
    // A no-break space in Latin-1 and in Windows code page 1252 is no white
    // space to the conversion. Natively the byte arrives as it is; under Wine
    // it arrives as the locale turns it into text, and the Wine suites run
    // under C.UTF-8, where the lone byte is no character at all.
    {"port_no_break_space", {"127.0.0.1", "\xa0" "80"}, "0", 1},
    // accepted odd forms
    {"accepted_plain", {"127.0.0.1", "{P}"}, "0", 0},
    {"accepted_plus", {"127.0.0.1", "+{P}"}, "0", 0},
    {"accepted_space", {"127.0.0.1", " {P}"}, "0", 0},
    {"accepted_tab", {"127.0.0.1", "\t{P}"}, "0", 0},
    {"accepted_white_space", {"127.0.0.1", " \t\n\v\f\r{P}"}, "0", 0},
    {"accepted_letters_after", {"127.0.0.1", "{P}abc"}, "0", 0},
    {"accepted_number_after", {"127.0.0.1", "{P} 99"}, "0", 0},
    {"accepted_leading_zeros", {"127.0.0.1", "0000000000000{P}"}, "0", 0},
    // arguments after the port are ignored
    {"extra_argument", {"127.0.0.1", "{P}", "extra"}, "0", 0},
    {"extra_arguments", {"127.0.0.1", "{P}", "0", "x", ""}, "0", 0},
    // hosts that resolve to no IPv4 address still run a probe
    {"host_empty", {"", "{P}"}, "0", 0},
    {"host_ipv6", {"::1", "{P}"}, "0", 0},
    {"host_ipv6_bracketed", {"[::1]", "{P}"}, "0", 0},
};

// A failure names its row, not the row's bytes.
void PrintTo(const contract_case& c, std::ostream* os)
{
    *os << c.name;
}

// Each row is a test of its own, so that one row runs alone
// (--gtest_filter=contract/row.holds/NAME).
class row : public testing::TestWithParam<contract_case> {};

TEST_P(row, holds)
{
    const contract_case& c = GetParam();
    std::uint16_t port = 0;
    const owned_fd refusing = hold_refusing_port(port);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(replace_all(arg, "{P}", std::to_string(port)));
    const run_result r = run_tool(args);
    std::string shown;
    for (const std::string& arg : args)
        shown += "[" + arg + "] ";
    SCOPED_TRACE("arguments: " + shown);
    EXPECT_EQ(r.out, c.out + eol);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(contract, row, testing::ValuesIn(contract),
                         [](const testing::TestParamInfo<contract_case>& info) { return std::string(info.param.name); });

TEST(cli, rejected_port_writes_exactly_zero_and_line_end)
{
    const run_result r = run_tool({"127.0.0.1", "70000"});
    EXPECT_EQ(r.out, "0" + eol);
    EXPECT_EQ(r.status, 1);
}

TEST(cli, edge_ports_are_accepted_and_probed)
{
    const std::regex number("[0-9]+" + eol);
    for (const char* port : {"1", "65535", "080"}) {
        SCOPED_TRACE(port);
        const run_result r = run_tool({"127.0.0.1", port});
        EXPECT_TRUE(std::regex_match(r.out, number)) << r.out;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(cli, probe_reaches_the_parsed_port_and_sends_nothing)
{
    REQUIRE_LOOPBACK();
    std::uint16_t port = 0;
    const owned_fd listener = listen_loopback(port);
    const std::string p = std::to_string(port);
    const std::regex number("[0-9]+" + eol);
    for (const std::string& text : {p, "+" + p, " " + p, p + "abc", "000" + p}) {
        SCOPED_TRACE("port text [" + text + "]");
        const run_result r = run_tool({"127.0.0.1", text});
        EXPECT_TRUE(std::regex_match(r.out, number)) << r.out;
        EXPECT_EQ(r.status, 0);
        const owned_fd conn = accept_within(listener, 2000);
        ASSERT_GE(conn.fd, 0) << "no connection reached the listener";
        const peer_report peer = read_until_closed(conn, 2000);
        EXPECT_TRUE(peer.closed);
        EXPECT_EQ(peer.bytes, 0u);
    }
}

TEST(cli, refused_port_answers_well_before_the_limit)
{
    REQUIRE_LOOPBACK();
    // Against a probe whose connection is made at once, which costs a runner
    // such as Wine the same start and the same socket calls: a run that
    // stops at its port costs fewer, and under 64-bit Wine on a loaded
    // 2-core machine, with the MSI suite keeping the same Wine server busy,
    // took 2.7 s less. A wait that ran to the limit would add 5 s to every
    // run; the fastest of three of each is compared, as one start under load
    // has taken 3 s longer than the next.
    std::uint16_t refused_port = 0;
    const owned_fd refusing = hold_refusing_port(refused_port);
    std::uint16_t listening_port = 0;
    const owned_fd listener = listen_loopback(listening_port);
    double connected = 1e9;
    double refused = 1e9;
    for (int i = 0; i < 3; ++i) {
        const run_result made = run_tool({"127.0.0.1", std::to_string(listening_port)});
        EXPECT_EQ(made.status, 0);
        connected = std::min(connected, made.seconds);
        const owned_fd conn = accept_within(listener, 2000);
        const run_result r = run_tool({"127.0.0.1", std::to_string(refused_port)});
        EXPECT_EQ(r.out, "0" + eol);
        EXPECT_EQ(r.status, 0);
        refused = std::min(refused, r.seconds);
    }
    EXPECT_LT(refused - connected, 2.5);
}

TEST(cli, arguments_as_long_as_the_system_passes)
{
    // One Linux argument holds up to 128 KiB; a whole Windows command line
    // 32 K characters. The long host is no valid name, so the resolver
    // rejects it without asking anyone.
    const std::size_t length = runner_path.empty() ? 131071 : 30000;
    std::uint16_t port = 0;
    const owned_fd refusing = hold_refusing_port(port);
    run_result r = run_tool({std::string(length, 'a'), std::to_string(port)});
    EXPECT_EQ(r.out, "0" + eol);
    EXPECT_EQ(r.status, 0);
    r = run_tool({"127.0.0.1", std::string(length, '9')});
    EXPECT_EQ(r.out, "0" + eol);
    EXPECT_EQ(r.status, 1);
}

// Whether a socket in this network namespace has sent a SYN to
// 127.0.0.1:port and is still waiting for the answer. Keyed on the port, so
// other tests running at the same time cannot be mistaken for it.
bool syn_sent_to(std::uint16_t port)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        if (fields >> slot >> local >> remote >> state && remote == wanted && state == "02")
            return true;
    }
    return false;
}

// A loopback listener whose accept queue holds one connection (backlog 0)
// and is already full with filler, so the kernel drops every further SYN.
struct full_queue {
    std::uint16_t port = 0;
    owned_fd listener;
    owned_fd filler;
};

full_queue listen_with_full_queue()
{
    full_queue q;
    q.listener = listen_loopback(q.port);
    listen(q.listener.fd, 0);
    q.filler = owned_fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(q.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(q.filler.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("the filler connection failed");
    return q;
}

TEST(cli, full_accept_queue_delays_the_answer_past_a_second)
{
    REQUIRE_LOOPBACK();
    // Once the queue is drained the client's retransmission, a second later,
    // gets through. The queue is drained only once the tool's SYN has met the
    // full queue, however long the tool took to start.
    const full_queue q = listen_with_full_queue();
    const owned_fd& listener = q.listener;
    const std::uint16_t port = q.port;

    bool waiting = false;
    std::thread drain([&listener, &waiting, port] {
        // Wine under emulation on a loaded machine has taken over 4 s to
        // start; the tool's own run is cut off at 30 s.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(25);
        while (!(waiting = syn_sent_to(port)) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Loopback hands the SYN over at once; the pause only makes sure it
        // met the full queue before the queue is drained.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const owned_fd first = accept_within(listener, 1000);
        const owned_fd second = accept_within(listener, 3000);
    });
    const run_result r = run_tool({"127.0.0.1", std::to_string(port)});
    drain.join();
    ASSERT_TRUE(waiting) << "the tool never sent its SYN";
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[1-9][0-9]{3}" + eol))) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST(cli, silent_host_gives_zero_after_five_seconds)
{
    REQUIRE_LOOPBACK();
    // The queue is never drained: every SYN goes unanswered, as from a host
    // that drops them. The wait is timed on the tool's socket, from its first
    // SYN until the socket is closed, so that what a runner such as Wine
    // under emulation takes to start and to end is not counted as waiting:
    // on a loaded machine that has varied by seconds from one run to the next.
    const full_queue q = listen_with_full_queue();
    using clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    clock::time_point first{};
    clock::time_point last{};
    std::thread watch([&] {
        while (!done) {
            if (syn_sent_to(q.port)) {
                last = clock::now();
                if (first == clock::time_point{})
                    first = last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const run_result r = run_tool({"127.0.0.1", std::to_string(q.port)}, "",
                                  stdout_reader::present, 20);
    done = true;
    watch.join();
    ASSERT_FALSE(r.timed_out) << "still waiting after 20 s";
    EXPECT_EQ(r.out, "0" + eol);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(first, clock::time_point{}) << "the tool never sent its SYN";
    EXPECT_GE(r.seconds, 5.0) << "gave up before the limit";
    // Seen every 5 ms or so, the socket lived at least this long.
    const double waited = std::chrono::duration<double>(last - first).count();
    EXPECT_LT(waited, silent_host_bound_s) << "in a run of " << r.seconds << " s";
}

TEST(cli, unread_output_does_not_change_the_exit_status)
{
    std::uint16_t port = 0;
    const owned_fd refusing = hold_refusing_port(port);
    const std::vector<std::string> probe = {"127.0.0.1", std::to_string(port)};
    EXPECT_EQ(run_tool(probe, "", stdout_reader::gone).status, 0);
    EXPECT_EQ(run_tool({"127.0.0.1", "0"}, "", stdout_reader::gone).status, 1);
    EXPECT_EQ(run_tool({}, "", stdout_reader::gone).status, 1);
}

TEST(cli, host_is_not_wildcard_expanded)
{
    // With expansion, "*" would turn into the two file names here and the
    // second would be rejected as a port: exit 1 instead of a probe.
    char dir_template[] = "/tmp/sordvane-glob-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    for (const char* name : {"/alpha", "/beta"})
        close(creat((dir + name).c_str(), 0644));
    const run_result r = run_tool({"*", "80"}, dir);
    for (const char* name : {"/alpha", "/beta"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r.out, "0" + eol);
    EXPECT_EQ(r.status, 0);
}

// The emulator that binfmt_misc entry NAME starts, or "" when the entry is
// missing or disabled.
std::string binfmt_interpreter(const std::string& name)
{
    std::ifstream entry("/proc/sys/fs/binfmt_misc/" + name);
    std::string line;
    if (!std::getline(entry, line) || line != "enabled")
        return "";
    while (std::getline(entry, line)) {
        if (line.rfind("interpreter ", 0) == 0)
            return line.substr(12);
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exe" && i + 1 < argc)
            exe_path = argv[++i];
        else if (arg == "--runner" && i + 1 < argc)
            runner_path = argv[++i];
        else if (arg == "--crlf")
            eol = "\r\n";
        else if (arg == "--binfmt" && i + 1 < argc)
            binfmt_entry = argv[++i];
    }
    if (exe_path.empty()) {
        std::fprintf(stderr, "usage: cli_test --exe PATH [--runner PATH] [--crlf] [--binfmt ENTRY]\n");
        return 2;
    }
    // A build for another machine (32-bit Wine's loader, an arm64 binary)
    // runs here only through an emulator registered with binfmt_misc, and a
    // cross-built tree may be missing altogether.
    const bool ci = require_all();
    const auto cannot_run = [ci](const std::string& what, const char* why) {
        std::printf("%s: %s %s\n", ci ? "FAIL" : "SKIPPED", what.c_str(), why);
        return ci ? 1 : 77;
    };
    char* absolute = realpath(exe_path.c_str(), nullptr);
    if (absolute == nullptr)
        return cannot_run(exe_path, "is not built");
    exe_path = absolute;
    std::free(absolute);
    if (!runner_path.empty() && run_process({runner_path, "--version"}).status != 0)
        return cannot_run(runner_path, "cannot run here (no emulator registered for it?)");
    if (!binfmt_entry.empty()) {
        const std::string interpreter = binfmt_interpreter(binfmt_entry);
        if (interpreter.empty())
            return cannot_run(binfmt_entry, "is not registered with binfmt_misc");
        // qemu-user takes the processor to emulate from QEMU_CPU, which
        // the suites set to the platform's oldest.
        const char* cpu = std::getenv("QEMU_CPU");
        std::printf("RAN: under %s as %s\n", interpreter.c_str(), cpu != nullptr ? cpu : "its default processor");
    }
    if (runner_path.empty() && run_process({exe_path}).status == 127)
        return cannot_run(exe_path, "cannot run here (no emulator registered for it?)");
    return run_all_tests();
}
