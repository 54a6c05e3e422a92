// harness.cc — children for the tests: a program or a piece of this process's code in a new
// session, fed and heard through pipes or pseudo-terminals; and another local user.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace {

std::vector<std::string> merged_env(const std::vector<std::string> &extra) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv;
    }
    for (const auto &kv : extra) {
        size_t eq = kv.find('=');
        env[kv.substr(0, eq)] = kv;
    }
    std::vector<std::string> out;
    for (auto &[k, v] : env)
        out.push_back(v);
    return out;
}

// Waits (up to a second) until the process PID sleeps, as it does while it waits for input.
void wait_until_sleeping(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1000; i++) {
        std::ifstream f(stat);
        std::string line;
        std::getline(f, line);
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Makes FDS a pipe, or with TERMINAL a pseudo-terminal that passes bytes unchanged (no newline
// translation, no echo): FDS[0] the end this process reads, FDS[1] the child's. 0 or -1.
int open_output(bool terminal, int fds[2]) {
    if (!terminal)
        return pipe(fds);
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0)
        return -1;
    termios t;
    if (tcgetattr(fds[1], &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fds[1], TCSANOW, &t);
    }
    return 0;
}

// Ignores SIGPIPE while alive, so that writing to a child that stopped reading fails with
// EPIPE instead of ending this process.
struct IgnoredSigpipe {
    struct sigaction old{};
    IgnoredSigpipe() {
        struct sigaction ign{};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
    }
    ~IgnoredSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
};

// Forks a child that sets itself up as OPT says and calls START, which must not return; then
// feeds it, answers its turns and collects its output until it ends or runs out of time.
RunResult run_child_process(const RunOptions &opt, const std::function<void()> &start) {
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || open_output(opt.out_on_terminal, out) != 0 ||
        open_output(opt.err_on_terminal, err) != 0) {
        ADD_FAILURE() << "pipe or pseudo-terminal: " << std::strerror(errno);
        return r;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();   // no controlling terminal: /dev/tty cannot be opened
        signal(SIGPIPE, SIG_DFL);   // as a shell starts a command, whatever this process does
        if (opt.file_size_limit >= 0) {
            rlimit rl = {static_cast<rlim_t>(opt.file_size_limit),
                         static_cast<rlim_t>(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (opt.open_files_limit >= 0) {
            rlimit rl = {static_cast<rlim_t>(opt.open_files_limit),
                         static_cast<rlim_t>(opt.open_files_limit)};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        start();
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    IgnoredSigpipe quiet;

    std::string feed = opt.in;
    size_t fed = 0;
    size_t turn = 0, heard = 0;   // the next turn, and how much of stderr the last one used
    int infd = in[1];
    fcntl(infd, F_SETFL, O_NONBLOCK);
    // Standard input is closed once everything is fed, unless it is held open or an answer to
    // the prompt is still to come.
    auto close_when_fed = [&] {
        if (infd >= 0 && fed == feed.size() && turn == opt.turns.size() && !opt.hold_in) {
            close(infd);
            infd = -1;
        }
    };
    close_when_fed();
    time_t deadline = time(nullptr) + opt.timeout_s;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0, oi = -1, ei = -1, ii = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; ei = n++; }
        if (infd >= 0 && fed < feed.size()) { fds[n] = {infd, POLLOUT, 0}; ii = n++; }
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0 || poll(fds, n, left * 1000) == 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // A pseudo-terminal whose other side closed reads as an error (EIO).
        if (oi >= 0 && fds[oi].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, k); else out_open = false;
            if (out_open && r.out.size() >= opt.out_limit) {
                close(out[0]);
                out_open = false;
                out[0] = -1;
            }
        }
        if (ei >= 0 && fds[ei].revents) {
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, k); else err_open = false;
        }
        while (turn < opt.turns.size()) {
            size_t at = r.err.find(opt.turns[turn].wait_for, heard);
            if (at == std::string::npos)
                break;
            heard = at + opt.turns[turn].wait_for.size();
            wait_until_sleeping(pid);
            feed += opt.turns[turn++].reply(pid);
            close_when_fed();
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t k = write(infd, feed.data() + fed, feed.size() - fed);
            if (k > 0) fed += k;
            if (k < 0) { close(infd); infd = -1; }
            close_when_fed();
        }
    }
    if (infd >= 0)
        close(infd);
    if (out[0] >= 0)
        close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace

RunResult run_program(const std::string &program, const RunOptions &opt) {
    std::vector<std::string> env = merged_env(opt.env);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : opt.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    return run_child_process(opt, [&] { execve(program.c_str(), argv.data(), envp.data()); });
}

RunResult run_child(const std::function<int()> &body, const std::string &in) {
    RunOptions opt;
    opt.in = in;
    return run_child_process(opt, [&] {
        int r = body();
        std::fflush(nullptr);
        _exit(r & 0xff);
    });
}

bool can_act_as_other_user() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

int as_other_user(const std::string &cmd) {
    RunOptions opt;
    opt.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", cmd};
    RunResult r = run_program("/usr/bin/setpriv", opt);
    EXPECT_EQ(r.err, "") << cmd;
    return r.status;
}

void give_to_other_user(const std::string &path, bool recursive) {
    std::string cmd = std::string("chown ") + (recursive ? "-R " : "") + "65534:65534 '" +
                      path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
