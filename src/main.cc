// main.cc — the program's entry; everything else lives in the library.
#include "kolv.h"

int main(int argc, char **argv) {
    return kolv_main(argc, argv);
}
