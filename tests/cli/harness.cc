// harness.cc — process runner and scratch trees for the end-to-end tests.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "md5.h"
#include "md5util.h"
#include "testfs.h"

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

RunResult run_program(const std::string &program, const RunOptions &opt) {
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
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
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);

    size_t fed = 0, turn = 0, heard = 0;
    int infd = in[1];
    if (!opt.turns.empty()) {
        // Written turn by turn, below; nothing before the first.
    } else if (opt.in.empty()) {
        close(infd);
        infd = -1;
    } else {
        fcntl(infd, F_SETFL, O_NONBLOCK);
    }
    time_t deadline = time(nullptr) + opt.timeout_s;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0, oi = -1, ei = -1, ii = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; ei = n++; }
        if (infd >= 0 && opt.turns.empty()) { fds[n] = {infd, POLLOUT, 0}; ii = n++; }
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0 || poll(fds, n, left * 1000) == 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (oi >= 0 && fds[oi].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, k); else out_open = false;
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
            if (opt.turns[turn].act)
                opt.turns[turn].act();
            const std::string &say = opt.turns[turn].say;
            if (!say.empty() && write(infd, say.data(), say.size()) != ssize_t(say.size()))
                ADD_FAILURE() << "cannot answer the program";
            if (++turn == opt.turns.size()) {
                close(infd);
                infd = -1;
            }
        }
        if (ii >= 0 && fds[ii].revents && opt.turns.empty()) {
            ssize_t k = write(infd, opt.in.data() + fed, opt.in.size() - fed);
            if (k > 0) fed += k;
            if (k < 0 || fed == opt.in.size()) { close(infd); infd = -1; }
        }
    }
    if (infd >= 0)
        close(infd);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Scratch::Scratch() : root(make_scratch_dir("kolv-cli")) {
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
    std::string cmd = "rm -rf '" + path(rel) + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << rel;
}

void Scratch::copy_tree(const std::string &from, const std::string &to) const {
    std::string cmd = "cp -a '" + path(from) + "' '" + path(to) + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot copy " << from << " to " << to;
}

RunResult Scratch::kolv(const std::vector<std::string> &a, const std::string &in,
                        const std::vector<std::string> &env) const {
    RunOptions opt;
    opt.args = a;
    opt.in = in;
    opt.env = {"TMPDIR=" + path("tmp")};
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    opt.cwd = root;
    RunResult r = run_program(KOLV_BINARY, opt);
    EXPECT_FALSE(r.timed_out) << "kolv timed out";
    return r;
}

RunResult Scratch::kolv_dialogue(const std::vector<std::string> &a,
                                const std::vector<Turn> &turns) const {
    RunOptions opt;
    opt.args = a;
    opt.turns = turns;
    opt.env = {"TMPDIR=" + path("tmp")};
    opt.cwd = root;
    opt.timeout_s = 60;
    RunResult r = run_program(KOLV_BINARY, opt);
    EXPECT_FALSE(r.timed_out) << "kolv timed out: " << r.err;
    return r;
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
