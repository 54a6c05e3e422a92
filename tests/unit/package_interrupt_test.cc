// package_interrupt_test.cc — a lookup that has to unpack further items gives up on an
// interrupt, as the walks do: a package may hold any number of items before the one asked for.
#include <gtest/gtest.h>

#include <string>

#include "package.h"
#include "scratch.h"
#include "signals.h"
#include "snapshot_fixture.h"

using namespace snapfix;

TEST(PackageInterrupt, LookupStopsUnpackingOnAnInterrupt) {
    const struct {
        const char *name;
        int result;
        const char *err;
    } cases[] = {
        {"first", 1, ""},               // found in the first item unpacked: nothing to stop
        {"third", -1, "Canceled.\n"},   // would unpack further items
        {"missing", -1, "Canceled.\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ScratchDir s;
        std::string fn = s.path("p.kolv");
        write_package(fn, {{"first", "1", ""}, {"second", "2", ""}, {"third", "3", ""}});
        package *p = package_open(fn.c_str(), 0);
        ASSERT_NE(p, nullptr);
        interrupted = 1;
        int r = 0;
        auto io = capture([&] { r = package_get_item(p, k.name, 0, nullptr); });
        interrupted = 0;
        EXPECT_EQ(r, k.result);
        EXPECT_EQ(io.err, k.err);
        package_remove(p);
        EXPECT_TRUE(s.no_temporary_left());
    }
}
