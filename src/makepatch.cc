// makepatch.cc — turns a repository's snapshot into a patch for another repository.
// Owns the choice of the contents to carry: one item per content, named by its hexadecimal
// digest, referring to the repository file that holds it.
#include "makepatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "anchor.h"
#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "diff.h"
#include "ignore.h"
#include "md5util.h"
#include "package.h"
#include "stats.h"
#include "util.h"

namespace {

// The patch maker's state, passed through diff_foreach to add_local_content.
struct patch_sides {
    kolv_db_context *c1;   // the local snapshot that becomes the patch
    kolv_db_context *c2;   // the other side
    kolv_tree *root;       // C1's repository
    kolv_stats *stats;     // or null
    uint64_t touched;      // names current in C1 that the patch changes or asks about
};

// Counts in the summary what the entry DE of NAME brings about on the other side; a content
// that side holds under another name it links. 0, or -1.
int count_entry(patch_sides *info, const kolv_name *name, const diff_entry *de) {
    kolv_stats *s = info->stats;
    if (!s)
        return 0;
    info->touched += de->a.current && (de->action == DIFF_CONFLICT ||
                                       (de->action == DIFF_COPY && de->side == DIFF_A));
    if (de->action == DIFF_DELETE && de->side == DIFF_B)
        stats_deleted(s, &de->b.last);
    if (de->action != DIFF_COPY || de->side != DIFF_A || !de->a.current)
        return 0;
    if (de->b.current)
        s->changed++;
    else
        stats_added(s, &de->a.last);
    int held = get_current_nrecno_by_md(info->c2, &de->a.last, nullptr);
    struct stat st;
    if (held > 0 && tree_lstat(info->root, name->path, &st) == 0 && S_ISREG(st.st_mode))
        progress_linked(static_cast<uint64_t>(st.st_size));
    return held < 0 ? -1 : 0;
}

// Adds the local content of a copied or conflicting name, unless the other side holds that
// content already (it links it locally) or the patch carries it already. A name without a
// current local content has nothing to carry.
int add_local_content(const kolv_name *name, const diff_entry *de, size_t, void *p) {
    patch_sides *info = static_cast<patch_sides *>(p);
    const kolv_md *md = &de->a.last;
    char d[33] = {0};
    int r;

    if (count_entry(info, name, de) < 0)
        return -1;
    if ((de->action != DIFF_COPY && de->action != DIFF_CONFLICT) || !de->a.current)
        return 0;
    if (!args.include_all_flag && (r = get_current_nrecno_by_md(info->c2, md, nullptr)) != 0)
        return r < 0 ? -1 : 0;
    fhex(md->digest, sizeof md->digest, d);
    if ((r = package_get_item(info->c1->package, d, 0, nullptr)) != 0)
        return r < 0 ? -1 : 0;
    if (args.verbose_flag)
        std::fprintf(stderr, "Adding %s (%s) to patch.\n", show_name(name->path), d);
    // The file is read when the patch is written: without following a link, and only if it
    // still holds the content it is carried under.
    return package_add_tree_file(info->c1->package, d, info->root, name->path, md->digest) < 0
               ? -1
               : 0;
}

}  // namespace

namespace {

// Records the run's --ignore patterns behind C1's own rules, so that the merge of the patch
// leaves out the names whose contents the patch does not carry. 0 or -1.
int record_run_rules(kolv_db_context *c1) {
    if (args.ignore_arg.count == 0)
        return 0;
    kolv_ignore ig;
    if (c1->ignore_rules)
        ignore_add_text(&ig, c1->ignore_rules, std::strlen(c1->ignore_rules));
    ignore_add_patterns(&ig, args.ignore_arg.values, args.ignore_arg.count);
    return db_context_set_ignore_rules(c1, ig.text.data(), ig.text.size());
}

}  // namespace

int makepatch(kolv_db_context *c1, kolv_db_context *c2, kolv_tree *root, kolv_stats *stats) {
    patch_sides info = {c1, c2, root, stats, 0};
    uint64_t current = 0;
    kolv_diff *diff = make_diff(c1, c2);
    if (!diff)
        return -1;
    int r = record_run_rules(c1) < 0 || diff_foreach(diff, add_local_content, &info) < 0 ? -1 : 0;
    diff_free(diff);
    if (r == 0 && stats && (r = count_current_files(c1, &current)) == 0)
        stats->unchanged = current - std::min(current, info.touched);
    return r;
}
