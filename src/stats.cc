// stats.cc — the summary of update, merge and makepatch: counts of names by what became of
// them, renames found by pairing deleted and added names of one content, and the run's byte
// counts and time since the command began.
#include "stats.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "context.h"
#include "table.h"
#include "util.h"

namespace {

int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool md_less(const kolv_md &a, const kolv_md &b) {
    return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
}

// How many of A and B can be paired one to one by equal content.
uint64_t pairs(std::vector<kolv_md> &a, std::vector<kolv_md> &b) {
    std::sort(a.begin(), a.end(), md_less);
    std::sort(b.begin(), b.end(), md_less);
    uint64_t n = 0;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (md_less(a[i], b[j])) {
            i++;
        } else if (md_less(b[j], a[i])) {
            j++;
        } else {
            n++;
            i++;
            j++;
        }
    }
    return n;
}

// A name's content in one version.
struct name_content {
    uint32_t recno;
    kolv_md md;
};

bool by_recno(const name_content &a, const name_content &b) {
    return a.recno < b.recno;
}

void print_count(FILE *f, const char *what, uint64_t n) {
    char text[32];
    std::fprintf(f, "%s: %s\n", what, snprint_count(text, sizeof text, n));
}

}  // namespace

void stats_begin(kolv_stats *s) {
    *s = kolv_stats{};
    s->at_begin = progress_totals();
    s->begun_ns = now_ns();
}

void stats_added(kolv_stats *s, const kolv_md *md) {
    s->added++;
    s->arrived.push_back(*md);
}

void stats_deleted(kolv_stats *s, const kolv_md *md) {
    s->deleted++;
    s->gone.push_back(*md);
}

int stats_of_update(kolv_stats *s, kolv_db_context *c, uint32_t before) {
    // A pair last seen in BEFORE was current then and is not now; a pair first seen now is a
    // name's new content; any other pair seen now was current in BEFORE as well.
    std::vector<name_content> then, now;
    kolv_bulk_walk w{};
    if (bulk_walk_open(&w, c->db_id_meta, 0, "id_meta::cursor()") < 0)
        return -1;
    DBT k{}, d{};
    int r;
    while ((r = bulk_walk_next(&w, "id_meta::c_get()", &k, &d)) == 1) {
        kolv_id id;
        kolv_meta meta;
        if (k.size != sizeof id || d.size != sizeof meta) {
            std::fputs("Database inconsistency\n", stderr);
            r = -1;
            break;
        }
        std::memcpy(&id, k.data, sizeof id);
        std::memcpy(&meta, d.data, sizeof meta);
        if (meta.last_seen == c->version && meta.first_seen == c->version)
            now.push_back({id.nrecno.recno, id.md});
        else if (meta.last_seen == c->version)
            s->unchanged++;
        else if (before > 0 && meta.last_seen == before)
            then.push_back({id.nrecno.recno, id.md});
    }
    bulk_walk_close(&w);
    if (r < 0)
        return -1;
    std::sort(then.begin(), then.end(), by_recno);
    std::sort(now.begin(), now.end(), by_recno);
    size_t i = 0, j = 0;
    while (i < then.size() || j < now.size()) {
        if (j == now.size() || (i < then.size() && then[i].recno < now[j].recno)) {
            stats_deleted(s, &then[i++].md);
        } else if (i == then.size() || now[j].recno < then[i].recno) {
            stats_added(s, &now[j++].md);
        } else {
            s->changed++;
            i++;
            j++;
        }
    }
    return 0;
}

void stats_print(kolv_stats *s, FILE *f) {
    uint64_t renamed = pairs(s->gone, s->arrived);
    progress_bytes end = progress_totals();
    double seconds = static_cast<double>(now_ns() - s->begun_ns) / 1e9;
    print_count(f, "Number of new files", s->added - renamed);
    print_count(f, "Number of changed files", s->changed);
    print_count(f, "Number of renamed files", renamed);
    print_count(f, "Number of deleted files", s->deleted - renamed);
    print_count(f, "Number of unchanged files", s->unchanged);
    print_count(f, "Total bytes digested", end.digested - s->at_begin.digested);
    print_count(f, "Total bytes copied", end.copied - s->at_begin.copied);
    print_count(f, "Total bytes linked", end.linked - s->at_begin.linked);
    std::fprintf(f, "Elapsed time: %.3f seconds\n", seconds);
}
