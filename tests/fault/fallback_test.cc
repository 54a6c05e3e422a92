// fallback_test.cc — where no unnamed file can be made (the injection library hides
// /proc/self/fd, as on a system without /proc), a save goes through the file "FN.HOST.PID",
// which it creates itself: never through a link planted under that name.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "faults.h"
#include "snapshot_fixture.h"

namespace {

// Every check for /proc/self/fd fails, as where /proc is missing.
const ft::Fault no_proc{"fail", 1, "stat", "ENOENT", true, "/proc/self/fd"};

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The update's origin question holds the run while something is planted under the fallback
// name of that very process.
TEST(Fallback, SaveCreatesItsTemporaryFileExclusively) {
    const struct {
        const char *what;
        bool link;              // planted: a link to a file outside, else a stale regular file
        int status;
        std::string err_tail;   // after the question
    } cases[] = {
        {"link to a file outside", true, 1, "open(\"r/.kolv/current.kolv\"): File exists\n"},
        {"leftover of an earlier process of this number", false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("p/r/x", "x\n");
        ft::plain(s, "p", {"--update", "r"});
        snapfix::make_foreign(s, "p/r/.kolv/current.kolv");
        s.write("outside", "precious\n");
        const std::string before = s.read("p/r/.kolv/current.kolv");
        std::string planted;

        RunOptions opt;
        opt.args = {"--update", "r"};
        opt.turns = {{"Continue? [N|y] ", [&](pid_t pid) {
            planted = s.path("p/r/.kolv/current.kolv." + host_name() + "." + std::to_string(pid));
            if (c.link)
                EXPECT_EQ(symlink(s.path("outside").c_str(), planted.c_str()), 0);
            else
                s.write(planted.substr(s.root.size() + 1), "half a package");
            return std::string("y\n");
        }}};
        ft::Run r = ft::run(s, "p", opt, no_proc);
        EXPECT_EQ(r.result.status, c.status);
        EXPECT_EQ(r.result.err,
                  "\rWARNING: Snapshot is not from local host! Continue? [N|y] \r" + c.err_tail);
        EXPECT_EQ(r.report.fault.substr(0, 2), "1 ");   // the fallback was taken
        EXPECT_EQ(s.read("outside"), "precious\n");
        EXPECT_TRUE(is_regular(s.path("p/r/.kolv/current.kolv")));
        if (c.link) {
            EXPECT_EQ(s.read("p/r/.kolv/current.kolv"), before);
            EXPECT_TRUE(is_link(planted));
        } else {
            EXPECT_NE(s.read("p/r/.kolv/current.kolv"), before);
            EXPECT_FALSE(s.exists(planted.substr(s.root.size() + 1)));
            EXPECT_NE(ft::plain(s, "p", {"--info", "r"}).out.find("Version: 2\n"),
                      std::string::npos);
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}
