// history.cc — the history command: one line per snapshot version with the time it was made,
// in the stored order of the "version_timestamp" table.
#include "history.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "context.h"
#include "dbstruct.h"
#include "signals.h"

// Prints each record as the cursor reaches it, so lines already written stay when a malformed
// record, a database error or an interrupt ends the walk with -1.
int history(kolv_db_context *c) {
    assert(c && c->db_version_timestamp);
    DB *db = c->db_version_timestamp;
    DBC *cursor = nullptr;
    int result = 0;
    int r = db->cursor(db, nullptr, &cursor, 0);
    if (r != 0) {
        db->err(db, r, "version_timestamp::cursor()");
        return -1;
    }
    DBT k{}, d{};
    while ((r = cursor->get(cursor, &k, &d, DB_NEXT)) == 0) {
        if (canceled()) {
            result = -1;
            break;
        }
        if (k.size != sizeof(kolv_version) || d.size != sizeof(kolv_timestamp)) {
            std::fputs("Database inconsistency\n", stderr);
            result = -1;
            break;
        }
        kolv_version v;
        kolv_timestamp ts;
        // Copied out because the returned bytes need not be aligned for these types.
        std::memcpy(&v, k.data, sizeof v);
        std::memcpy(&ts, d.data, sizeof ts);
        time_t t = ts.t;
        const char *when = std::ctime(&t);
        // The text from ctime ends in its own newline, so the format has none and the fallback
        // supplies it.
        std::printf("%4u %10u %s", v.v, ts.t, when ? when : "\n");
    }
    // After a break, result is already -1; otherwise r holds what ended the loop, and DB_NOTFOUND
    // is the normal end.
    if (result == 0 && r != DB_NOTFOUND) {
        db->err(db, r, "version_timestamp::c_get()");
        result = -1;
    }
    cursor->close(cursor);
    return result;
}
