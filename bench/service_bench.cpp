// Load test of corvane-service's GET /v1/health beside nginx serving the same body as a static
// file: N keep-alive clients (one thread each) for a fixed time, requests per second and latency
// percentiles. Usage: service_bench [--clients 100] [--seconds 10] [--warmup 2] [--service PATH]
//                                    [--nginx PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts corvane-service and nginx on loopback, puts the same keep-alive load on one after the
// other, and prints a table row for each. main writes the configuration into a fresh temporary
// directory, learns the service's port from its log, and saves the fetched health body as nginx's
// static file, so both rows carry the same payload. load runs one thread per client and merges
// their samples into a Figures once the threads have joined. The Child objects live until main
// returns, so the servers are stopped after the directory has been removed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
    int clients = 100;
    int seconds = 10;
    int warmup = 2;
    std::string service;
    std::string nginx = "/usr/sbin/nginx";
};

// Owns a spawned server: leaving main by return terminates it and waits until it has exited. The
// pid check matters because kill() with 0 or -1 would signal a whole group of processes.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// Runs argv with standard output and error appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // posix_spawn wants non-const pointers. They point into argv's strings, which outlive the
    // call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is taken as a path, with no PATH search. Failure comes back as the return value, and
    // pid is reset because its content is then unspecified.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A file that does not exist yet gives an empty string, so main can poll the log before the child
// has created it.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
}

// A port that was free a moment ago.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel to choose; getsockname then reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Wants a 200 answer, not just an open port. A refused connection fails at once, so 100 tries with
// 50 ms pauses give up after about 5 s.
bool wait_until_serving(int port, const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(2, 0);
        if (auto r = c.Get(path.c_str()); r && r->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Figures {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    long errors = 0;
};

// Each client keeps one connection open and sends the next request as soon as the answer is in.
Figures load(int port, const std::string& path, const Options& o) {
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    // Each thread writes only its own element and the outer vectors keep their size, so no lock is
    // needed; join() makes the results visible to the merge below.
    std::vector<std::vector<uint32_t>> latencies(o.clients);
    std::vector<long> errors(o.clients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.clients; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_connection_timeout(5, 0);
            c.set_read_timeout(10, 0);
            auto& mine = latencies[i];
            // Keeps reallocation out of the timed loop for the first 200000 samples.
            mine.reserve(200000);
            while (!stop) {
                const auto t0 = Clock::now();
                auto r = c.Get(path.c_str());
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                // Tested after the answer, so a request counts by when it finishes: one begun in
                // warm-up may count, one finishing after the window does not. Failures follow the
                // same rule.
                if (!measuring) continue;
                if (!r || r->status != 200) {
                    ++errors[i];
                    continue;
                }
                mine.push_back(static_cast<uint32_t>(us));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
    measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    measuring = false;
    // The real length of the window is used for the rate, since sleep_for may overrun.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();

    std::vector<uint32_t> all;
    Figures f;
    for (int i = 0; i < o.clients; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        f.errors += errors[i];
    }
    // The percentiles and back() below need at least one sample. The error total is already filled
    // in.
    if (all.empty()) return f;
    std::sort(all.begin(), all.end());
    // Takes index p * n rounded down, capped at the last sample, and turns microseconds into
    // milliseconds. With 250 samples p50 reads index 125 and p99 index 247.
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0; };
    f.rps = all.size() / elapsed;
    f.p50_ms = pct(0.50);
    f.p99_ms = pct(0.99);
    f.max_ms = all.back() / 1000.0;
    return f;
}

void print_row(const char* name, const Figures& f) {
    std::printf("| %-40s | %10.0f | %8.2f | %8.2f | %8.2f | %6ld |\n", name, f.rps, f.p50_ms, f.p99_ms, f.max_ms,
                f.errors);
    std::fflush(stdout);
}

Options parse(int argc, char** argv) {
    Options o;
    // The default is a binary in the same directory as this one; --service replaces it.
    o.service = (fs::path(argv[0]).parent_path() / "corvane-service").string();
    // Arguments come as name and value pairs: with two options argc is 5 and i takes 1 and 3.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--clients") o.clients = std::stoi(v);
        else if (k == "--seconds") o.seconds = std::stoi(v);
        else if (k == "--warmup") o.warmup = std::stoi(v);
        else if (k == "--service") o.service = v;
        else if (k == "--nginx") o.nginx = v;
        else {
            std::fprintf(stderr, "unknown argument %s\n", k.c_str());
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // A write to a connection the server has closed then returns an error instead of ending the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/corvane-service-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    ::chmod(dir.c_str(), 0755);  // nginx workers run as another user

    // Same keep-alive allowance for both servers: 1000 requests per connection.
    spit(dir + "/pops.json", R"({"pops":[{"id":"fra","label":"Europe","region":"Frankfurt","host":"198.51.100.10:8443"}]})");
    // Port 0 in "listen" leaves the choice to the service, which is why its log is searched below.
    spit(dir + "/service.json", R"({"version":"0.3.3","pops_file":"pops.json","listen":"127.0.0.1:0",
        "limits":{"max_connections":256,"max_pending":256,"keep_alive_max_requests":1000}})");
    Child service;
    service.pid = spawn({o.service, "--config", dir + "/service.json"}, dir + "/service.log");
    int service_port = 0;
    for (int i = 0; i < 100 && service_port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = slurp(dir + "/service.log");
        const size_t at = log.find("listening on 127.0.0.1:");
        // 23 is the length of the search text, so atoi starts at the first digit of the port and
        // stops after the last.
        if (at != std::string::npos) service_port = std::atoi(log.c_str() + at + 23);
    }
    if (service_port == 0 || !wait_until_serving(service_port, "/v1/health")) {
        std::fprintf(stderr, "corvane-service did not start: %s\n", slurp(dir + "/service.log").c_str());
        return 1;
    }
    httplib::Client probe("127.0.0.1", service_port);
    const std::string body = probe.Get("/v1/health")->body;

    // nginx with the same body as a static file, its own prefix, no access log.
    fs::create_directories(dir + "/www/v1");
    spit(dir + "/www/v1/health", body);
    const int nginx_port = free_port();
    // With "daemon off" the spawned process stays the nginx master, so the pid in Child is the
    // right one to stop. The pid file, error log and temporary paths all stay inside the
    // benchmark's directory.
    spit(dir + "/nginx.conf", "daemon off;\nworker_processes auto;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                                  "/nginx.err;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                                  "  keepalive_requests 1000;\n  client_body_temp_path " + dir + "/t1;\n"
                                  "  proxy_temp_path " + dir + "/t2;\n  fastcgi_temp_path " + dir + "/t3;\n"
                                  "  uwsgi_temp_path " + dir + "/t4;\n  scgi_temp_path " + dir + "/t5;\n"
                                  "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n"
                                  "    root " + dir + "/www;\n    default_type application/json;\n  }\n}\n");
    Child nginx;
    nginx.pid = spawn({o.nginx, "-p", dir, "-e", dir + "/nginx.err", "-c", dir + "/nginx.conf"}, dir + "/nginx.log");
    // nginx is optional: without it the service's row is still measured and the table says why the
    // other is absent.
    const bool have_nginx = nginx.pid > 0 && wait_until_serving(nginx_port, "/v1/health");

    std::printf("GET /v1/health, %d keep-alive clients (one thread each, on the same machine), %d s measured "
                "after %d s warm-up; body %zu bytes\n\n",
                o.clients, o.seconds, o.warmup, body.size());
    std::printf("| %-40s | %10s | %8s | %8s | %8s | %6s |\n", "server", "req/s", "p50 ms", "p99 ms", "max ms", "errors");
    // 42 dashes cover the 40-character name column and the space on each side.
    std::printf("|%s|-----------:|---------:|---------:|---------:|-------:|\n", std::string(42, '-').c_str());
    print_row("corvane-service (plain HTTP)", load(service_port, "/v1/health", o));
    if (have_nginx) {
        print_row("nginx, same body as a static file", load(nginx_port, "/v1/health", o));
    } else {
        std::printf("| %-40s | not run: nginx did not start (%s) |\n", "nginx", o.nginx.c_str());
    }
    fs::remove_all(dir);
    return 0;
}
