// The fuzz targets' one assertion: a broken property aborts, so that libFuzzer
// (or the corpus replay under CTest) reports the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, why)                                                                                          \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "fuzz check failed: %s\n  (%s) at %s:%d\n", why, #cond, __FILE__, __LINE__);               \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)
