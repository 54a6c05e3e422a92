// info.cc — the info command: a snapshot's origin, time and version, then the record count
// of each of its eight tables.
#include "info.h"

#include <cassert>
#include <cstdio>
#include <ctime>

#include "context.h"
#include "util.h"

// Takes an already opened snapshot and only reads it; the caller in kolv.cc opens it before and
// frees it after. The table array pairs each label with its handle, so its order is the output
// order.
int info(kolv_db_context *c) {
    assert(c);
    const struct {
        const char *label;
        DB *db;
    } tables[] = {
        {"Database id_meta: ", c->db_id_meta},
        {"Database md_nrecno: ", c->db_md_nrecno},
        {"Database nrecno_md: ", c->db_nrecno_md},
        {"Database nrecno_lastmd: ", c->db_nrecno_lastmd},
        {"Database md_lastnrecno: ", c->db_md_lastnrecno},
        {"Database version_timestamp: ", c->db_version_timestamp},
        {"Database nrecno_name: ", c->db_nrecno_name},
        {"Database nhash_nrecno: ", c->db_nhash_nrecno},
    };
    // localtime needs the address of a time_t. asctime's text ends in its own newline, so the
    // format below adds none and the fallback supplies one.
    time_t t = c->timestamp;
    const struct tm *tm = std::localtime(&t);
    const char *when = tm ? std::asctime(tm) : nullptr;

    std::printf("Origin: %s\n", c->origin ? c->origin : "");
    std::printf("Timestamp: %u; %s", c->timestamp, when ? when : "\n");
    std::printf("Version: %u\n", c->version);
    for (const auto &table : tables) {
        std::fputs(table.label, stdout);
        statistics(table.db);
    }
    // A negative value would make view_one fail and end the run over the remaining arguments.
    return 0;
}
