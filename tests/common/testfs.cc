// testfs.cc — files, trees, digests of strings and the environment for the tests.
#include "testfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "md5.h"
#include "md5util.h"

// Supplies the file, digest and environment helpers that the scratch areas and snapshot fixtures
// are built on. Failures in making or removing a scratch tree, or in writing a file, are reported
// as test failures, while reading helpers return an empty result instead. Tree walks go through
// dir_entries, so their order is the same on every run. String digests pass from digest_of through
// md_hex to md5_hex.
std::string make_scratch_dir(const std::string &prefix) {
    const char *base = std::getenv("KOLV_TEST_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy
    // of the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return buf.data();
}

void remove_scratch_tree(const std::string &path) {
    // A directory without write permission would keep rm from deleting its entries, so permissions
    // are opened first. Because of the semicolon, only rm's status decides the result.
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << path;
}

// Each prefix ending before a slash is created, then the full path: /a/b gives /a and /a/b. FROM
// must be at least 1 for absolute paths, or the first prefix would be empty. Results are ignored
// because existing directories are normal here.
void make_dirs(const std::string &path, size_t from) {
    for (size_t i = from; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0777);
}

void write_file(const std::string &path, const std::string &content, size_t from) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > from)
        make_dirs(path.substr(0, slash), from);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// need path_exists.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool path_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The count includes the descriptor that dir_entries opens for the listing itself, so compare two
// calls rather than relying on the absolute number.
int open_descriptors() {
    return static_cast<int>(dir_entries("/proc/self/fd").size());
}

namespace {

void walk_below(const std::string &dir, const std::string &rel, const TreeVisitor &visit) {
    // The names are read completely and the directory closed before descending, so depth costs no
    // descriptors. Since lstat does not follow links, a link to a directory is visited but not
    // entered.
    for (const auto &name : dir_entries(rel.empty() ? dir : dir + "/" + rel)) {
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((dir + "/" + r).c_str(), &st) != 0)
            continue;
        if (visit(r, st) && S_ISDIR(st.st_mode))
            walk_below(dir, r, visit);
    }
}

}  // namespace

void walk_tree(const std::string &dir, const TreeVisitor &visit) {
    walk_below(dir, "", visit);
}

kolv_md digest_of(const std::string &content) {
    md5_state_t st;
    kolv_md md;
    md5_init(&st);
    // The length is passed as an int, so CONTENT must stay below 2 GiB.
    md5_append(&st, reinterpret_cast<const md5_byte_t *>(content.data()),
               static_cast<int>(content.size()));
    md5_finish(&st, md.digest);
    return md;
}

std::string md_hex(const kolv_md &md) {
    // Sixteen bytes give 32 digits, plus one for the terminating zero.
    char hex[33] = {0};
    fhex(md.digest, sizeof md.digest, hex);
    return hex;
}

std::string md5_hex(const std::string &content) {
    return md_hex(digest_of(content));
}

std::string host_name() {
    char h[256] = {0};
    // The last byte is held back and stays zero, so the name is terminated even if it was cut.
    EXPECT_EQ(gethostname(h, sizeof h - 1), 0);
    return h;
}

std::string source_path(const std::string &rel) {
    return std::string(KOLV_SOURCE_DIR) + "/" + rel;
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps a variable that was set but empty apart from one that was absent.
    if (const char *v = std::getenv(name)) {
        had_ = true;
        saved_ = v;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), saved_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}
