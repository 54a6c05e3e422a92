// harness.cc — process runner and scratch trees for the end-to-end tests.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "context.h"
#include "md5.h"
#include "md5util.h"
#include "package.h"
#include "testfs.h"

// Starts a program as a child process with its own environment, input and limits, collects what it
// prints, and builds, changes and compares the scratch trees it works on. Both Scratch::kolv
// overloads and as_other_user end in run_program, whose single poll loop feeds standard input and
// drains both outputs, so neither side can block the other. Scratch resolves relative names
// against its root, and its listing turns a tree into text that can be compared. The last two
// helpers edit snapshots through the library inside the test process itself, so they point this
// process's own TMPDIR at the scratch area meanwhile.
extern char **environ;

std::string md5_hex(const std::string &s) {
    md5_state_t st;
    md5_byte_t d[16];
    char hex[33] = {0};
    md5_init(&st);
    md5_append(&st, reinterpret_cast<const md5_byte_t *>(s.data()), static_cast<int>(s.size()));
    md5_finish(&st, d);
    fhex(d, 16, hex);
    return hex;
}

// Keyed by name, so a later entry replaces an earlier one: an inherited TMPDIR=/tmp and an extra
// TMPDIR=/x leave only TMPDIR=/x. The cut is at the first "=", so values may contain more of them.
static std::vector<std::string> merged_env(const std::vector<std::string> &extra) {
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
static void wait_until_sleeping(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1000; i++) {
        std::ifstream f(stat);
        std::string line;
        std::getline(f, line);
        // The name in parentheses may itself contain ")", so the last one is searched for; the
        // state letter stands two characters behind it, as in "42 (a) b) S". If no sleep is seen
        // in 1000 tries the caller simply goes on.
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Makes the pseudo-terminal FD pass bytes unchanged (no newline translation, no echo).
static void make_raw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// A pipe or terminal that cannot be made is reported as a test failure and leaves status at -1.
// PROGRAM goes to execve, which does not search PATH.
RunResult run_program(const std::string &program, const RunOptions &opt) {
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    if (opt.err_on_terminal ? openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0
                            : pipe(err) != 0) {
        ADD_FAILURE() << (opt.err_on_terminal ? "openpty: " : "pipe: ") << std::strerror(errno);
        return r;
    }
    // Set before the fork, so that even the first line arrives as written; otherwise a "\n" would
    // be read back as "\r\n".
    if (opt.err_on_terminal)
        make_raw(err[1]);
    // These strings own the bytes that envp points into, so env must stay unchanged until the
    // fork; argv likewise points into program and opt.args.
    std::vector<std::string> env = merged_env(opt.env);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : opt.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        setsid();   // no controlling terminal: /dev/tty cannot be opened
        signal(SIGPIPE, SIG_DFL);   // as a shell starts a command, whatever this process does
        // Limits are inherited through execve, so setting this in the child binds the program and
        // not the test process.
        if (opt.file_size_limit >= 0) {
            rlimit rl = {static_cast<rlim_t>(opt.file_size_limit),
                         static_cast<rlim_t>(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The copies on 0, 1 and 2 remain. If the child kept in[1], it would hold its own input
        // open and never see the end of it.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Without closing the write ends here, reading out[0] and err[0] would never report the end,
    // because this process would still hold them open.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that stops reading then makes write fail, which ends the feeding, instead of killing
    // the test process. Ignored signals survive execve, which is why the child resets this one.
    signal(SIGPIPE, SIG_IGN);

    std::string feed = opt.in;
    size_t fed = 0;
    size_t turn = 0, heard = 0;   // the next turn, and how much of stderr the last one used
    int infd = in[1];
    // A blocking write of a long input could wait for a child that is itself waiting for its
    // output to be read.
    fcntl(infd, F_SETFL, O_NONBLOCK);
    // Standard input is closed once everything is fed, unless it is held open or an answer to
    // the prompt is still to come.
    auto close_when_fed = [&] {
        if (infd >= 0 && fed == feed.size() && turn == opt.turns.size() && !opt.hold_in) {
            close(infd);
            infd = -1;
        }
    };
    // With no input, no turns and no hold_in, the loop is never offered a write, so the end of
    // input has to be signalled here.
    close_when_fed();
    time_t deadline = time(nullptr) + opt.timeout_s;
    bool out_open = true, err_open = true;
    char buf[65536];
    // The loop ends when both outputs are closed, not when the process exits; a descendant that
    // keeps one open keeps it running.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0, oi = -1, ei = -1, ii = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; ei = n++; }
        // Polled only while bytes are waiting: an idle pipe is always writable and would make poll
        // return at once, over and over.
        if (infd >= 0 && fed < feed.size()) { fds[n] = {infd, POLLOUT, 0}; ii = n++; }
        // The limit covers the whole run, not each wait: with 120 seconds allowed and 30 gone,
        // poll waits at most 90000 ms.
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0 || poll(fds, n, left * 1000) == 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (oi >= 0 && fds[oi].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, k); else out_open = false;
            // Checked after the append, so r.out can exceed the limit by most of a buffer. The -1
            // keeps the descriptor from being closed again after the loop.
            if (out_open && r.out.size() >= opt.out_limit) {
                close(out[0]);
                out_open = false;
                out[0] = -1;
            }
        }
        if (ei >= 0 && fds[ei].revents) {
            // A pseudo-terminal whose other side closed reads as an error (EIO).
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, k); else err_open = false;
        }
        // One read may bring several prompts, hence a loop. A prompt split over two reads is still
        // found, since the search covers all text from heard on. A match at 10 of length 5 sets
        // heard to 15, so the next turn cannot match it again.
        while (turn < opt.turns.size()) {
            size_t at = r.err.find(opt.turns[turn].wait_for, heard);
            if (at == std::string::npos)
                break;
            heard = at + opt.turns[turn].wait_for.size();
            wait_until_sleeping(pid);
            feed += opt.turns[turn++].reply(pid);
            // Matters when the last reply is empty: nothing is left to write, so no later write
            // would close the input.
            close_when_fed();
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t k = write(infd, feed.data() + fed, feed.size() - fed);
            if (k > 0) fed += k;
            if (k < 0) { close(infd); infd = -1; }
            close_when_fed();
        }
    }
    // Still open after a timeout or with hold_in. Closing it before waitpid lets a program that is
    // still reading see the end of its input.
    if (infd >= 0)
        close(infd);
    if (out[0] >= 0)
        close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A run killed at the time limit gives 128 + 9 = 137, unless it had already ended by itself.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Scratch::Scratch() : root(make_scratch_dir("kolv-cli")) {
    // Inside the class this is the member function, which takes a path relative to root, not the
    // system call.
    mkdir("tmp");
}

Scratch::~Scratch() {
    remove_scratch_tree(root);
}

std::string Scratch::path(const std::string &rel) const {
    return rel.empty() ? root : root + "/" + rel;
}

void Scratch::mkdir(const std::string &rel) const {
    make_dirs(path(rel), root.size() + 1);
}

void Scratch::write(const std::string &rel, const std::string &content) const {
    write_file(path(rel), content, root.size());
}

std::string Scratch::read(const std::string &rel) const {
    return read_file(path(rel));
}

bool Scratch::exists(const std::string &rel) const {
    return path_exists(path(rel));
}

void Scratch::remove(const std::string &rel) const {
    // With -f a path that does not exist is no error, so removing something absent passes.
    std::string cmd = "rm -rf '" + path(rel) + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << rel;
}

void Scratch::copy_tree(const std::string &from, const std::string &to) const {
    // When the target is already a directory, cp puts the copy inside it rather than in its place.
    std::string cmd = "cp -a '" + path(from) + "' '" + path(to) + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot copy " << from << " to " << to;
}

RunResult Scratch::kolv(const std::vector<std::string> &a, const std::string &in,
                        const std::vector<std::string> &env) const {
    RunOptions opt;
    opt.args = a;
    opt.in = in;
    opt.env = env;
    return kolv(opt);
}

RunResult Scratch::kolv(RunOptions opt) const {
    // Put first so that a TMPDIR in the caller's own entries comes later and wins in merged_env.
    opt.env.insert(opt.env.begin(), "TMPDIR=" + path("tmp"));
    if (opt.cwd.empty())
        opt.cwd = root;
    RunResult r = run_program(KOLV_BINARY, opt);
    EXPECT_FALSE(r.timed_out) << "kolv timed out";
    return r;
}

bool can_act_as_other_user() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

int as_other_user(const std::string &cmd) {
    RunOptions opt;
    opt.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", cmd};
    RunResult r = run_program("/usr/bin/setpriv", opt);
    // Anything printed to standard error fails the test, while a nonzero status is left for the
    // caller to judge.
    EXPECT_EQ(r.err, "") << cmd;
    return r.status;
}

void give_to_other_user(const std::string &path, bool recursive) {
    std::string cmd = std::string("chown ") + (recursive ? "-R " : "") + "65534:65534 '" +
                      path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A directory that cannot be opened adds no lines, so a missing one lists like an empty one. Lines
// come in readdir order; the caller sorts them.
static void list_into(const std::string &dir, const std::string &rel,
                      std::vector<std::string> &lines) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        std::string p = dir + "/" + e->d_name;
        std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link to a directory is never descended into. Its
        // target is not recorded either, so a retargeted link lists the same.
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            lines.push_back(r + " dir");
            list_into(p, r, lines);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream f(p, std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            lines.push_back(r + " file " + std::to_string(st.st_size) + " " + md5_hex(s.str()));
        } else if (S_ISLNK(st.st_mode)) {
            lines.push_back(r + " link");
        } else {
            lines.push_back(r + " other");
        }
    }
    closedir(d);
}

std::string Scratch::listing(const std::string &rel) const {
    std::vector<std::string> lines;
    list_into(path(rel), "", lines);
    if (rel.empty())
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string &l) {
                                       // The slash keeps the match to what lies below tmp: "tmp/x
                                       // file ..." is dropped, "tmpfile file ..." stays.
                                       return l == "tmp dir" || l.rfind("tmp/", 0) == 0;
                                   }),
                    lines.end());
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (auto &l : lines)
        s += l + "\n";
    return s;
}

bool Scratch::no_temporary_left() const {
    return dir_entries(path("tmp")).empty();
}

void make_foreign(const Scratch &s, const std::string &file) {
    // Copied into a string because setenv may invalidate what getenv returned. Unset and empty are
    // treated alike, and both end as unset.
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", s.path("tmp").c_str(), 1);
    kolv_db_context *c = db_context_open(s.path(file).c_str(), 0);
    ASSERT_NE(c, nullptr);
    // The old string is released with free, so its replacement is allocated by strdup to match.
    free(c->origin);
    c->origin = strdup("some-other-host.invalid");
    EXPECT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
    if (saved.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", saved.c_str(), 1);
}

void append_items(const Scratch &s, const std::string &file, const std::vector<std::string> &names) {
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", s.path("tmp").c_str(), 1);
    // This one file supplies the content for every name and stays in the scratch root, so a later
    // listing of the root shows it.
    s.write("evil", "evil\n");
    kolv_db_context *c = db_context_open(s.path(file).c_str(), 0);
    ASSERT_NE(c, nullptr);
    for (const auto &n : names)
        ASSERT_EQ(package_add_file(c->package, n.c_str(), s.path("evil").c_str()), 0);
    ASSERT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
    if (saved.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", saved.c_str(), 1);
}
