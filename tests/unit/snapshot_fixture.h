// snapshot_fixture.h — helpers shared by the snapshot tests: records built by hand, tables
// written directly with DB->put as the scan would, crafted packages and captured output.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "dbstruct.h"
#include "dbutil.h"
#include "package.h"

namespace snapfix {

inline kolv_name name_of(const std::string &s) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    std::strncpy(n.path, s.c_str(), sizeof n.path - 1);
    return n;
}

// A digest whose sixteen bytes are SEED, SEED+1, ...
inline kolv_md md_of(unsigned char seed) {
    kolv_md md;
    for (int i = 0; i < 16; ++i)
        md.digest[i] = static_cast<unsigned char>(seed + i);
    return md;
}

inline int put(DB *db, const void *k, size_t kl, const void *d, size_t dl, uint32_t flags = 0) {
    DBT key{}, data{};
    key.data = const_cast<void *>(k);
    key.size = static_cast<uint32_t>(kl);
    data.data = const_cast<void *>(d);
    data.size = static_cast<uint32_t>(dl);
    return db->put(db, nullptr, &key, &data, flags);
}

// Records NAME with content MD seen from FIRST to LAST in the five pair tables, entering the
// name in the index when it is new. Returns the name's number.
inline kolv_nrecno record_pair(kolv_db_context *c, const std::string &name, const kolv_md &md,
                               uint32_t first, uint32_t last) {
    kolv_name n = name_of(name);
    kolv_nrecno nr{0};
    EXPECT_EQ(get_nrecno_by_name(c, &n, &nr, 1), 1);
    kolv_id id{md, nr};
    kolv_meta meta{first, last};
    EXPECT_EQ(put(c->db_id_meta, &id, sizeof id, &meta, sizeof meta), 0);
    int r = put(c->db_md_nrecno, &md, sizeof md, &nr, sizeof nr, DB_NODUPDATA);
    EXPECT_TRUE(r == 0 || r == DB_KEYEXIST);
    r = put(c->db_nrecno_md, &nr, sizeof nr, &md, sizeof md, DB_NODUPDATA);
    EXPECT_TRUE(r == 0 || r == DB_KEYEXIST);
    EXPECT_EQ(put(c->db_md_lastnrecno, &md, sizeof md, &nr, sizeof nr), 0);
    EXPECT_EQ(put(c->db_nrecno_lastmd, &nr, sizeof nr, &md, sizeof md), 0);
    return nr;
}

inline void put_version(kolv_db_context *c, uint32_t v, uint32_t t) {
    kolv_version kv{v};
    kolv_timestamp kt{t};
    EXPECT_EQ(put(c->db_version_timestamp, &kv, sizeof kv, &kt, sizeof kt), 0);
}

inline int count_records(DB *db) {
    DBC *cursor = nullptr;
    DBT k{}, d{};
    int n = 0;
    EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
    while (cursor->get(cursor, &k, &d, DB_NEXT) == 0)
        ++n;
    cursor->close(cursor);
    return n;
}

inline std::string local_host() {
    char host[256];
    EXPECT_EQ(gethostname(host, sizeof host), 0);
    host[255] = '\0';
    return host;
}

// Makes a table file at PATH with the given access method, flags and fixed record length,
// holding one record so that the file is a complete database.
inline void make_table_file(const std::string &path, DBTYPE type, uint32_t flags,
                            uint32_t re_len = 0) {
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    if (flags) {
        ASSERT_EQ(db->set_flags(db, flags), 0);
    }
    if (re_len) {
        ASSERT_EQ(db->set_re_len(db, re_len), 0);
    }
    ASSERT_EQ(db->open(db, nullptr, path.c_str(), nullptr, type, DB_CREATE, 0664), 0);
    db_recno_t recno = 1;
    uint32_t key = 1;
    DBT k{}, d{};
    if (type == DB_RECNO || type == DB_QUEUE) {
        k.data = &recno;
        k.size = sizeof recno;
    } else {
        k.data = &key;
        k.size = sizeof key;
    }
    d.data = const_cast<char *>("x");
    d.size = 1;
    EXPECT_EQ(db->put(db, nullptr, &k, &d, 0), 0);
    db->close(db, 0);
}

// One item of a crafted package: its name and either its content or, with FILE set, a file
// whose bytes become the content.
struct crafted_item {
    std::string name;
    std::string content;
    std::string file;
};

// Writes a package holding ITEMS, in this order, to TARGET.
inline void write_package(const std::string &target, const std::vector<crafted_item> &items) {
    package *p = package_open(nullptr, 0);
    ASSERT_NE(p, nullptr);
    for (const crafted_item &i : items) {
        if (!i.file.empty()) {
            ASSERT_EQ(package_add_file(p, i.name.c_str(), i.file.c_str()), 0);
            continue;
        }
        const char *fn = nullptr;
        ASSERT_EQ(package_get_item(p, i.name.c_str(), 1, &fn), 1);
        FILE *f = std::fopen(fn, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(i.content.data(), 1, i.content.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(package_save(p, target.c_str()), 0);
    package_remove(p);
}

// Names and file contents of every item of the package file FN, in package order.
inline std::vector<std::pair<std::string, std::string>> read_package(const std::string &fn) {
    std::vector<std::pair<std::string, std::string>> items;
    package *p = package_open(fn.c_str(), 0);
    EXPECT_NE(p, nullptr);
    if (!p)
        return items;
    auto cb = [](package *, const char *name, const char *path, void *u) {
        auto *out = static_cast<std::vector<std::pair<std::string, std::string>> *>(u);
        std::string content;
        if (FILE *f = std::fopen(path, "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                content.append(buf, n);
            std::fclose(f);
        }
        out->emplace_back(name, content);
        return 0;
    };
    EXPECT_EQ(package_foreach(p, cb, &items), 0);
    package_remove(p);
    return items;
}

// Standard output and standard error of FN(), captured at the descriptor level.
struct captured {
    std::string out, err;
};

inline captured capture(const std::function<void()> &fn) {
    std::fflush(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::fflush(nullptr);
    captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// Replaces the random part of package directory names so that messages compare exactly.
inline std::string mask_package_dirs(const std::string &s) {
    return std::regex_replace(s, std::regex("pkg[A-Za-z0-9]{6}"), "pkgXXXXXX");
}

// Runs FN in a child process that has no controlling terminal and reads INPUT on standard
// input. Returns FN's result (which must lie in -1..253) and what it wrote on standard error.
inline std::pair<int, std::string> run_detached(const std::function<int()> &fn,
                                                const std::string &input,
                                                const std::string &err_file) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        close(e);
        int r = fn();
        std::fflush(nullptr);
        _exit(r + 1);
    }
    close(in[0]);
    if (!input.empty()) {
        // The child may finish without reading (no question asked): that is no failure here.
        signal(SIGPIPE, SIG_IGN);
        if (write(in[1], input.data(), input.size()) < 0) {
            EXPECT_EQ(errno, EPIPE);
        }
    }
    close(in[1]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    std::string err;
    if (FILE *f = std::fopen(err_file.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            err.append(buf, n);
        std::fclose(f);
    }
    return {WEXITSTATUS(status) - 1, err};
}

}  // namespace snapfix
