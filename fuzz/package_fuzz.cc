// package_fuzz.cc — feeds arbitrary bytes to the package reader as a package file: opens it,
// walks every item reading its whole file, and for one input in four saves the package (plain
// or compressed) and reads the saved file back, which must give the same items in the same
// order. The package is removed at the end of every run.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmdline.h"
#include "fuzz_support.h"
#include "md5.h"
#include "package.h"

namespace {

struct item_seen {
    std::string name;
    unsigned long long size;
    unsigned char md[16];
};

// Reads the item file at PATH whole into *I. An unpacked item's file must exist.
void read_item_file(const char *path, item_seen *i) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        fuzz::fail("an item's file cannot be opened");
    md5_state_t st;
    md5_init(&st);
    unsigned char buf[65536];
    ssize_t n;
    i->size = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        md5_append(&st, buf, static_cast<int>(n));
        i->size += static_cast<unsigned long long>(n);
    }
    close(fd);
    if (n < 0)
        fuzz::fail("an item's file cannot be read");
    md5_finish(&st, i->md);
}

int collect(package *, const char *name, const char *path, void *u) {
    if (std::strlen(name) > 32)
        fuzz::fail("an item name longer than 32 characters");
    item_seen i;
    i.name = name;
    read_item_file(path, &i);
    static_cast<std::vector<item_seen> *>(u)->push_back(i);
    return 0;
}

bool same_items(const std::vector<item_seen> &a, const std::vector<item_seen> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].name != b[k].name || a[k].size != b[k].size ||
            std::memcmp(a[k].md, b[k].md, sizeof a[k].md) != 0)
            return false;
    return true;
}

// Saves P to a file, checks its magic and reads it back: it must hold exactly ITEMS.
void save_and_compare(package *p, const std::vector<item_seen> &items, int compress) {
    std::string out = fuzz::path("saved");
    args.compress_flag = compress;
    if (package_save(p, out.c_str()) != 0)
        fuzz::fail("a package read without error cannot be saved");
    args.compress_flag = 0;
    char magic[4] = {0};
    int fd = open(out.c_str(), O_RDONLY);
    if (fd < 0 || read(fd, magic, 4) != 4)
        fuzz::fail("the saved package cannot be read");
    close(fd);
    if (std::memcmp(magic, compress ? "KOLZ" : "KOLV", 4) != 0)
        fuzz::fail("the saved package has the wrong magic");
    package *q = package_open(out.c_str(), 0);
    if (!q)
        fuzz::fail("the saved package cannot be opened");
    std::vector<item_seen> again;
    if (package_foreach(q, collect, &again) != 0)
        fuzz::fail("the saved package cannot be walked");
    package_remove(q);
    if (!same_items(items, again))
        fuzz::fail("the saved package holds other items than the one read");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::reset_args();
    uint32_t pick = fuzz::choice(data, size);
    const std::string &in = fuzz::write_input(data, size);
    if (package *p = package_open(in.c_str(), 0)) {
        std::vector<item_seen> items;
        if (pick & 1)   // a lookup first unpacks part of the input, the walk the rest
            package_get_item(p, "version", 0, nullptr);
        if (package_foreach(p, collect, &items) == 0 && (pick & 6) == 0)
            save_and_compare(p, items, (pick >> 3) & 1);
        package_remove(p);
    }
    fuzz::end_run();
    return 0;
}
