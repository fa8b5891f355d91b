/*
 * Runs the built binaries and command-line tools for tests, together with the file, port and
 * polling helpers this needs. run_capture runs a command to its end and collects its standard
 * output, while ChildProcess stays in the background and writes to a log file. Tests follow a
 * background process by reading that log again and again. RelayProcess builds on ChildProcess and
 * can be killed and launched anew with the same tokens and arguments.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

std::string bin_dir() {
    const char* d = std::getenv("CORVANE_BIN_DIR");
    // The fallback is a relative path, so it depends on the working directory of the tests.
    return d ? d : "build/bin";
}

std::string make_temp_dir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/corvane-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    return d;
}

// Binds to port 0 to learn a free port, then closes the socket so that the caller can bind it.
// Nothing reserves the port in between.
uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void write_file(const std::string& path, const std::string& content, int mode) {
    // The mode applies only when the file is created, and the umask still limits it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    ::close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so it runs at least once even with a limit of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t count_occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Continues after each match, so matches do not overlap: "aa" is found once in "aaa". The
    // needle must not be empty, or the search would never advance.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

namespace {
// The pointers refer to the strings in argv, which must outlive the result and stay unchanged. The
// closing null marks the end of the list for posix_spawnp.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}
}  // namespace

RunResult run_capture(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child, while the dup2 copy on its
    // standard output stays open. The parent closes its write end after the spawn, since the read
    // below would otherwise never see the end of the output.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    auto args = c_argv(argv);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    RunResult r;
    if (rc != 0) {
        ::close(pipefd[0]);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On time-out, the output read so far is kept. The killed child did not exit normally, so
        // its exit code becomes -1.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the deadline decides.
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
                           const std::vector<std::string>& extra_env)
    : log_path_(log_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Comes after the open, so that standard error joins standard output in the log file.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extra_env) env.push_back(e);
    auto args = c_argv(argv);
    auto envp = c_argv(env);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    // Once the child is reaped, the system may give its pid to another process, so it must not be
    // signalled any more.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void ChildProcess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        // WNOHANG returns at once while the child still runs, which leaves the time limit to this
        // loop. A result of -1 can mean the time-out or an end by signal.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int status;
    // This check also reaps a child that has ended, so its status is saved here for a later
    // wait().
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

std::string ChildProcess::log() const { return read_file(log_path_); }

bool ChildProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit, size_t min_count) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads the whole log each time, so text written before the call counts too. The child's
        // state is not checked: if it dies without writing the text, the call lasts the full
        // limit.
        if (count_occurrences(log(), text) >= min_count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

RelayProcess::RelayProcess(uint16_t port, const std::vector<std::string>& tokens, bool log_streams,
                           std::vector<std::string> extra_args)
    : port_(port), dir_(make_temp_dir()), log_streams_(log_streams), extra_args_(std::move(extra_args)) {
    std::string content;
    for (const auto& t : tokens) content += t + "\n";
    write_file(dir_ + "/tokens", content);
    launch();
}

void RelayProcess::launch() {
    std::vector<std::string> argv = {bin_dir() + "/corvane-relay", "--listen", address(), "--tokens-file",
                                     dir_ + "/tokens", "--allow-private-targets"};
    if (log_streams_) argv.push_back("--log-streams");
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    // Each launch gets its own log file, so the wait below cannot be satisfied by the "listening
    // on" line of an earlier run.
    proc_ = std::make_unique<ChildProcess>(argv, dir_ + "/relay" + std::to_string(generation_++) + ".log");
    if (!proc_->wait_for_log("listening on", std::chrono::seconds(10)))
        throw std::runtime_error("relay did not start: " + proc_->log());
}

void RelayProcess::kill() {
    proc_->signal(SIGKILL);
    // Reaps the child, so the relay is gone before the caller goes on.
    proc_->wait(std::chrono::seconds(5));
}

// Call kill() first: launch() starts the new process before the old ChildProcess is replaced, and
// a relay still running would hold the address.
void RelayProcess::restart() { launch(); }

double prometheus_value(const std::string& url, const std::string& key) {
    RunResult r = run_capture({"curl", "-sS", "--max-time", "5", url});
    // The space after the key keeps a longer name that begins with it from matching. For
    // "requests_total 42" the number is read from offset 14 + 1 = 15. An absent key gives 0.
    const size_t at = r.out.find(key + " ");
    return at == std::string::npos ? 0 : std::atof(r.out.c_str() + at + key.size() + 1);
}

}  // namespace corvane::testing
