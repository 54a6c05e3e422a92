// testfs.cc — file helpers shared by the test scratch areas.
#include "testfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

std::string make_scratch_dir(const std::string &prefix) {
    const char *base = std::getenv("KOLV_TEST_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return buf.data();
}

void remove_scratch_tree(const std::string &path) {
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << path;
}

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
