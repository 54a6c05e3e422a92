// first_sync_test.cc — a merge from another repository's tree into a repository that lacks
// its files, made by many threads at once: the steps are said in the order of the names, as
// one thread would say them, and a remote file that does not hold what its snapshot recorded
// (edited, or swapped while it is read) is never planted, by copy or by link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"
#include "testfs.h"

namespace {

using fx::inode;

// What became of a remote file after a's last update.
enum fate { KEPT, EDITED, REMOVED, HELD_BY_B };

struct remote_file {
    std::string name, content;
    fate what;
};

// a holds eight directories of 40 files; after its update a few are edited or removed. b holds
// only "held", whose content a holds as d3/dup. The files come in the order of their names.
std::vector<remote_file> build(const Scratch &s) {
    std::vector<remote_file> files;
    for (int d = 0; d < 8; d++)
        for (int i = 0; i < 40; i++) {
            std::string n = "d" + std::to_string(d) + "/f" + std::to_string(i);
            files.push_back({n, "file " + n + "\n", KEPT});
        }
    files.push_back({"d3/dup", "held by b\n", HELD_BY_B});
    for (const auto &f : files)
        s.write("a/" + f.name, f.content);
    fx::update(s, "a");
    s.write("b/held", "held by b\n");
    fx::update(s, "b");
    std::sort(files.begin(), files.end(),
              [](const remote_file &x, const remote_file &y) { return x.name < y.name; });
    for (auto &f : files) {
        if (f.name == "d1/f5" || f.name == "d1/f6" || f.name == "d6/f39") {
            f.what = EDITED;
            s.write("a/" + f.name, "edited\n");
        } else if (f.name == "d2/f7" || f.name == "d5/f0") {
            f.what = REMOVED;
            s.remove("a/" + f.name);
        }
    }
    return files;
}

// What one thread merging the files in order says: with VERBOSE every step, else only what is
// left out.
std::string said(const std::vector<remote_file> &files, bool verbose) {
    std::string out;
    for (const auto &f : files) {
        if (f.what == REMOVED) {
            out += verbose ? "COPY: File <" + f.name + "> is missing.\n" : "";
        } else if (f.what == HELD_BY_B) {
            out += verbose ? "COPY: Linking existing file <held> to <" + f.name + ">.\n" : "";
        } else {
            out += verbose ? "COPY: Copying file <" + f.name + "> from tree.\n" : "";
            if (f.what == EDITED)
                out += "COPY: Remote file <a/" + f.name + "> does not hold " + md5_hex(f.content) +
                       "; left out\n";
        }
    }
    return out;
}

}  // namespace

TEST(FirstSync, StepsAreSaidInTheOrderOfTheNames) {
    const struct {
        const char *label;
        std::vector<std::string> options;
    } cases[] = {
        {"copies", {}},
        {"copies, verbose", {"-v"}},
        {"links", {"--hard-links"}},
        {"links, verbose", {"-v", "--hard-links"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Scratch s;
        const std::vector<remote_file> files = build(s);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--merge", "a", "b"});
        bool links = std::find(args.begin(), args.end(), "--hard-links") != args.end();
        bool verbose = args[0] == "-v";

        auto r = s.kolv(args);
        EXPECT_EQ(r.status, 1);   // what is left out makes the run fail
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fx::without_item_notes(r.err), said(files, verbose));
        for (const auto &f : files) {
            SCOPED_TRACE(f.name);
            if (f.what == EDITED || f.what == REMOVED) {
                EXPECT_FALSE(s.exists("b/" + f.name));
                continue;
            }
            EXPECT_EQ(s.read("b/" + f.name), f.content);
            if (f.what == KEPT) {
                EXPECT_EQ(inode(s, "b/" + f.name) == inode(s, "a/" + f.name), links);
            }
        }
        EXPECT_EQ(s.read("b/held"), "held by b\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// More files than the process may open descriptors: the files handed to the workers hold a
// descriptor of their directory per job, not per file, and no more jobs hold one than the
// limit leaves, so every file is made, as with no limit.
TEST(FirstSync, ManyFilesWithinTheLimitOnOpenFiles) {
    Scratch s;
    std::vector<std::string> names;
    for (int d = 0; d < 40; d++)
        for (int i = 0; i < 25; i++)
            names.push_back("d" + std::to_string(d) + "/f" + std::to_string(i));
    for (const auto &n : names)
        s.write("a/" + n, "file " + n + "\n");
    fx::update(s, "a");
    for (bool links : {false, true}) {
        SCOPED_TRACE(links ? "links" : "copies");
        s.remove("b");
        s.mkdir("b");
        fx::update(s, "b");
        RunOptions opt;
        opt.args = {"--merge", "a", "b"};
        if (links)
            opt.args.insert(opt.args.begin(), "--hard-links");
        opt.open_files_limit = 256;
        auto r = s.kolv(opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fx::without_item_notes(r.err), "");
        for (const auto &n : names)
            ASSERT_EQ(s.read("b/" + n), "file " + n + "\n") << n;
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// While the merge runs, another process keeps swapping a/big between the file a's update saw
// and another of the same size (each rename puts a whole file in place, so the name always
// holds one of the two). Whichever a worker opens, b/big is either left out with a message or
// the recorded content, and never a link to the other file.
TEST(FirstSync, RemoteFileSwappedWhileTheWorkersReadIsNeverPlanted) {
    const std::string good(4 << 20, 'g'), evil(4 << 20, 'e');
    const std::string left_out =
        "COPY: Remote file <a/big> does not hold " + md5_hex(good) + "; left out\n";
    for (bool links : {false, true}) {
        SCOPED_TRACE(links ? "links" : "copies");
        Scratch s;
        for (int i = 0; i < 200; i++)
            s.write("a/small/f" + std::to_string(i), std::to_string(i) + "\n");
        s.write("a/big", good);
        fx::update(s, "a");
        s.write("spare/good", good);
        s.write("spare/evil", evil);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            const std::string tmp = s.path("a/.swap");
            for (unsigned k = 0; !done.load(); k++) {
                std::string from = s.path(k % 2 ? "spare/good" : "spare/evil");
                if (link(from.c_str(), tmp.c_str()) == 0)
                    ::rename(tmp.c_str(), s.path("a/big").c_str());
            }
        });
        int planted = 0, refused = 0;
        for (int run = 0; run < 8; run++) {
            s.remove("b");
            s.mkdir("b");
            fx::update(s, "b");
            std::vector<std::string> args = {"--merge", "a", "b"};
            if (links)
                args.insert(args.begin(), "--hard-links");
            auto r = s.kolv(args);
            EXPECT_EQ(r.out, "");
            if (s.exists("b/big")) {
                planted++;
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(s.read("b/big"), good);
                if (links) {
                    EXPECT_EQ(inode(s, "b/big"), inode(s, "spare/good"));
                }
            } else {
                refused++;
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, left_out);
            }
            EXPECT_EQ(s.read("b/small/f7"), "7\n");
            EXPECT_TRUE(s.no_temporary_left());
        }
        done.store(true);
        swapper.join();
        EXPECT_EQ(planted + refused, 8);
        std::printf("%d runs planted b/big, %d left it out\n", planted, refused);
        EXPECT_EQ(s.read("spare/good"), good);
        EXPECT_EQ(s.read("spare/evil"), evil);
    }
}
