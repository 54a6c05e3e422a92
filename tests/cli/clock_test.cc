// clock_test.cc — diff and merge against a snapshot whose time lies in the future: recorded by
// a clock that was ahead, its changes read as newer than they are (a file deleted on the other
// side afterwards reads as one to copy back), so both commands warn and a merge stops.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "context.h"
#include "merge_fixtures.h"
#include "scratch.h"

namespace {

const std::string a_snapshot = "a/.kolv/current.kolv";
const std::string b_snapshot = "b/.kolv/current.kolv";
const std::string refusal =
    "ERROR: Not merging while a snapshot's time lies in the future; check the clocks, or pass "
    "--allow-clock-skew\n";

std::string local_time(time_t t) {
    struct tm tm;
    char buf[64];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The time of the latest update recorded in the snapshot FILE.
time_t stamp_of(const Scratch &s, const std::string &file) {
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(s.path(file).c_str(), 0);
    EXPECT_NE(c, nullptr);
    time_t t = c ? c->timestamp : 0;
    db_context_free(c);
    return t;
}

// The warning about the snapshot FILE (named NAME), with the time here written "NOW".
std::string warning(const Scratch &s, const std::string &file, const std::string &name) {
    return "WARNING: " + name + " was last updated at " + local_time(stamp_of(s, file)) +
           ", later than the time here (NOW): one of the two clocks is wrong\n";
}

// ERR with every time here that lies within [BEFORE, AFTER] written "NOW"; any other stays,
// so that the comparison shows it.
std::string with_now(std::string err, time_t before, time_t after) {
    for (time_t t = before; t <= after; t++) {
        const std::string here = "later than the time here (" + local_time(t) + ")";
        for (size_t p; (p = err.find(here)) != std::string::npos;)
            err.replace(p, here.size(), "later than the time here (NOW)");
    }
    return err;
}

RunResult timed_kolv(const Scratch &s, const std::vector<std::string> &args,
                     std::string *err) {
    time_t before = time(nullptr);
    RunResult r = s.kolv(args);
    *err = with_now(r.err, before, time(nullptr));
    return r;
}

// The scenario of a wrong clock: a and b are twins holding x and keep; b records again with
// its clock B_AHEAD seconds ahead, then a deletes x and records that (A_AHEAD seconds ahead).
void deleted_after_a_skewed_update(const Scratch &s, int32_t b_ahead, int32_t a_ahead = 0) {
    fx::twins(s, {{"x", "x\n"}, {"keep", "keep\n"}});
    fx::update(s, "b");
    snapfix::shift_times(s, b_snapshot, b_ahead);
    s.remove("a/x");
    fx::update(s, "a");
    if (a_ahead)
        snapfix::shift_times(s, a_snapshot, a_ahead);
}

}  // namespace

TEST(Clock, DiffWarnsOfASnapshotAheadOfTheClockAndGoesOn) {
    const std::string copy_back = "COPY <" + md5_hex("x\n") + "|x> TO A\n";
    const struct {
        const char *what;
        int32_t b_ahead, a_ahead;
        bool b_as_file;      // b's snapshot copied to B.kolv, away from its repository
        bool b_foreign;      // b's snapshot last updated on another host
        bool warn_a, warn_b;
        std::string out;
    } cases[] = {
        {"two hours", 7200, 0, false, false, false, true, copy_back},
        {"two hours, as a file", 7200, 0, true, false, false, true, copy_back},
        {"minutes, as a file", 200, 0, true, false, false, false, copy_back},
        {"minutes, own repository", 200, 0, false, false, false, true, copy_back},
        {"minutes, repository from elsewhere", 200, 0, false, true, false, false, copy_back},
        {"both sides", 7200, 7300, false, false, true, true,
         "DELETE <" + md5_hex("x\n") + "|x> FROM B\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        deleted_after_a_skewed_update(s, c.b_ahead, c.a_ahead);
        if (c.b_foreign)
            snapfix::make_foreign(s, b_snapshot);
        std::string b = "b", b_name = b_snapshot, b_file = b_snapshot;
        if (c.b_as_file) {
            s.write("B.kolv", s.read(b_snapshot));
            b = b_name = b_file = "B.kolv";
        }
        std::string want;
        if (c.warn_a)
            want += warning(s, a_snapshot, a_snapshot);
        if (c.warn_b)
            want += warning(s, b_file, b_name);

        std::string err;
        auto r = timed_kolv(s, {"--diff", "a", b}, &err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(err, want);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Clock, SnapshotWithoutAVersionHasNoTimeToCheck) {
    Scratch s;
    s.write("a/keep", "keep\n");
    fx::update(s, "a");
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(nullptr, 1);
    ASSERT_NE(c, nullptr);
    c->timestamp = static_cast<uint32_t>(time(nullptr)) + 7200;
    ASSERT_EQ(db_context_save(c, s.path("E.kolv").c_str()), 0);
    db_context_free(c);

    auto r = s.kolv({"--diff", "a", "E.kolv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "COPY <" + md5_hex("keep\n") + "|keep> TO B\n");
    EXPECT_EQ(r.err, "");
}

TEST(Clock, MergeStopsBeforeAnythingChangesUnlessAllowed) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool a_foreign;     // a's snapshot, the target's, from another host: no question yet
        int status;
        const char *restored;   // a/x afterwards; null: absent
    } cases[] = {
        {"source ahead", {"--merge", "b", "a"}, false, 1, nullptr},
        {"target ahead", {"--merge", "a", "b"}, false, 1, nullptr},
        {"before the origin question", {"--merge", "b", "a"}, true, 1, nullptr},
        {"allowed", {"--allow-clock-skew", "--merge", "b", "a"}, false, 0, "x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        deleted_after_a_skewed_update(s, 7200);
        if (c.a_foreign)
            snapfix::make_foreign(s, a_snapshot);
        const std::string before = s.listing();
        const std::string want =
            warning(s, b_snapshot, b_snapshot) + (c.status ? refusal : std::string());

        std::string err;
        auto r = timed_kolv(s, c.args, &err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(err, want);
        if (c.restored)
            EXPECT_EQ(s.read("a/x"), c.restored);   // the copy back the user agreed to
        else
            EXPECT_EQ(s.listing(), before);
        EXPECT_EQ(s.read("a/keep"), "keep\n");
        EXPECT_EQ(s.read("b/x"), "x\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}
