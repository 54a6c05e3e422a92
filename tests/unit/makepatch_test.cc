// makepatch_test.cc — the choice of carried contents on hand-built snapshots.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "anchor.h"
#include "cmdline.h"
#include "context.h"
#include "makepatch.h"
#include "md5util.h"
#include "package.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

std::string hex(const kolv_md &md) {
    char t[33] = {0};
    fhex(md.digest, sizeof md.digest, t);
    return t;
}

// The items added to C's package after the snapshot's own eleven: name, path, remove flag.
struct added {
    std::string name, path;
    int remove;
    bool operator==(const added &o) const {
        return name == o.name && path == o.path && remove == o.remove;
    }
};

std::vector<added> added_items(kolv_db_context *c) {
    std::vector<added> v;
    int i = 0;
    for (package_item *it = c->package->items; it; it = it->next)
        if (i++ >= 11)
            v.push_back({it->name, it->shown, it->remove});
    return v;
}

// The repository directory PATH opened as a tree (made first).
struct repo_tree {
    kolv_tree t{};
    explicit repo_tree(const ScratchDir &s, const std::string &rel) {
        s.mkdir(rel);
        EXPECT_EQ(tree_open(&t, s.path(rel).c_str()), 0);
    }
    ~repo_tree() { tree_close(&t); }
};

}  // namespace

// Local (c1) and other side (c2), with version times that order every event:
//   x    both had D; the other side moved on to E: a copy from the other side, yet x is
//        current locally, so D is carried (the other side no longer holds it);
//   old  the other side deleted it after the local side last saw it: a deletion, nothing;
//   n    new on the other side only: a copy from it of a name not current here, nothing;
//   w    new here with a content the other side holds under another name: nothing.
TEST(Makepatch, CarriesOnlyLocalContentOfCopiesAndConflicts) {
    ScratchDir s;
    kolv_db_context *c1 = db_context_open(nullptr, 1);
    kolv_db_context *c2 = db_context_open(nullptr, 1);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    kolv_md d = snapfix::md_of(10), e = snapfix::md_of(20), f = snapfix::md_of(30),
            g = snapfix::md_of(40);
    snapfix::record_pair(c1, "x", d, 1, 1);
    snapfix::record_pair(c1, "old", f, 1, 1);
    snapfix::record_pair(c1, "w", g, 1, 1);
    snapfix::put_version(c1, 1, 500);
    c1->version = 1;
    snapfix::record_pair(c2, "x", d, 1, 1);
    snapfix::record_pair(c2, "x", e, 2, 2);
    snapfix::record_pair(c2, "old", f, 1, 1);
    snapfix::record_pair(c2, "n", g, 2, 2);
    snapfix::put_version(c2, 1, 1000);
    snapfix::put_version(c2, 2, 2000);
    c2->version = 2;
    std::string root = s.path("repo");
    repo_tree t(s, "repo");

    auto out = snapfix::capture([&] { EXPECT_EQ(makepatch(c1, c2, &t.t), 0); });
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(added_items(c1), (std::vector<added>{{hex(d), root + "/x", 0}}));
    db_context_free(c1);
    db_context_free(c2);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Makepatch, IncludeAllCarriesContentHeldUnderAnotherNameOnce) {
    ScratchDir s;
    args.include_all_flag = 1;
    kolv_db_context *c1 = db_context_open(nullptr, 1);
    kolv_db_context *c2 = db_context_open(nullptr, 1);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    kolv_md g = snapfix::md_of(40);
    snapfix::record_pair(c1, "a", g, 1, 1);
    snapfix::record_pair(c1, "b", g, 1, 1);
    snapfix::put_version(c1, 1, 500);
    c1->version = 1;
    snapfix::record_pair(c2, "elsewhere", g, 1, 1);
    snapfix::put_version(c2, 1, 1000);
    c2->version = 1;

    repo_tree t(s, "repo");
    EXPECT_EQ(makepatch(c1, c2, &t.t), 0);
    EXPECT_EQ(added_items(c1), (std::vector<added>{{hex(g), s.path("repo") + "/a", 0}}));
    db_context_free(c1);
    db_context_free(c2);
}

// Files are read beneath the repository's descriptor, so no path buffer limits how deep the
// repository itself lies: a name that a snapshot can hold is carried whole.
TEST(Makepatch, RepositoryDeepInTheTreeIsNoLimit) {
    ScratchDir s;
    kolv_db_context *c1 = db_context_open(nullptr, 1);
    kolv_db_context *c2 = db_context_open(nullptr, 1);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    const std::string name = std::string(200, 'd') + "/" + std::string(58, 'f');   // 259
    snapfix::record_pair(c1, name, snapfix::md_of(1), 1, 1);
    snapfix::put_version(c1, 1, 500);
    c1->version = 1;
    const std::string root = std::string(200, 'r') + "/" + std::string(58, 'r');

    repo_tree t(s, root);
    auto out = snapfix::capture([&] { EXPECT_EQ(makepatch(c1, c2, &t.t), 0); });
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(added_items(c1),
              (std::vector<added>{{hex(snapfix::md_of(1)), s.path(root) + "/" + name, 0}}));
    db_context_free(c1);
    db_context_free(c2);
}
