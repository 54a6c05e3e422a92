// scratch.cc — per-test scratch directories for the unit tests.
#include "scratch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kolv.h"

void reset_args() {
    std::memset(&args, 0, sizeof args);
    args.cleanup_level_arg = 1;
    args.remember_arg = 180;
    interrupted = 0;
}

ScratchDir::ScratchDir() {
    const char *base = std::getenv("KOLV_TEST_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/kolv-unit-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    root = buf.data();
    mkdir("tmp");
    if (const char *t = std::getenv("TMPDIR")) {
        had_tmpdir_ = true;
        saved_tmpdir_ = t;
    }
    setenv("TMPDIR", path("tmp").c_str(), 1);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        saved_cwd_ = cwd;
    reset_args();
}

ScratchDir::~ScratchDir() {
    if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0)
        ADD_FAILURE() << "cannot return to " << saved_cwd_;
    std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << root;
    if (had_tmpdir_)
        setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else
        unsetenv("TMPDIR");
    reset_args();
}

std::string ScratchDir::path(const std::string &rel) const {
    return rel.empty() ? root : root + "/" + rel;
}

void ScratchDir::mkdir(const std::string &rel) const {
    std::string p = path(rel);
    for (size_t i = root.size() + 1; i <= p.size(); ++i)
        if (i == p.size() || p[i] == '/')
            ::mkdir(p.substr(0, i).c_str(), 0777);
}

void ScratchDir::write(const std::string &rel, const std::string &content) const {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos)
        mkdir(rel.substr(0, slash));
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        ADD_FAILURE() << "cannot write " << path(rel);
}

std::string ScratchDir::read(const std::string &rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool ScratchDir::exists(const std::string &rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

std::vector<std::string> ScratchDir::entries(const std::string &rel) const {
    std::vector<std::string> names;
    if (DIR *d = opendir(path(rel).c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool ScratchDir::no_temporary_left() const {
    return entries("tmp").empty();
}
